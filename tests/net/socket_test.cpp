// The socket adapter of the OS the tests run on, against a plain client on
// 127.0.0.1: bytes, end of stream, deadlines, and wake-ups from other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/interfaces.hpp"
#include "platform/net.hpp"
#include "test_client.hpp"

namespace calvenor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestClient;

// Deadline for steps that are expected to succeed long before it.
Deadline patient() { return Clock::now() + 10s; }

// How long a wake-up or a missed deadline may take to end a wait.
constexpr auto kPrompt = 1s;

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytes that differ at every offset modulo a prime, so a dropped, repeated or
// reordered piece shows as a mismatch.
std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 31 + seed) % 251);
    }
    return s;
}

// Reads until `n` bytes or end of stream.
Result<std::string> readExactly(ByteStream& stream, std::size_t n) {
    std::string out;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (out.size() < n) {
        const std::size_t want = std::min(buf.size(), n - out.size());
        auto got = stream.readSome(std::span(buf.data(), want), patient());
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
    return out;
}

// A listener on a free port and one accepted connection from a test client.
struct Connection {
    std::unique_ptr<Listener> listener;
    std::optional<TestClient> client;
    std::unique_ptr<ByteStream> server;
};

void connect(Connection& c) {
    auto l = listenTcp4(0);
    ASSERT_TRUE(l) << l.error().sentence;
    c.listener = std::move(*l);
    ASSERT_NE(c.listener->port(), 0);
    auto client = TestClient::connect(c.listener->port());
    ASSERT_TRUE(client) << "connect to 127.0.0.1:" << c.listener->port();
    c.client.emplace(std::move(*client));
    auto s = c.listener->accept();
    ASSERT_TRUE(s) << s.error().sentence;
    c.server = std::move(*s);
}

class SocketTest : public ::testing::Test, protected Connection {
protected:
    void SetUp() override { connect(*this); }
};

TEST_F(SocketTest, CarriesBytesBothWaysIntact) {
    ASSERT_TRUE(client->sendAll("ping"));
    auto got = readExactly(*server, 4);
    ASSERT_TRUE(got) << got.error().sentence;
    EXPECT_EQ(*got, "ping");
    ASSERT_TRUE(server->writeAll(bytesOf("pong"), patient()));
    EXPECT_EQ(client->receiveExactly(4), "pong");

    // Larger than the socket buffers on both sides, so writeAll has to wait for
    // room and readSome sees the data in many pieces.
    const std::string down = pattern(8 << 20, 1);
    const std::string up = pattern(8 << 20, 2);
    auto clientSide = std::async(std::launch::async, [&] {
        const bool sent = client->sendAll(up);
        return std::make_pair(sent, client->receiveExactly(down.size()));
    });
    auto serverRead = std::async(std::launch::async, [&] { return readExactly(*server, up.size()); });
    const auto wrote = server->writeAll(bytesOf(down), patient());
    ASSERT_TRUE(wrote) << wrote.error().sentence;
    const auto [sent, received] = clientSide.get();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received == down) << "client received " << received.size() << " of " << down.size() << " bytes";
    const auto read = serverRead.get();
    ASSERT_TRUE(read) << read.error().sentence;
    EXPECT_TRUE(*read == up) << "server read " << read->size() << " of " << up.size() << " bytes";
}

TEST_F(SocketTest, ReadReturnsZeroOnceThePeerHasClosed) {
    ASSERT_TRUE(client->sendAll("last words"));
    client->shutdownSend();
    auto got = readExactly(*server, 100);
    ASSERT_TRUE(got) << got.error().sentence;
    EXPECT_EQ(*got, "last words");  // everything sent before FIN, then 0

    std::uint8_t byte = 0;
    auto again = server->readSome(std::span(&byte, 1), patient());
    ASSERT_TRUE(again) << again.error().sentence;
    EXPECT_EQ(*again, 0u) << "end of stream is reported on every later read";
}

TEST_F(SocketTest, RemoteAddressIsLoopbackAndTheClientsPort) {
    EXPECT_EQ(server->remoteAddress(), "127.0.0.1:" + std::to_string(client->localPort()));
}

// A wait with nothing to do must end at its deadline, not at the peer's whim.
// Writes fill the socket buffers first, since the client never reads.
TEST_F(SocketTest, DeadlinesEndWaitsPromptly) {
    enum class Op { Read, Write };
    struct Case {
        const char* name;
        Op op;
        std::chrono::milliseconds deadlineIn;
    };
    const Case cases[] = {
        {"read, deadline already passed", Op::Read, -1000ms},
        {"read, deadline now", Op::Read, 0ms},
        {"read, short deadline", Op::Read, 100ms},
        {"write, deadline already passed", Op::Write, -1000ms},
        {"write, short deadline", Op::Write, 200ms},
    };
    const std::string flood = pattern(64 << 20, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        Status result;
        if (c.op == Op::Read) {
            std::uint8_t buf[16];
            auto got = server->readSome(buf, start + c.deadlineIn);
            result = got ? Status{} : std::unexpected(got.error());
        } else {
            result = server->writeAll(bytesOf(flood), start + c.deadlineIn);
        }
        const auto took = Clock::now() - start;
        ASSERT_FALSE(result) << "the call succeeded";
        EXPECT_EQ(result.error().code, Code::Timeout) << result.error().sentence;
        EXPECT_LT(took, std::max(c.deadlineIn, 0ms) + kPrompt);
    }
}

