/*
 * Turns stream samples into device samples at a volume, with a fast path for silence.
 */
#include "playback/pcm_gain.hpp"

#include <algorithm>
#include <cstring>

#include "playback/gain_kernel.hpp"

namespace calvenor {

void applyGain(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes, std::int64_t gain) {
    const auto g = static_cast<std::uint16_t>(std::clamp<std::int64_t>(gain, 0, 100));
    const std::size_t n = bytes / 2;
    if (g == 0) {
        std::memset(out, 0, n * 2);
        return;
    }
    // The kernel is looked up once, on the first non-silent call, and reused after that.
    static const gain::Kernel best = gain::variants().front().run;
    best(in, out, n, g, gain::multiplierFor(g));
}

}  // namespace calvenor
