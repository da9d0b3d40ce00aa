#pragma once
// The software volume: big-endian 16-bit samples from the stream become the
// little-endian samples the device plays, each scaled by the gain in percent.
#include <cstddef>
#include <cstdint>

namespace calvenor {

// Writes `bytes` bytes (an even count) to `out`: each sample s becomes (s * gain) / 100
// truncated toward zero. `gain` is clamped to 0..100, so a volume edited by hand in
// the configuration file can neither wrap samples around nor invert them.
void applyGain(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes, std::int64_t gain);

}  // namespace calvenor
