#include "playback/stream.hpp"

#include "playback/l16_stream.hpp"
#include "playback/pcm_engine.hpp"

namespace calvenor {

Error stream(CancelToken& ctx, const std::string& uri, const GainFn& gain, const BeforeFn& before,
             const StartedFn& started, platform::WaveOutput& out) {
    auto opened = openL16Stream(ctx, uri);
    if (!opened) return std::move(opened.error());
    // The body, and with it the connection, is closed when `opened` goes, after the
    // engine has returned.
    return audioPCM(ctx, *opened->body, opened->rate, gain, before, started, out);
}

}  // namespace calvenor
