// The gain runs over every sample of the stream, so it is written for the vectoriser:
// straight loops over 16-bit words, no branch per sample, no 64-bit division.
#include "playback/pcm_gain.hpp"

#include <algorithm>
#include <cstring>

namespace calvenor {
namespace {

std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

void store16(std::uint8_t* p, std::uint16_t w) { std::memcpy(p, &w, 2); }

std::uint16_t swap16(std::uint16_t w) { return static_cast<std::uint16_t>((w << 8) | (w >> 8)); }

// Full volume keeps every sample: only the byte order changes.
void swapOnly(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) store16(out + 2 * i, swap16(load16(in + 2 * i)));
}

// (s * g) / 100 truncated toward zero, computed in single precision, which the
// vectoriser handles in wide lanes where an exact integer division by 100 would not
// vectorise on baseline x86-64. Why it is exact for |s| <= 32768 and 0 <= g <= 100:
// s * g / 100 is an integer or lies at least 0.01 away from the next integer toward
// zero; float(s) * (g / 100f) differs from it by at most 0.002 (the rounding of g/100
// scaled by |s| <= 2^15, plus half an ulp of the product below 2^15), and adding
// 0.005 away from zero costs at most another 0.001. So the biased value stays
// within [q, q + 1) in magnitude and the truncating conversion yields exactly q.
// The tests compare it with the 64-bit formula for every sample and every gain.
void scale(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n, int g) {
    const float k = static_cast<float>(g) / 100.0f;
    for (std::size_t i = 0; i < n; ++i) {
        auto s = static_cast<std::int16_t>(swap16(load16(in + 2 * i)));
        float f = static_cast<float>(s) * k;
        f += s < 0 ? -0.005f : 0.005f;
        store16(out + 2 * i, static_cast<std::uint16_t>(static_cast<std::int32_t>(f)));
    }
}

}  // namespace

void applyGain(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes, std::int64_t gain) {
    const auto g = static_cast<int>(std::clamp<std::int64_t>(gain, 0, 100));
    const std::size_t n = bytes / 2;
    if (g == 100) {
        swapOnly(in, out, n);
    } else if (g == 0) {
        std::memset(out, 0, n * 2);
    } else {
        scale(in, out, n, g);
    }
}

}  // namespace calvenor
