// One host, or many, holding connections open: the others keep being served on both
// listeners, and every thread the flood cost is gone once its deadlines pass.
#include <gtest/gtest.h>

#include <vector>

#include "peer.hpp"
#include "served_receiver.hpp"
#include "support/eventually.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using test::Peer;
using test::TlsPeer;

// Served as a tablet asks: the description on the plain port, the probe over TLS.
void expectServed(test::ServedReceiver& served, const std::string& source) {
    auto plain = Peer::connect(source, served.plainPort());
    ASSERT_TRUE(plain);
    plain->send("GET /description.xml HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(test::statusOf(plain->reply()), 200) << "plain port, from " << source;
    auto raw = Peer::connect(source, served.tlsPort());
    ASSERT_TRUE(raw);
    TlsPeer tls(*raw);
    ASSERT_TRUE(tls.handshake()) << "from " << source;
    std::string reply = tls.request("GET /availability HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.ends_with("\r\n\r\nAVAILABLE")) << "TLS port, from " << source << ": " << reply;
}

// A connection that has started a request and stalls: plain, half a header; TLS,
// half a ClientHello. Neither is idle, so neither can be pushed out.
std::optional<Peer> holdOne(const std::string& source, std::uint16_t port, bool tls) {
    auto p = Peer::connect(source, port);
    if (!p) return p;
    if (tls) {
        TlsPeer t(*p);
        p->send(t.clientHello().substr(0, 40));
    } else {
        p->send("GET /description.xml HTTP/1.1\r\nHo");
    }
    return p;
}

class Admission : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::inOwnNetns()) GTEST_SKIP() << "runs in its own network namespace (tests/e2e/in_netns.sh)";
    }
};

TEST_F(Admission, ASecondAddressIsServedWhileOneHoldsItsLimitOnBothPorts) {
    const ServerSettings settings;  // the daemon's own limits and deadlines
    test::ServedReceiver served(settings);
    ASSERT_TRUE(served.running());
    const std::size_t limit = settings.maxConnectionsPerAddress;
    const std::string holder = "127.0.0.2";

    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS port" : "plain port");
        const auto port = tls ? served.tlsPort() : served.plainPort();
        std::vector<Peer> held;
        for (std::size_t i = 0; i < limit + 24; ++i) {
            auto p = holdOne(holder, port, tls);
            ASSERT_TRUE(p);
            held.push_back(std::move(*p));
        }
        // Accepted in order: the first `limit` keep their slots, the rest are closed at once.
        for (std::size_t i = limit; i < held.size(); ++i) EXPECT_TRUE(held[i].waitClosed(2s)) << i;
        for (std::size_t i = 0; i < limit; ++i) EXPECT_FALSE(held[i].waitClosed(0ms)) << i;
        expectServed(served, "127.0.0.3");

        // Reopening as fast as it can changes nothing for the others.
        for (int round = 0; round < 50; ++round) {
            auto extra = holdOne(holder, port, tls);
            ASSERT_TRUE(extra);
            EXPECT_TRUE(extra->waitClosed(2s)) << round;
            if (round % 10 == 9) expectServed(served, "127.0.0.3");
        }
        for (std::size_t i = 0; i < limit; ++i) EXPECT_FALSE(held[i].waitClosed(0ms)) << "holder lost slot " << i;
    }
}

TEST_F(Admission, AThousandIdleConnectionsFromManyAddressesLockNobodyOut) {
    ServerSettings settings;
    settings.readHeaderTimeout = 1500ms;
    test::ServedReceiver served(settings);
    ASSERT_TRUE(served.running());
    const long baseline = test::procStatus("Threads");
    ASSERT_GT(baseline, 0);

    // 250 addresses with two connections on each port: no address reaches its own
    // limit, and together they are far more than either listener has slots.
    std::vector<Peer> idle;
    for (int host = 1; host <= 250; ++host) {
        const std::string source = "127.0.4." + std::to_string(host);
        for (int i = 0; i < 2; ++i) {
            for (auto port : {served.plainPort(), served.tlsPort()}) {
                auto p = Peer::connect(source, port);
                ASSERT_TRUE(p) << source;
                idle.push_back(std::move(*p));
            }
        }
    }
    ASSERT_EQ(idle.size(), 1000u);
    expectServed(served, "127.0.5.1");
    // A connection pushed out keeps its thread until the thread notices, and a thread
    // that has given up its slot takes a moment more to exit; on a busy machine a few
    // of those are still about when the last connect returns. Without the limit a
    // thread for each of the thousand would stay until its header deadline.
    const long bound = baseline + 2 * static_cast<long>(settings.maxConnections) + 2;
    EXPECT_TRUE(test::eventually([&] { return test::procStatus("Threads") <= bound; }, 500ms))
        << test::procStatus("Threads") << " threads, at most " << bound << " expected";

    // Past the header deadline every one of them is closed and its thread gone.
    for (auto& p : idle) EXPECT_TRUE(p.waitClosed(settings.readHeaderTimeout + 2s));
    EXPECT_TRUE(test::eventually([&] { return test::procStatus("Threads") == baseline; }))
        << test::procStatus("Threads") << " threads, " << baseline << " before";
    expectServed(served, "127.0.5.2");
}

}  // namespace
}  // namespace calvenor
