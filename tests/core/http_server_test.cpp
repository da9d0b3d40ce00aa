// The connection loop over an in-memory stream: framing, limits and deadlines.
#include <gtest/gtest.h>

#include <thread>

#include "server/http_server.hpp"
#include "server/replies.hpp"
#include "server/request_reader.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_stream.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;

// Serves one in-memory connection on a thread; the handler echoes what it saw.
class Connection {
public:
    explicit Connection(ServerSettings settings = {}) {
        auto [client, server] = test::memoryPair();
        client_ = std::move(client);
        server_ = std::move(server);
        server_stream_ = server_.get();
        server_obj_ = std::make_unique<HttpServer>(std::make_unique<NoListener>(), nullptr, settings,
                                                   [this](const Request& r, Response& w) { echo(r, w); }, clock_);
        thread_ = std::thread([this] {
            server_obj_->serveStream(*server_stream_, false);
            server_stream_->close();  // as the real server does when it drops the socket
        });
    }
    ~Connection() {
        client_->close();
        server_stream_->shutdown();
        thread_.join();
    }
    test::MemoryStream& client() { return *client_; }
    int handled() const { return handled_; }
    const Request& last() const { return last_; }

    // Sends the text, closes the sending side and returns all the server wrote.
    std::string exchange(std::string_view text) {
        client_->send(text);
        client_->close();
        return client_->receiveAll();
    }

private:
    struct NoListener final : platform::Listener {
        Result<std::unique_ptr<platform::ByteStream>> accept() override { return fail(Code::Closed, "no listener"); }
        void close() override {}
        std::uint16_t port() const override { return 0; }
    };

    void echo(const Request& r, Response& w) {
        ++handled_;
        last_ = r;
        textReply(w, r.method + " " + r.path + (r.bodyComplete ? " body=" + r.body : " incomplete"));
    }

    test::FakeClock clock_;
    std::unique_ptr<test::MemoryStream> client_, server_;
    test::MemoryStream* server_stream_;
    std::unique_ptr<HttpServer> server_obj_;
    std::thread thread_;
    int handled_ = 0;
    Request last_;
};

std::size_t count(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

TEST(HttpFormat, ErrorReplyIsExactOnTheWire) {
    Response w;
    w.set("Content-Length", "999");  // a stale length set earlier must not survive
    errorReply(w, 404, "404 page not found");
    auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h + 2min + 3s;
    EXPECT_EQ(formatResponse(w, when, false, false),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Date: Wed, 16 Dec 2026 10:02:03 GMT\r\n"
              "Content-Length: 19\r\n"
              "\r\n"
              "404 page not found\n");
    busy(w);
    EXPECT_EQ(formatResponse(w, when, true, true),
              "HTTP/1.1 423 Locked\r\n"
              "Cache-Control: no-store\r\n"
              "Retry-After: 5\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Date: Wed, 16 Dec 2026 10:02:03 GMT\r\n"
              "Content-Length: 14\r\n"
              "Connection: close\r\n"
              "\r\n");
}

TEST(HttpPath, DecodesPercentEscapesAndDropsTheQuery) {
    struct Case {
        const char* target;
        const char* path;  // nullptr: refused
    } cases[] = {
        {"/status?x=1", "/status"}, {"/st%61tus", "/status"}, {"/a%2Fb", "/a/b"}, {"/a+b", "/a+b"},
        {"http://host:1/pair?q", "/pair"}, {"/%zz", nullptr}, {"/%4", nullptr}, {"status", nullptr},
    };
    for (const auto& c : cases) {
        std::string path;
        bool ok = decodeTargetPath(c.target, path);
        EXPECT_EQ(ok, c.path != nullptr) << c.target;
        if (ok && c.path) {
            EXPECT_EQ(path, c.path) << c.target;
        }
    }
}

TEST(HttpConnection, KeepAliveServesPipelinedRequestsInOrder) {
    Connection c;
    std::string out = c.exchange(
        "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /two?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n0420"
        "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n");
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 3u) << out;
    auto one = out.find("GET /one body=");
    auto two = out.find("POST /two body=0420");
    auto three = out.find("POST /three body=abc");
    ASSERT_NE(one, std::string::npos) << out;
    ASSERT_NE(two, std::string::npos) << out;
    ASSERT_NE(three, std::string::npos) << out;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
}

