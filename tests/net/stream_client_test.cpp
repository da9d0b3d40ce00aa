// The stream client against a canned HTTP server on 127.0.0.1: the request it sends,
// the checks on the answer, the bodies it hands on, its time-outs and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "canned_server.hpp"
#include "platform/net.hpp"
#include "playback/http_client.hpp"
#include "playback/l16_stream.hpp"
#include "support/eventually.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using test::CannedServer;
using test::responseHead;
using Clock = std::chrono::steady_clock;

// Accepted by every check; rows and scripts add it wherever the type is not the thing under test.
constexpr auto kGoodType = "Content-Type: audio/L16;rate=48000;channels=2";

// Reads the whole body through the ByteSource in small pieces; the error, if any,
// ends it.
struct Drained {
    // Everything read before the first error or the end.
    std::string bytes;
    std::optional<Error> error;
};
// A 1000-byte buffer makes a 100000-byte body arrive over at least 100 reads. That exercises the
// source's piecewise reads.
Drained drain(ByteSource& body) {
    Drained out;
    std::uint8_t buf[1000];
    for (;;) {
        auto n = body.read(buf);
        if (!n) {
            out.error = n.error();
            return out;
        }
        if (*n == 0) return out;
        out.bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
}

// The fixed seed gives the same bytes on every run. Only the low 8 bits of each draw are kept.
std::string randomBytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Lowercase hex with no leading zeros, as a chunk-size line needs. The do-while makes 0 give "0".
// Example: 255 gives 'f', then n is 15 and gives 'f' again, so "ff".
std::string hex(std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), kDigits[n % 16]);
        n /= 16;
    } while (n != 0);
    return s;
}

TEST(StreamClient, ChecksTheContentTypeAndPicksTheRate) {
    struct Row {
        const char* name;
        int status;
        std::vector<std::string> headers;
        // The rate openL16Stream must report, or 0 when the row must be refused.
        int rate;              // 0 when refused
        const char* sentence;  // when refused
    };
    const std::vector<Row> rows = {
        {"mixed case", 200, {"Content-Type: Audio/L16;rate=48000;channels=2"}, 48000, ""},
        {"spaces, 44100", 200, {"Content-Type: audio/l16; channels=2; rate=44100"}, 44100, ""},
        {"both rates", 200, {"Content-Type: audio/l16;rate=44100;channels=2;rate=48000"}, 48000, ""},
        {"no channels", 200, {"Content-Type: audio/l16;rate=48000"}, 0, "Expected stereo L16 PCM"},
        {"mono", 200, {"Content-Type: audio/l16;rate=48000;channels=1"}, 0, "Expected stereo L16 PCM"},
        {"other type", 200, {"Content-Type: audio/wav;rate=48000;channels=2"}, 0, "Expected stereo L16 PCM"},
        {"no type", 200, {}, 0, "Expected stereo L16 PCM"},
        {"first type counts", 200, {"Content-Type: text/plain", kGoodType}, 0, "Expected stereo L16 PCM"},
        {"no rate", 200, {"Content-Type: audio/l16;channels=2"}, 0, "Unsupported sample rate"},
        {"22050", 200, {"Content-Type: audio/l16;channels=2;rate=22050"}, 0, "Unsupported sample rate"},
        {"206", 206, {kGoodType}, 0, "Expected stereo L16 PCM"},
        {"204", 204, {kGoodType}, 0, "Expected stereo L16 PCM"},
        {"3xx without a target", 300, {kGoodType}, 0, "Expected stereo L16 PCM"},
    };
    // One server serves every row, one connection per row. The script captures `server` by
    // reference, which is valid because it runs only after construction.
    CannedServer server([&](platform::ByteStream& s, const std::string& head) {
        // The row's index travels in the path: "GET /row/<i> HTTP/1.1".
        const auto& row = rows[std::stoul(head.substr(head.find("/row/") + 5))];
        // 204 gets no body, so no bytes follow its head.
        CannedServer::send(s, responseHead(row.status, row.headers) + (row.status == 204 ? "" : "PCM!"));
        // Holds the line until the client closes it, so `peerCloses` counts one close per row.
        server.awaitPeerClose(s);
    });
    ASSERT_TRUE(server.ok());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        // Each row gets its own token, so nothing carries over between rows.
        auto ctx = CancelToken::make();
        auto opened = openL16Stream(*ctx, server.url("/row/" + std::to_string(i)));
        if (row.rate != 0) {
            ASSERT_TRUE(opened) << opened.error().sentence;
            EXPECT_EQ(opened->rate, row.rate);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().code, Code::Refused);
            EXPECT_EQ(opened.error().sentence, row.sentence);
        }
    }
    // Accepted or refused, every response's connection is closed by the client.
    EXPECT_TRUE(test::eventually([&] { return server.peerCloses() == rows.size(); }));
}

