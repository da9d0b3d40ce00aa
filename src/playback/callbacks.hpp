#pragma once
// The three callbacks a playback attempt hands down to the PCM engine, and the shape
// of one whole attempt as the playback lifecycle runs it.
#include <cstdint>
#include <functional>
#include <string>

#include "base/cancel_token.hpp"
#include "base/error.hpp"

namespace calvenor {

using GainFn = std::function<std::int64_t()>;  // volume in percent, read once per buffer
using BeforeFn = std::function<bool()>;        // gate before the first buffer plays
using StartedFn = std::function<void()>;       // once the first buffer is queued

// Runs one playback attempt to its end: fetch `uri`, check it and play it. The result
// is always an error (the stream's regular end included); the caller tells
// cancellation apart through the token.
using StreamFn = std::function<Error(CancelToken& ctx, const std::string& uri, const GainFn& gain,
                                     const BeforeFn& before, const StartedFn& started)>;

}  // namespace calvenor
