// The stream client's exchange on a connection handed to it (no socket): what it
// sends, and how it reads answers the tablet's server might give.
#include <gtest/gtest.h>

#include <optional>

#include "playback/http_client.hpp"
#include "support/memory_stream.hpp"

namespace calvenor {
namespace {

// The request line must carry only the path and the Host header host:port, both taken from this
// URI.
const std::string kUri = "http://192.168.1.20:8080/master/s1/live";

struct Exchanged {
    // If headError is set, status, contentType and body keep their defaults.
    std::string request;
    std::optional<Error> headError;
    int status = 0;
    std::string contentType;
    std::string body;
    std::optional<Error> bodyError;
};

// Serves `reply` (then closes) to one GET of kUri and reads the whole body, all
// while the token the body refers to is alive.
Exchanged exchange(const std::string& reply) {
    auto [client, server] = test::memoryPair();
    // The whole reply is queued and the server end closed before the client sends, so after the
    // reply the client sees the end of the stream.
    server->send(reply);
    server->close();
    CancelToken ctx;
    Exchanged out;
    // The request is read from the server end only after httpGetOn returns, since the client
    // writes it first.
    auto response = httpGetOn(ctx, std::move(client), kUri);
    std::uint8_t buf[4096];
    // One read of up to 4096 bytes with a five-second deadline; the request fits in a single read.
    if (auto n = server->readSome(buf, std::chrono::steady_clock::now() + std::chrono::seconds(5)); n) {
        out.request.assign(reinterpret_cast<const char*>(buf), *n);
    }
    if (!response) {
        out.headError = response.error();
        return out;
    }
    out.status = response->status;
    out.contentType = response->header("content-type");
    // Stops on a read of 0 bytes, the end of the body, or on an error, which is kept in bodyError.
    for (;;) {
        auto n = response->body->read(buf);
        if (!n) {
            out.bodyError = n.error();
            break;
        }
        if (*n == 0) break;
        out.body.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
}

TEST(StreamResponse, SendsOneGetAndReadsAChunkedBody) {
    // The 100 Continue head is skipped before the 200 head. Chunks of 4 and 2 bytes give "abcdef",
    // and the zero-size chunk ends the body with no error.
    auto got = exchange(
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Type: audio/L16;rate=48000;channels=2\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n");
    EXPECT_EQ(got.request, "GET /master/s1/live HTTP/1.1\r\nHost: 192.168.1.20:8080\r\n\r\n");
    ASSERT_FALSE(got.headError) << got.headError->sentence;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.contentType, "audio/L16;rate=48000;channels=2");
    EXPECT_EQ(got.body, "abcdef");
    EXPECT_FALSE(got.bodyError);
}

TEST(StreamResponse, MalformedAnswersFailWithTheirReason) {
    struct Case {
        const char* what;
        std::string reply;
        bool inBody;  // the head passes and reading the body fails
        Code code;
    } cases[] = {
        {"nothing", "", false, Code::Closed},
        {"head cut off", "HTTP/1.1 200 OK\r\nContent-Ty", false, Code::Closed},
        {"not HTTP", "ICY 200 OK\r\n\r\n", false, Code::Parse},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1/\r\n\r\n", false, Code::Refused},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, Code::UnexpectedEnd},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, Code::Parse},
    };
    for (const auto& c : cases) {
        // Adds the case name to every failure reported below it.
        SCOPED_TRACE(c.what);
        auto got = exchange(c.reply);
        if (!c.inBody) {
            ASSERT_TRUE(got.headError);
            EXPECT_EQ(got.headError->code, c.code) << got.headError->sentence;
            continue;
        }
        ASSERT_FALSE(got.headError) << got.headError->sentence;
        ASSERT_TRUE(got.bodyError);
        EXPECT_EQ(got.bodyError->code, c.code) << got.bodyError->sentence;
    }
}

}  // namespace
}  // namespace calvenor
