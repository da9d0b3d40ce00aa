#pragma once
// The per-sample loops behind applyGain. They are written once, as plain C++ the
// vectoriser understands, and compiled into several functions: one per instruction
// set the CPU may offer (gain_kernels_*.cpp). applyGain picks the widest at start.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace calvenor::gain {

// `g` is 1..100; `k` is floor(g * 65536 / 100), computed by the caller: handed in
// from outside the loop, GCC turns the multiply below into one high-half multiply
// per vector; computed inside the same function, it keeps 32-bit lanes.
using Kernel = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t samples, std::uint16_t g,
                        std::uint16_t k);

struct Variant {
    const char* name;
    Kernel run;
};

// The variants this CPU can run, widest first; never empty.
std::span<const Variant> variants();

inline std::uint16_t multiplierFor(std::uint16_t g) {
    return static_cast<std::uint16_t>((std::uint32_t{g} << 16) / 100);
}

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

inline void store16(std::uint8_t* p, std::uint16_t w) { std::memcpy(p, &w, 2); }

// A byte swap the vectoriser turns into one shuffle where the target has one (SSSE3
// and later); plain SSE2 has none and does better with the shifts.
template <bool kShuffle>
inline std::uint16_t swap16(std::uint16_t w) {
    if constexpr (kShuffle) return __builtin_bswap16(w);
    return static_cast<std::uint16_t>((w << 8) | (w >> 8));
}

inline std::uint16_t mulhi(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>((std::uint32_t{a} * std::uint32_t{b}) >> 16);
}

// Big-endian in, little-endian out, each sample s becoming (s * g) / 100 truncated
// toward zero, exactly, in 16-bit lanes. For a = |s| <= 32768 and q = a * g / 100:
// t = (a * k) >> 16 is q or q - 1, since k undershoots g * 65536 / 100 by less than
// one and a / 65536 <= 1/2. The remainder a * g - 100 t then lies in [0, 200) and
// is exact in wrapping 16-bit arithmetic; when it reaches 100, t was one short.
// Truncation toward zero is the magnitude's floor with the sign put back.
template <bool kShuffle = true>
[[gnu::always_inline]] inline void scale(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                                         std::size_t samples, std::uint16_t g, std::uint16_t k) {
    if (g == 100) {
        // Full volume keeps every sample: only the byte order changes.
        for (std::size_t i = 0; i < samples; ++i) store16(out + 2 * i, swap16<kShuffle>(load16(in + 2 * i)));
        return;
    }
    for (std::size_t i = 0; i < samples; ++i) {
        const auto s = static_cast<std::int16_t>(swap16<kShuffle>(load16(in + 2 * i)));
        const auto a = static_cast<std::uint16_t>(s < 0 ? -s : s);
        const std::uint16_t t = mulhi(a, k);
        const auto rem = static_cast<std::int16_t>(a * g - t * 100);
        const auto q = static_cast<std::int16_t>(t + (rem > 99 ? 1 : 0));
        store16(out + 2 * i, static_cast<std::uint16_t>(s < 0 ? -q : q));
    }
}

}  // namespace calvenor::gain