// The uppercase scheme is accepted. The escaped slash and the query reach the request line
// unchanged, and the fragment is dropped.
TEST(StreamClient, SendsOnePlainGetWithTheUrlsHostAndTarget) {
    CannedServer server([&](platform::ByteStream& s, const std::string&) {
        CannedServer::send(s, responseHead(200, {kGoodType, "Content-Length: 0"}));
    });
    ASSERT_TRUE(server.ok());
    auto ctx = CancelToken::make();
    auto opened = openL16Stream(*ctx, "HTTP://127.0.0.1:" + std::to_string(server.port()) +
                                          "/master/x%2Fy/live?session=1#part");
    ASSERT_TRUE(opened) << opened.error().sentence;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string expected = "GET /master/x%2Fy/live?session=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(server.port()) + "\r\n\r\n";
    // Nothing else: above all no Accept-Encoding, so the body comes as sent.
    EXPECT_EQ(requests[0], expected);
}

TEST(StreamClient, HandsTheBodyOnByteExact) {
    const std::string pcm = randomBytes(100'000);
    struct Row {
        const char* name;
        std::vector<std::string> headers;
        std::vector<std::string> pieces;  // written one after the other
        std::size_t expectBytes;
        std::optional<Code> expectError;  // nothing: a regular end
    };
    std::string chunked;
    // Chunk sizes grow as size*7+3 and are cut to what is left: 1, 10, 73, 514, 3601, 25210, then
    // 70591 to reach 100000. The clamp also feeds the next size, which matters only on the last
    // chunk.
    for (std::size_t at = 0, size = 1; at < pcm.size(); at += size, size = size * 7 + 3) {
        size = std::min(size, pcm.size() - at);
        chunked += hex(size) + "\r\n" + pcm.substr(at, size) + "\r\n";
    }
    // The zero-size chunk and the blank line end the chunked body.
    chunked += "0\r\n\r\n";
    // `expectBytes` 0 skips the count check. This is used where the bytes handed on before the
    // fault depend on where the cut falls inside a chunk.
    const std::vector<Row> rows = {
        {"content length", {"Content-Length: 100000"}, {pcm.substr(0, 10), pcm.substr(10)}, pcm.size(), {}},
        {"chunked", {"Transfer-Encoding: chunked"}, {chunked.substr(0, 3), chunked.substr(3)}, pcm.size(), {}},
        {"until the close", {}, {pcm.substr(0, 5000), pcm.substr(5000)}, pcm.size(), {}},
        {"length cut short", {"Content-Length: 100000"}, {pcm.substr(0, 50'000)}, 50'000, Code::UnexpectedEnd},
        {"chunk cut short", {"Transfer-Encoding: chunked"}, {chunked.substr(0, 30'000)}, 0, Code::UnexpectedEnd},
        {"bad chunk size", {"Transfer-Encoding: chunked"}, {"zz\r\nab\r\n"}, 0, Code::Parse},
    };
    // kGoodType goes first so every row opens. shutdown() ends each stream, and for the row
    // without a length or chunking it is the only end the client can find.
    CannedServer server([&](platform::ByteStream& s, const std::string& head) {
        const auto& row = rows[std::stoul(head.substr(head.find("/row/") + 5))];
        std::vector<std::string> headers = row.headers;
        headers.insert(headers.begin(), kGoodType);
        CannedServer::send(s, responseHead(200, headers));
        for (const auto& piece : row.pieces) CannedServer::send(s, piece);
        s.shutdown();
    });
    ASSERT_TRUE(server.ok());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        auto ctx = CancelToken::make();
        auto opened = openL16Stream(*ctx, server.url("/row/" + std::to_string(i)));
        ASSERT_TRUE(opened) << opened.error().sentence;
        auto got = drain(*opened->body);
        if (row.expectError) {
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->code, *row.expectError) << got.error->sentence;
            // Whatever came before the fault must be a prefix of the PCM exactly as sent.
            EXPECT_TRUE(pcm.starts_with(got.bytes)) << "what came before the fault is handed on unchanged";
            if (row.expectBytes > 0) {
                EXPECT_EQ(got.bytes.size(), row.expectBytes);
            }
        } else {
            ASSERT_FALSE(got.error) << got.error->sentence;
            EXPECT_EQ(got.bytes.size(), row.expectBytes);
            EXPECT_TRUE(got.bytes == pcm) << "the body differs from what was sent";
            std::uint8_t one[1];
            // `value_or(99)` keeps an error from passing as the end; after a regular end, a
            // further read must give 0.
            EXPECT_EQ(opened->body->read(one).value_or(99), 0u) << "the end stays the end";
        }
    }
}

TEST(StreamClient, RefusesARedirectWithoutContactingItsTarget) {
    CannedServer target([&](platform::ByteStream& s, const std::string&) {
        CannedServer::send(s, responseHead(200, {kGoodType, "Content-Length: 0"}));
    });
    CannedServer redirecting([&](platform::ByteStream& s, const std::string&) {
        // The 302 carries a type the client would accept and a Location it could reach. Only the
        // status can cause the refusal.
        CannedServer::send(s, responseHead(302, {"Location: " + target.url(), kGoodType, "Content-Length: 0"}));
    });
    ASSERT_TRUE(target.ok() && redirecting.ok());
    auto ctx = CancelToken::make();
    auto opened = openL16Stream(*ctx, redirecting.url());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, Code::Refused);
    EXPECT_NE(opened.error().sentence.find("redirect refused"), std::string::npos) << opened.error().sentence;
    EXPECT_EQ(redirecting.requests().size(), 1u);
    // No connection ever reached the redirect target.
    EXPECT_EQ(target.connections(), 0u);
}

TEST(StreamClient, GivesUpWhenNoHeadersArriveInTime) {
    // The script reads and never answers, so the client's header wait can only end by timeout.
    CannedServer silent([&](platform::ByteStream& s, const std::string&) { silent.awaitPeerClose(s); });
    ASSERT_TRUE(silent.ok());
    auto ctx = CancelToken::make();
    HttpClientSettings settings;
    settings.headerTimeout = 200ms;
    const auto start = Clock::now();
    auto opened = openL16Stream(*ctx, silent.url(), settings);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, Code::Timeout) << opened.error().sentence;
    // The call must wait at least the full 200 ms before giving up.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
}

TEST(StreamClient, ReportsARefusedConnection) {
    std::uint16_t port = 0;
    {
        auto closed = platform::listenTcp4(0);
        ASSERT_TRUE(closed);
        port = (*closed)->port();
    }
    auto ctx = CancelToken::make();
    auto opened = openL16Stream(*ctx, "http://127.0.0.1:" + std::to_string(port) + "/master/a/live");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, Code::Network);
    EXPECT_NE(opened.error().sentence.find("connection refused"), std::string::npos) << opened.error().sentence;
}

TEST(StreamClient, RefusesUrlsItCannotRequest) {
    auto ctx = CancelToken::make();
    // An https scheme, userinfo, an unclosed bracket and a string with no scheme are each refused
    // as Invalid. Port 1 is never listened on, so a connect attempt would fail differently.
    for (const char* uri : {"https://127.0.0.1:1/x", "http://user@127.0.0.1:1/x", "http://[::1:1/x", "nonsense"}) {
        auto opened = openL16Stream(*ctx, uri);
        ASSERT_FALSE(opened) << uri;
        EXPECT_EQ(opened.error().code, Code::Invalid) << uri;
    }
}

// A listener nobody accepts on, its backlog filled: the next handshake gets no
// answer, so a connect to it stays in flight (the kernel drops the SYN).
class FullBacklog : public ::testing::Test {
protected:
    // Keeps opening connections with a 300 ms deadline until one times out, which marks the
    // backlog as full. Any other failure, or 1000 successes, skips the test. `queued_` keeps the
    // connections open so the backlog stays full.
    void SetUp() override {
        auto listener = platform::listenTcp4(0);
        ASSERT_TRUE(listener);
        listener_ = std::move(*listener);
        auto ctx = CancelToken::make();
        for (int i = 0; i < 1000; ++i) {
            auto c = platform::connectTcp("127.0.0.1", listener_->port(), Clock::now() + 300ms, *ctx);
            if (!c) {
                if (c.error().code != Code::Timeout) GTEST_SKIP() << "this OS refuses instead: " << c.error().sentence;
                return;
            }
            queued_.push_back(std::move(*c));
        }
        GTEST_SKIP() << "the backlog never filled";
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/master/a/live"; }

    std::unique_ptr<platform::Listener> listener_;
    std::vector<std::unique_ptr<platform::ByteStream>> queued_;
};

TEST_F(FullBacklog, ConnectTimesOut) {
    auto ctx = CancelToken::make();
    HttpClientSettings settings;
    settings.connectTimeout = 200ms;
    const auto start = Clock::now();
    auto opened = openL16Stream(*ctx, url(), settings);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, Code::Timeout) << opened.error().sentence;
    // The connect must use up its whole 200 ms before it times out.
    EXPECT_GE(Clock::now() - start, 200ms);
}

// Cancellation must not wait for any time-out (those are 10 s here). Natively it lands
// in well under a millisecond; under Wine on a busy machine it has taken up to 80 ms,
// so the bound leaves room for scheduling rather than flake.
constexpr auto kPrompt = 500ms;

// Runs `call` on a thread, cancels once `armed` holds, and returns how long the
// call took to come back after the cancel.
template <class Call, class Armed>
Clock::duration cancelWhen(CancelToken& ctx, Call call, Armed armed) {
    // Only EXPECTs are used before `join`. An ASSERT would return with `t` still joinable, and
    // destroying a joinable std::thread calls std::terminate.
    std::atomic<bool> done{false};
    std::thread t([&] {
        call();
        done = true;
    });
    // Waits until the call has reached its wait, so the cancel lands in that wait and not before
    // it.
    EXPECT_TRUE(test::eventually(armed)) << "the call never reached its wait";
    EXPECT_FALSE(done.load()) << "the call returned before it was cancelled";
    const auto start = Clock::now();
    ctx.cancel();
    t.join();
    // Measured from the cancel to the thread's end, so it excludes the time spent reaching the
    // wait.
    const auto took = Clock::now() - start;
    // Shown in --gtest_output reports: how promptly cancellation lands here.
    ::testing::Test::RecordProperty("us_after_cancel",
                                    std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    return took;
}

TEST_F(FullBacklog, CancelAbortsTheConnect) {
    auto ctx = CancelToken::make();
    HttpClientSettings settings;
    settings.connectTimeout = 10s;
    // The placeholder is a failure with a code other than Cancelled, so the test fails if the call
    // never assigns `opened`.
    Result<L16Stream> opened = fail(Code::Io, "not run");
    auto took = cancelWhen(
        *ctx, [&] { opened = openL16Stream(*ctx, url(), settings); }, [&] { return ctx->wakeupCount() > 0; });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, Code::Cancelled) << opened.error().sentence;
    EXPECT_LT(took, kPrompt);
}

TEST(StreamClient, CancelAbortsTheWaitForHeaders) {
    CannedServer silent([&](platform::ByteStream& s, const std::string&) { silent.awaitPeerClose(s); });
    ASSERT_TRUE(silent.ok());
    auto ctx = CancelToken::make();
    HttpClientSettings settings;
    settings.headerTimeout = 10s;
    Result<L16Stream> opened = fail(Code::Io, "not run");
    auto took = cancelWhen(
        *ctx, [&] { opened = openL16Stream(*ctx, silent.url(), settings); },
        [&] { return silent.requests().size() == 1; });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, Code::Cancelled) << opened.error().sentence;
    EXPECT_LT(took, kPrompt);
    // After cancelling, the client must still close the socket, which the script counts.
    EXPECT_TRUE(test::eventually([&] { return silent.peerCloses() == 1; })) << "the connection stays open";
}