// The receiver cancels a playback by shutting down the socket that its stream
// thread is blocked on; that thread must wake at once and see Code::Closed.
TEST(SocketShutdownTest, WakesACallBlockedInAnotherThread) {
    enum class Op { Read, Write };
    const std::string flood = pattern(64 << 20, 4);
    for (Op op : {Op::Read, Op::Write}) {
        SCOPED_TRACE(op == Op::Read ? "blocked in readSome" : "blocked in writeAll");
        Connection c;
        connect(c);
        ASSERT_FALSE(HasFatalFailure());
        ByteStream& server = *c.server;
        auto blocked = std::async(std::launch::async, [&]() -> Status {
            if (op == Op::Write) {
                return server.writeAll(bytesOf(flood), Clock::now() + 5s);
            }
            std::uint8_t buf[16];
            auto got = server.readSome(buf, Clock::now() + 5s);
            if (!got) {
                return std::unexpected(got.error());
            }
            return {};
        });
        ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "the call did not block";
        const auto start = Clock::now();
        server.shutdown();
        ASSERT_EQ(blocked.wait_for(kPrompt), std::future_status::ready) << "shutdown() did not wake the call";
        const Status result = blocked.get();
        EXPECT_LT(Clock::now() - start, kPrompt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, Code::Closed) << result.error().sentence;
    }
}

TEST_F(SocketTest, AfterShutdownEveryCallFailsClosedAndThePeerSeesTheEnd) {
    server->shutdown();
    server->shutdown();  // a second shutdown (say, cancel racing close) is harmless

    std::uint8_t buf[16];
    auto read = server->readSome(buf, patient());
    ASSERT_FALSE(read) << "read " << *read << " bytes after shutdown";
    EXPECT_EQ(read.error().code, Code::Closed) << read.error().sentence;
    const auto wrote = server->writeAll(bytesOf("late"), patient());
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().code, Code::Closed) << wrote.error().sentence;

    EXPECT_EQ(client->receiveSome(), "") << "the client did not see end of stream";
}

TEST(ListenerTest, CloseWakesABlockedAcceptAndLaterAcceptsFail) {
    auto l = listenTcp4(0);
    ASSERT_TRUE(l) << l.error().sentence;
    Listener& listener = **l;
    auto blocked = std::async(std::launch::async, [&] { return listener.accept(); });
    ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "accept() returned with no client";
    const auto start = Clock::now();
    listener.close();
    if (blocked.wait_for(kPrompt) != std::future_status::ready) {
        ADD_FAILURE() << "close() did not wake accept()";
        TestClient::connect(listener.port());  // lets accept() return, so the test ends
        return;
    }
    const auto result = blocked.get();
    EXPECT_LT(Clock::now() - start, kPrompt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::Closed) << result.error().sentence;

    const auto later = listener.accept();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, Code::Closed) << later.error().sentence;
}

TEST(ListenerTest, ATakenPortGivesAddressInUse) {
    auto first = listenTcp4(0);
    ASSERT_TRUE(first) << first.error().sentence;
    const std::uint16_t port = (*first)->port();
    const auto second = listenTcp4(port);
    ASSERT_FALSE(second) << "two listeners on port " << port;
    EXPECT_EQ(second.error().code, Code::AddressInUse);
    EXPECT_EQ(second.error().sentence, "listen on port " + std::to_string(port) + ": address already in use");
}

// A restarted receiver must get its port back while connections of the last
// run linger in TIME_WAIT. The socket that closes first is the one that waits,
// so the server side closes first here, as it does when the receiver quits.
TEST(ListenerTest, PortCanBeTakenAgainWhileOldConnectionsLinger) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux behaviour (SO_REUSEADDR); Windows listeners use SO_EXCLUSIVEADDRUSE";
#endif
    std::uint16_t port = 0;
    {
        auto l = listenTcp4(0);
        ASSERT_TRUE(l) << l.error().sentence;
        port = (*l)->port();
        auto client = TestClient::connect(port);
        ASSERT_TRUE(client);
        auto server = (*l)->accept();
        ASSERT_TRUE(server) << server.error().sentence;
        (*server)->shutdown();
        EXPECT_EQ(client->receiveSome(), "");
        client->close();
    }
    const auto again = listenTcp4(port);
    EXPECT_TRUE(again) << again.error().sentence;
}

// A thin check of the interface list against what every machine has: the
// loopback interface with 127.0.0.1/8.
TEST(InterfaceListTest, ListsLoopbackWithItsAddressAndFlags) {
    const auto list = listInterfaceAddresses();
    ASSERT_TRUE(list) << list.error().sentence;
    const std::vector<std::uint8_t> loopback = {127, 0, 0, 1};
    const auto it = std::find_if(list->begin(), list->end(), [&](const auto& a) { return a.address == loopback; });
    ASSERT_NE(it, list->end()) << "127.0.0.1 is missing from " << list->size() << " entries";
    EXPECT_FALSE(it->name.empty());
    EXPECT_NE(it->index, 0u);
    EXPECT_TRUE(it->up);
    EXPECT_TRUE(it->loopback);
    EXPECT_EQ(it->prefixLength, 8);
    for (const auto& a : *list) {
        SCOPED_TRACE(a.name);
        EXPECT_TRUE(a.address.size() == 4 || a.address.size() == 16);
        EXPECT_NE(a.index, 0u) << "SSDP joins multicast groups by this index";
        EXPECT_GE(a.prefixLength, -1);
        EXPECT_LE(a.prefixLength, static_cast<int>(a.address.size() * 8));
    }
}

}  // namespace
}  // namespace calvenor::platform
