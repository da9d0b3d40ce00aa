// The plain listener with the real route table over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <vector>

#include "platform/net.hpp"
#include "receiver/receiver.hpp"
#include "server/http_server.hpp"
#include "server/routes.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "test_client.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;

// Each test gets a receiver loaded from a fresh temporary directory and a server on a port the OS
// picks, with every request passed to the real route handler. `settings` is a member so a test can
// change it, stop the server and call SetUp again.
class PlainListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT here only ends SetUp. TearDown still runs, which is why it checks `server` for
        // null.
        auto loaded = load(dir.str(), clock);
        ASSERT_TRUE(loaded) << loaded.error().sentence;
        rcv = std::move(*loaded);
        auto listener = platform::listenTcp4(0);
        ASSERT_TRUE(listener) << listener.error().sentence;
        // The handler reaches the receiver through `this` on each request. `server` is declared
        // after `rcv`, so it is destroyed first and no request can outlive the receiver.
        server = std::make_unique<HttpServer>(
            std::move(*listener), nullptr, settings,
            [this](const Request& req, Response& w) { handler(*rcv, req, w); }, clock);
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        if (server) server->stop();
    }

    // Sends one request and returns one reply, using Content-Length to know where the body ends.
    // So it assumes each reply announces Content-Length. If the peer closes before the blank line,
    // whatever arrived is returned. Example: if the head ends at offset 96 and 100 bytes are in,
    // `have` is 4; with Content-Length 12, eight more bytes are read.
    std::string roundTrip(test::TestClient& c, std::string_view request) {
        EXPECT_TRUE(c.sendAll(request));
        std::string out;
        // Replies here are small; read until the blank line and the announced body.
        while (out.find("\r\n\r\n") == std::string::npos) {
            auto part = c.receiveSome();
            // An empty piece means the server closed the connection.
            if (!part || part->empty()) return out;
            out += *part;
        }
        auto lenAt = out.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". stoul stops at the CR after the digits.
        std::size_t len = std::stoul(out.substr(lenAt + 16));
        std::size_t have = out.size() - (out.find("\r\n\r\n") + 4);
        if (have < len) out += c.receiveExactly(len - have);
        return out;
    }

    test::TempDir dir;
    test::FakeClock clock;
    ServerSettings settings;
    std::unique_ptr<Receiver> rcv;
    std::unique_ptr<HttpServer> server;
};

