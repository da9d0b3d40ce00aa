// Headers and bodies larger than the server takes, on every endpoint of both
// listeners: refused, and the process is no bigger after hundreds of them.
#include <gtest/gtest.h>

#include <vector>

#include "peer.hpp"
#include "served_receiver.hpp"
#include "server/routes.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using test::Peer;
using test::TlsPeer;

const std::vector<std::string> kEndpoints = {
    "/description.xml", "/av.xml",        "/rc.xml",          "/cm.xml",          "/av/control",
    "/rc/control",      "/cm/control",    "/pair",            "/owner/pair",      "/status",
    "/availability",    "/receiver/mute", "/receiver/audio",  "/receiver/transport",
};

struct Exchange {
    std::string reply;
    bool closed = false;  // the server closed the connection after replying
};

// Sends `request` whole, then FIN, and reads the reply and the close.
Exchange exchange(std::uint16_t port, bool tls, const std::string& request) {
    Exchange out;
    auto peer = Peer::connect("127.0.6.1", port);
    if (!peer) return out;
    TlsPeer session(*peer);
    if (tls) {
        if (!session.handshake()) return out;
        out.reply = session.request(request);
        peer->shutdownSend();
    } else {
        peer->send(request);
        peer->shutdownSend();
        out.reply = peer->reply();
    }
    out.closed = peer->waitClosed(5s);
    return out;
}

class Oversize : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::inOwnNetns()) GTEST_SKIP() << "runs in its own network namespace (tests/e2e/in_netns.sh)";
        served = std::make_unique<test::ServedReceiver>(settings);
        ASSERT_TRUE(served->running());
    }

    // Every endpoint on both ports, once with a header and once with a body over
    // the limit.
    void round() {
        for (bool tls : {false, true}) {
            const auto port = tls ? served->tlsPort() : served->plainPort();
            for (const auto& path : kEndpoints) {
                SCOPED_TRACE((tls ? "TLS " : "plain ") + path);
                auto big = exchange(port, tls,
                                    "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                        std::string(4 * settings.maxHeaderBytes, 'h') + "\r\n\r\n");
                EXPECT_EQ(test::statusOf(big.reply), 431) << big.reply.substr(0, 80);
                EXPECT_TRUE(big.closed);

                const std::size_t limit = bodyLimit(path, settings.maxBodyBytes);
                auto body = exchange(port, tls,
                                     "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(limit + 4096) + "\r\n\r\n" + std::string(limit + 4096, 'b'));
                // Each endpoint answers in its own words (a body it reads is refused
                // with 400; others answer as usual), but none keeps the connection.
                EXPECT_NE(test::statusOf(body.reply), 0) << body.reply.substr(0, 80);
                EXPECT_NE(body.reply.find("Connection: close\r\n"), std::string::npos) << body.reply.substr(0, 80);
                EXPECT_TRUE(body.closed);
            }
        }
    }

    ServerSettings settings;
    std::unique_ptr<test::ServedReceiver> served;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(Oversize, RefusedOnEveryEndpointWithoutMemoryGrowth) {
    // The first rounds bring every allocator arena and TLS structure to its working size.
    for (int i = 0; i < 3; ++i) round();
    const auto heapBefore = test::heapInUse();
    const long rssBefore = test::procStatus("VmRSS");
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) round();
    const auto heapAfter = test::heapInUse();
    const long rssAfter = test::procStatus("VmRSS");
    // 560 refusals: keeping even one oversized header of each would be 9 MiB.
    EXPECT_LT(static_cast<long>(heapAfter) - static_cast<long>(heapBefore), 1024 * 1024)
        << heapBefore << " -> " << heapAfter << " bytes in use";
    // A sanitizer's allocator holds freed blocks back on purpose (ASan's quarantine
    // alone may keep 256 MiB), so resident memory says nothing there; its leak check
    // at exit covers what this bound would catch.
    if (!kSanitized) {
        EXPECT_LT(rssAfter - rssBefore, 4 * 1024) << rssBefore << " -> " << rssAfter << " KiB resident";
    }
}

}  // namespace
}  // namespace calvenor
