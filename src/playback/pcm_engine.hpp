#pragma once
// Plays interleaved stereo 16-bit big-endian PCM through a wave output, applying the
// volume in software, with a ring of six 40 ms buffers.
#include "base/cancel_token.hpp"
#include "base/error.hpp"
#include "platform/wave_out.hpp"
#include "playback/byte_source.hpp"
#include "playback/callbacks.hpp"

namespace calvenor {

// Returns only when playback is over, always with an error: the end of the stream,
// a read or device failure, or cancellation.
Error audioPCM(CancelToken& ctx, ByteSource& rd, int rate, const GainFn& gain, const BeforeFn& before,
               const StartedFn& started, platform::WaveOutput& out);

}  // namespace calvenor
