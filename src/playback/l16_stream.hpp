#pragma once
// Opening the tablet's stream: the GET, and the checks that the answer is stereo
// 16-bit linear PCM at a rate the engine plays, before any of the body is read.
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel_token.hpp"
#include "base/error.hpp"
#include "playback/byte_source.hpp"
#include "playback/http_client.hpp"

namespace calvenor {

// The rate (48000 or 44100) for a response with `status` and the first Content-Type
// value `contentType`; else "Expected stereo L16 PCM" or "Unsupported sample rate".
// Plain substring tests on the lower-cased value: parameter order, spacing and any
// further parameters do not matter.
Result<int> l16Rate(int status, std::string_view contentType);

struct L16Stream {
    std::unique_ptr<ByteSource> body;  // unread; closes the connection when it goes
    int rate = 0;
};

// A refused response is closed unread.
Result<L16Stream> openL16Stream(CancelToken& ctx, const std::string& uri, const HttpClientSettings& settings = {});

}  // namespace calvenor
