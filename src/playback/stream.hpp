#pragma once
// One playback attempt: fetch the tablet's live L16 stream over HTTP, check it, and
// hand the body to the PCM engine.
#include <string>

#include "base/cancel_token.hpp"
#include "base/error.hpp"
#include "platform/wave_out.hpp"
#include "playback/callbacks.hpp"

namespace calvenor {

Error stream(CancelToken& ctx, const std::string& uri, const GainFn& gain, const BeforeFn& before,
             const StartedFn& started, platform::WaveOutput& out);

}  // namespace calvenor
