/*
 * Checks an HTTP answer before any audio is read. openL16Stream does the GET, l16Rate judges the
 * status and Content-Type, and only an accepted answer passes its unread body on, paired with the
 * rate.
 */
#include "playback/l16_stream.hpp"

#include "base/text.hpp"

namespace calvenor {

Result<int> l16Rate(int status, std::string_view contentType) {
    // The value is lower-cased into a copy, so "Audio/L16" and "audio/l16" are tested alike.
    std::string type(contentType);
    for (char& c : type) c = asciiLower(c);
    // The status must be exactly 200. For example, "audio/L16;rate=44100;channels=2" passes this
    // test and then yields 44100.
    if (status != 200 || !type.starts_with("audio/l16") || type.find("channels=2") == std::string::npos) {
        return fail(Code::Refused, "Expected stereo L16 PCM");
    }
    // 48000 wins when a value names both: it is tested first.
    if (type.find("rate=48000") != std::string::npos) return 48000;
    if (type.find("rate=44100") != std::string::npos) return 44100;
    return fail(Code::Refused, "Unsupported sample rate");
}

Result<L16Stream> openL16Stream(CancelToken& ctx, const std::string& uri, const HttpClientSettings& settings) {
    auto response = httpGet(ctx, uri, settings);
    // Transport errors are passed up unchanged, before any header is looked at.
    if (!response) return std::unexpected(std::move(response.error()));
    auto rate = l16Rate(response->status, response->header("Content-Type"));
    if (!rate) return std::unexpected(std::move(rate.error()));
    // The body is moved out of the response, so the returned stream owns the connection.
    return L16Stream{std::move(response->body), *rate};
}

}  // namespace calvenor
