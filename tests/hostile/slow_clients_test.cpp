// Clients that send too slowly, or nothing at all, on both listeners: each is cut at
// its deadline, counted from the accept, whatever it did before.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "peer.hpp"
#include "served_receiver.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using test::Peer;
using test::TlsPeer;

constexpr auto kHeaderDeadline = 1000ms;
constexpr auto kRequestDeadline = 2000ms;
// After refusing a body cut short the server keeps reading for a moment, so that
// its refusal is not lost to a reset; a trickler is closed that much later.
constexpr auto kRefusalLinger = 500ms;
// Scheduling on a busy machine; well below the 600 ms a handshake after a silent
// start used to add.
constexpr auto kSlack = 450ms;
constexpr auto kTrickleGap = 50ms;

// Sends one piece every kTrickleGap until the server closes or `limit` passes.
void trickle(Peer& peer, const std::function<std::string()>& piece, std::chrono::milliseconds limit) {
    const auto end = test::SteadyClock::now() + limit;
    while (!peer.closed() && test::SteadyClock::now() < end) {
        if (!peer.send(piece())) break;
        peer.receiveOnce(kTrickleGap);
    }
}

struct Pattern {
    const char* name;
    bool tls;
    std::chrono::milliseconds cutAfter;  // from the connect
    // Misbehaves on a fresh connection (and its TLS session on the TLS port).
    std::function<void(Peer&, TlsPeer&)> act;
};

const std::string kSoapHead =
    "POST /av/control HTTP/1.1\r\nHost: x\r\nSOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Play\"\r\n"
    "Content-Length: 4000\r\n\r\n";

std::vector<Pattern> patterns() {
    const auto wait = kRequestDeadline + 3s;  // a pattern gives up waiting well after its cut
    auto silent = [wait](Peer& p, TlsPeer&) { p.waitClosed(wait); };
    return {
        {"silent", false, kHeaderDeadline, silent},
        {"partial request line", false, kHeaderDeadline,
         [wait](Peer& p, TlsPeer&) {
             p.send("GET /descrip");
             p.waitClosed(wait);
         }},
        {"header trickle", false, kHeaderDeadline,
         [wait](Peer& p, TlsPeer&) {
             p.send("GET /description.xml HTTP/1.1\r\nHost: x\r\nX-Slow: ");
             trickle(p, [] { return std::string("a"); }, wait);
         }},
        {"body trickle", false, kRequestDeadline + kRefusalLinger,
         [wait](Peer& p, TlsPeer&) {
             p.send(kSoapHead);
             trickle(p, [] { return std::string("x"); }, wait);
         }},
        {"TLS silent", true, kHeaderDeadline, silent},
        {"TLS handshake trickle", true, kHeaderDeadline,
         [wait](Peer& p, TlsPeer& t) {
             const std::string hello = t.clientHello();
             std::size_t at = 0;
             trickle(p, [&] { return at < hello.size() ? hello.substr(at++, 1) : std::string(); }, wait);
         }},
        // The handshake spends the first request's budget: silence, then a quick
        // handshake, then half a header is cut when a plain client would be.
        {"TLS silent, handshake, half a header", true, kHeaderDeadline,
         [wait](Peer& p, TlsPeer& t) {
             if (p.waitClosed(kHeaderDeadline * 6 / 10)) return;
             if (!t.handshake()) return;
             t.send("GET /availability HTTP/1.1\r\nHo");
             p.waitClosed(wait);
         }},
        {"TLS header trickle", true, kHeaderDeadline,
         [wait](Peer& p, TlsPeer& t) {
             if (!t.handshake()) return;
             t.send("GET /availability HTTP/1.1\r\nHost: x\r\nX-Slow: ");
             trickle(p, [&] { return t.seal("a"); }, wait);
         }},
        {"TLS body trickle", true, kRequestDeadline + kRefusalLinger,
         [wait](Peer& p, TlsPeer& t) {
             if (!t.handshake()) return;
             t.send(kSoapHead);
             trickle(p, [&] { return t.seal("x"); }, wait);
         }},
    };
}

TEST(SlowClients, EachPatternIsCutAtItsDeadline) {
    if (!test::inOwnNetns()) GTEST_SKIP() << "runs in its own network namespace (tests/e2e/in_netns.sh)";
    ServerSettings settings;
    settings.readHeaderTimeout = kHeaderDeadline;
    settings.readTimeout = kRequestDeadline;
    settings.idleTimeout = kHeaderDeadline;
    settings.writeTimeout = kRequestDeadline;
    test::ServedReceiver served(settings);
    ASSERT_TRUE(served.running());

    // All at once, each from an address of its own: the whole table takes about as
    // long as its slowest row.
    const auto table = patterns();
    struct Outcome {
        bool connected = false, closed = false;
        std::chrono::milliseconds after{};
    };
    std::vector<Outcome> outcomes(table.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < table.size(); ++i) {
        runs.emplace_back([&, i] {
            const auto& row = table[i];
            auto peer = Peer::connect("127.0.3." + std::to_string(i + 1),
                                      row.tls ? served.tlsPort() : served.plainPort());
            if (!peer) return;
            const auto start = test::SteadyClock::now();
            TlsPeer tls(*peer);
            row.act(*peer, tls);
            outcomes[i] = {true, peer->closed(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(peer->closedAt() - start)};
        });
    }
    for (auto& t : runs) t.join();

    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        const auto& got = outcomes[i];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(got.connected);
        ASSERT_TRUE(got.closed) << "still open after the deadline";
        EXPECT_GE(got.after, row.cutAfter - 50ms) << "cut before its deadline";
        EXPECT_LE(got.after, row.cutAfter + kSlack);
    }
}

}  // namespace
}  // namespace calvenor