// All three requests share one connection, so each reply must leave it open. An unpaired /status
// gets 401, and the plain listener answers /pair with "TLS required".
TEST_F(PlainListenerTest, AnswersRoutesOverKeepAliveAndRefusesTlsOnlyEndpoints) {
    auto c = test::TestClient::connect(server->port());
    ASSERT_TRUE(c);
    std::string status = roundTrip(*c, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(status.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << status;
    EXPECT_TRUE(status.ends_with("\r\n\r\nPair first\n")) << status;
    std::string pair = roundTrip(*c, "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n" + rcv->pin());
    EXPECT_TRUE(pair.ends_with("TLS required\n")) << pair;
    std::string missing = roundTrip(*c, "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
    EXPECT_TRUE(missing.ends_with("404 page not found\n"));
}

TEST_F(PlainListenerTest, ASlowClientDoesNotDelayAnother) {
    auto slow = test::TestClient::connect(server->port());
    ASSERT_TRUE(slow);
    // This connection now sits in the server's header read and never finishes.
    ASSERT_TRUE(slow->sendAll("GET /status HTTP/1.1\r\nHo"));  // half a header, then silence
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        auto fast = test::TestClient::connect(server->port());
        ASSERT_TRUE(fast);
        std::string reply = roundTrip(*fast, "GET /availability HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(reply.ends_with("TLS required\n")) << reply;
    }
    // Three full round trips under 2 s show the half-sent header holds up no other connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(PlainListenerTest, StopCutsIdleAndHalfSentConnections) {
    auto idle = test::TestClient::connect(server->port());
    auto half = test::TestClient::connect(server->port());
    ASSERT_TRUE(idle && half);
    ASSERT_TRUE(half->sendAll("GET / HTTP/1.1\r\n"));
    // Both connections have their threads (which read at once) before the stop.
    ASSERT_TRUE(test::eventually([&] { return server->openConnections() == 2; }));
    auto start = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // `value_or("x")` makes a read error look different from the empty string that means end of
    // stream.
    EXPECT_EQ(idle->receiveSome().value_or("x"), "");
}

// Admission alone decides here: no deadline runs out while a test looks.
void noDeadlines(ServerSettings& s) { s.readHeaderTimeout = s.readTimeout = s.idleTimeout = 60s; }

// Restarts with new settings: stop, then SetUp replaces both the receiver and the server.
TEST_F(PlainListenerTest, OneAddressHoldsNoMoreThanItsLimit) {
    server->stop();
    settings.maxConnectionsPerAddress = 2;
    settings.maxConnections = 8;
    noDeadlines(settings);
    SetUp();
    std::vector<test::TestClient> held;
    for (int i = 0; i < 2; ++i) {
        auto c = test::TestClient::connect(server->port());
        ASSERT_TRUE(c);
        // A half-sent head keeps each connection mid-request. Under 60 s deadlines, both stay open
        // for the whole test.
        ASSERT_TRUE(c->sendAll("GET /x HTTP/1.1\r\nHo"));
        held.push_back(std::move(*c));
    }
    ASSERT_TRUE(test::eventually([&] { return server->openConnections() == 2; }));
    auto over = test::TestClient::connect(server->port());
    ASSERT_TRUE(over);
    EXPECT_EQ(over->receiveSome().value_or("x"), "") << "the third is closed at once";
    EXPECT_EQ(server->openConnections(), 2u);
    // Closing one held connection frees one slot for this address. The wait makes sure the server
    // has seen the close before the next connect.
    held[0].close();
    ASSERT_TRUE(test::eventually([&] { return server->openConnections() == 1; }));
    auto next = test::TestClient::connect(server->port());
    ASSERT_TRUE(next);
    std::string reply = roundTrip(*next, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
}

TEST_F(PlainListenerTest, AFullListenerMakesRoomByClosingItsLongestIdleConnection) {
    server->stop();
    settings.maxConnections = 2;
    settings.maxConnectionsPerAddress = 8;
    noDeadlines(settings);
    SetUp();
    auto older = test::TestClient::connect(server->port());
    ASSERT_TRUE(older);
    // Waiting for each connection to turn idle before opening the next makes `older` strictly the
    // longest idle.
    ASSERT_TRUE(test::eventually([&] { return server->idleConnections() == 1; }));
    auto newer = test::TestClient::connect(server->port());
    ASSERT_TRUE(newer);
    ASSERT_TRUE(test::eventually([&] { return server->idleConnections() == 2; }));

    // The listener is full (maxConnections 2), so admitting this third connection evicts `older`.
    auto fresh = test::TestClient::connect(server->port());
    ASSERT_TRUE(fresh);
    std::string reply = roundTrip(*fresh, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
    EXPECT_EQ(older->receiveSome().value_or("x"), "") << "the longest idle gave up its slot";
    reply = roundTrip(*newer, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;

    // A connection in the middle of a request is never pushed out: with both slots
    // busy, a newcomer is closed at once.
    ASSERT_TRUE(newer->sendAll("GET /x HTTP/1.1\r\nHo"));
    ASSERT_TRUE(fresh->sendAll("GET /x HTTP/1.1\r\nHo"));
    // Zero idle means both slots are mid-request, so neither may be evicted.
    ASSERT_TRUE(test::eventually([&] { return server->idleConnections() == 0; }));
    auto turned = test::TestClient::connect(server->port());
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->receiveSome().value_or("x"), "");
    EXPECT_EQ(server->openConnections(), 2u);
    // Finishing the held head shows `newer` kept its place through the refused newcomer.
    ASSERT_TRUE(newer->sendAll("st: x\r\n\r\n"));
    reply = newer->receiveSome().value_or("");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
}

}  // namespace
}  // namespace calvenor