TEST(HttpConnection, ABodilessRequestIsAnsweredWithoutWaitingForMoreBytes) {
    Connection c;
    c.client().send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    std::uint8_t buf[512];
    auto n = c.client().readSome(buf, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(n) << "no reply while the connection stays open";
    std::string reply(reinterpret_cast<const char*>(buf), *n);
    EXPECT_NE(reply.find("GET /one body="), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
}

TEST(HttpConnection, AnUpgradeRequestIsAnsweredAndTheConnectionClosed) {
    Connection c;
    std::string out = c.exchange(
        "GET /one HTTP/1.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n"
        "GET /two HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    EXPECT_EQ(count(out, "HTTP/1.1"), 1u) << "no 400 for the bytes after an upgrade request";
}

TEST(HttpConnection, HeaderLimitIsEnforcedAtExactly16384Bytes) {
    auto request = [](std::size_t total) {
        std::string head = "GET / HTTP/1.1\r\nX: ";
        std::string tail = "\r\n\r\n";
        return head + std::string(total - head.size() - tail.size(), 'a') + tail;
    };
    {
        Connection c;
        std::string out = c.exchange(request(16384));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out.substr(0, 60);
    }
    {
        Connection c;
        std::string out = c.exchange(request(16385));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 60);
        EXPECT_NE(out.find("Connection: close"), std::string::npos);
        EXPECT_EQ(c.handled(), 0);
    }
}

TEST(HttpConnection, MalformedRequestsGet400AndNeverReachTheHandler) {
    for (const char* bad : {"GARBAGE\r\n\r\n", "GET /x HTTP/1.1\r\nBad Header\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n",
                            "POST /x HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
        Connection c;
        std::string out = c.exchange(bad);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request")) << bad << " -> " << out.substr(0, 40);
        EXPECT_EQ(c.handled(), 0) << bad;
    }
}

TEST(HttpConnection, OversizedBodyReachesTheHandlerAsIncompleteAndClosesTheConnection) {
    ServerSettings s;
    s.maxBodyBytes = 10;
    Connection c(s);
    std::string out = c.exchange(
        "POST /pair HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890"
        "GET /after HTTP/1.1\r\n\r\n");
    EXPECT_NE(out.find("POST /pair incomplete"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
    EXPECT_EQ(out.find("/after"), std::string::npos);
}

TEST(HttpConnection, ContinueIsSentBeforeTheBodyWhenAsked) {
    Connection c;
    c.client().send("POST /pair HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    std::string interim;
    std::uint8_t buf[256];
    auto n = c.client().readSome(buf, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(n && *n > 0);
    interim.assign(reinterpret_cast<const char*>(buf), *n);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string out = c.exchange("0420");
    EXPECT_NE(out.find("POST /pair body=0420"), std::string::npos) << out;
}

TEST(HttpConnection, HeadRepliesCarryNoBodyAndConnectionCloseIsHonoured) {
    Connection c;
    std::string out = c.exchange("HEAD /x HTTP/1.1\r\nConnection: close\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
    EXPECT_NE(out.find("Content-Length: 13"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
    EXPECT_EQ(c.handled(), 1);
}

TEST(HttpConnection, HalfAHeaderTimesOutWithoutReachingTheHandler) {
    ServerSettings s;
    s.readHeaderTimeout = 200ms;
    Connection c(s);
    auto start = std::chrono::steady_clock::now();
    c.client().send("GET /status HTTP/1.1\r\nHost: x\r\n");
    std::string out = c.client().receiveAll(5s);  // returns when the server gives up
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(out, "");
    EXPECT_EQ(c.handled(), 0);
}

TEST(HttpConnection, SlowBodyIsCutAtTheWholeRequestDeadline) {
    ServerSettings s;
    s.readTimeout = 300ms;
    Connection c(s);
    c.client().send("POST /pair HTTP/1.1\r\nContent-Length: 4\r\n\r\n04");
    std::string out = c.client().receiveAll(5s);
    EXPECT_NE(out.find("POST /pair incomplete"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
}

TEST(HttpConnection, HeadersAreReadCaseInsensitivelyWithTheirFirstValue) {
    Connection c;
    c.exchange("GET /h HTTP/1.1\r\nauthorization:  Bearer one \t \r\nAUTHORIZATION: Bearer two\r\nX-Empty:\r\n\r\n");
    EXPECT_EQ(c.last().header("Authorization"), "Bearer one") << "surrounding whitespace is not part of a value";
    EXPECT_EQ(c.last().header("x-empty"), "");
    EXPECT_EQ(c.last().headers.size(), 3u);
    EXPECT_EQ(c.last().target, "/h");
}

}  // namespace
}  // namespace calvenor