TEST(StreamClient, CancelAbortsABlockedBodyReadAndClosesTheConnection) {
    CannedServer trickle([&](platform::ByteStream& s, const std::string&) {
        // Sends the head and 100 body bytes, then holds the line, so a second read has nothing to
        // return.
        CannedServer::send(s, responseHead(200, {kGoodType}) + std::string(100, 'x'));
        trickle.awaitPeerClose(s);
    });
    ASSERT_TRUE(trickle.ok());
    auto ctx = CancelToken::make();
    auto opened = openL16Stream(*ctx, trickle.url());
    ASSERT_TRUE(opened) << opened.error().sentence;
    std::atomic<bool> firstRead{false};
    Result<std::size_t> blocked = std::size_t{0};
    auto took = cancelWhen(
        *ctx,
        [&] {
            std::uint8_t buf[7680];
            auto first = opened->body->read(buf);
            // The first read returns exactly the 100 bytes already sent. Only the second read
            // blocks.
            EXPECT_EQ(first.value_or(0), 100u);
            firstRead = true;
            blocked = opened->body->read(buf);  // nothing more comes
        },
        [&] { return firstRead.load(); });
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, Code::Cancelled) << blocked.error().sentence;
    EXPECT_LT(took, kPrompt);
    // Releasing the body must close the connection; the script counts the close.
    opened->body.reset();
    EXPECT_TRUE(test::eventually([&] { return trickle.peerCloses() == 1; })) << "the connection stays open";
}

}  // namespace
}  // namespace calvenor
