#pragma once
// A one-shot HTTP/1.1 client for the tablet's live stream: one GET on a connection of
// its own, no proxy, no compression asked for or undone, no redirect followed and no
// overall time limit once the body flows. Cancelling the token aborts the connect,
// the wait for the response and any read of the body.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel_token.hpp"
#include "base/error.hpp"
#include "platform/net.hpp"
#include "playback/byte_source.hpp"
#include "server/http.hpp"

namespace calvenor {

struct HttpClientSettings {
    std::chrono::milliseconds connectTimeout{5000};
    // From the moment the request has been written until the response head is in.
    std::chrono::milliseconds headerTimeout{5000};
    // A response head larger than this is refused instead of buffered.
    std::size_t maxHeaderBytes = 64 * 1024;
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    // The body as it arrives, chunk framing removed; it returns 0 at the body's end.
    // Destroying it closes the connection, whether or not the body was read.
    std::unique_ptr<ByteSource> body;

    // First value of the named header, or empty.
    std::string_view header(std::string_view name) const;
};

// Sends one GET for `uri` and returns once the response head has arrived. Fails with
// Code::Invalid for a URL that cannot be requested, the connection's error (refused,
// Code::Timeout for the connect or the head), Code::Refused "redirect refused" for
// any redirect, and the token's cancellation error once `ctx` is cancelled. `ctx`
// must outlive the returned body.
Result<HttpResponse> httpGet(CancelToken& ctx, const std::string& uri, const HttpClientSettings& settings = {});

// The same exchange on a connection the caller already holds (`uri` still gives the
// request line and Host), so the response parsing can be fed from any byte stream.
Result<HttpResponse> httpGetOn(CancelToken& ctx, std::unique_ptr<platform::ByteStream> conn, const std::string& uri,
                               const HttpClientSettings& settings = {});

}  // namespace calvenor
