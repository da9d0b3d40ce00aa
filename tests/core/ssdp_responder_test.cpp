// The SSDP scanner and readers against a scripted network: which interfaces are
// joined and when, what is answered and through which socket, and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/ssdp_message.hpp"
#include "discovery/ssdp_responder.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using platform::Udp4Endpoint;

// Upper bound on every wait on the fake network, so a test fails rather than hangs when the
// responder never reaches the awaited state.
constexpr auto kDeadline = 5s;
// The responder id; replies carry it after uuid: in USN.
const std::string kId = "00112233445566778899aabbccddeeff";

// One datagram sent through a connected socket, with the endpoint that socket was connected to.
struct Sent {
    Udp4Endpoint to;
    std::string text;
};

// Everything the fake network knows, behind one lock so tests can wait on it.
struct NetState {
    // Every fake takes this lock before touching any field, and waitFor waits under it.
    std::mutex mu;
    // Notified on each change a test may wait for: a scan, a join, a delivery, a send or a
    // socket's destruction.
    std::condition_variable cv;
    std::vector<platform::NetworkInterface> interfaces;
    int listFailures = 0;                     // the next listings that fail
    std::map<unsigned, int> joinFailures;     // index -> the next joins that fail
    // Counts every listing, failed ones included.
    int scans = 0;
    std::vector<unsigned> joins;              // successful joins, in order
    std::map<unsigned, std::deque<std::string>> inbox;  // per index; "" = read error
    // Kept in step with inbox: receive pops one of each, and deliver pushes both together.
    std::map<unsigned, std::deque<Udp4Endpoint>> senders;
    // Set when a multicast socket is destroyed, not when close() is called.
    std::map<unsigned, bool> closed;
    std::vector<Sent> sent;
    // Reported as each connected socket's own address; the replies put it into LOCATION, as the
    // answering test checks.
    std::array<std::uint8_t, 4> localAddress{10, 213, 0, 1};

    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock lock(mu);
        // Returns false if pred still fails after kDeadline. pred runs under mu, so it may read
        // any field.
        return cv.wait_for(lock, kDeadline, pred);
    }
};

// A joined socket whose receive blocks until its interface's inbox holds a datagram or close()
// runs.
class FakeMulticast final : public platform::MulticastSocket {
public:
    FakeMulticast(NetState& s, unsigned index) : s_(s), index_(index) {}
    // Tests observe closing through this destructor, so a socket counts as closed only once the
    // responder has released it.
    ~FakeMulticast() override {
        std::lock_guard lock(s_.mu);
        s_.closed[index_] = true;
        s_.cv.notify_all();
    }
    Result<platform::Datagram> receive(std::span<std::uint8_t> buf) override {
        std::unique_lock lock(s_.mu);
        // Close is checked before data, so a closed socket never hands out queued datagrams.
        s_.cv.wait(lock, [&] { return closed_ || !s_.inbox[index_].empty(); });
        if (closed_) return fail(Code::Closed, "receive", "socket closed");
        std::string d = std::move(s_.inbox[index_].front());
        s_.inbox[index_].pop_front();
        Udp4Endpoint from = s_.senders[index_].front();
        s_.senders[index_].pop_front();
        // The sender is popped before the empty-string check, so inbox and senders stay paired
        // even on a read error.
        if (d.empty()) return fail(Code::Network, "receive", "network is down");
        // At most buf.size() bytes are copied, and the reported size is the copied count, so a
        // longer datagram is cut.
        const std::size_t n = std::min(d.size(), buf.size());
        std::copy_n(d.begin(), n, buf.begin());
        return platform::Datagram{n, from};
    }
    void close() override {
        std::lock_guard lock(s_.mu);
        // Sets only this socket's flag; the shared closed map changes only on destruction.
        closed_ = true;
        s_.cv.notify_all();
    }

private:
    NetState& s_;
    unsigned index_;
    bool closed_ = false;
};

class FakeConnected final : public platform::ConnectedUdpSocket {
public:
    FakeConnected(NetState& s, Udp4Endpoint to) : s_(s), to_(to) {}
    std::array<std::uint8_t, 4> localAddress() const override { return s_.localAddress; }
    // Every send succeeds and is recorded with the endpoint given to connect.
    Status send(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(s_.mu);
        s_.sent.push_back({to_, std::string(data.begin(), data.end())});
        s_.cv.notify_all();
        return {};
    }

private:
    NetState& s_;
    Udp4Endpoint to_;
};

class FakeNetwork final : public platform::UdpNetwork {
public:
    explicit FakeNetwork(NetState& s) : s_(s) {}
    Result<std::vector<platform::NetworkInterface>> interfaces() override {
        std::lock_guard lock(s_.mu);
        // The scan is counted before the failure check, so failed listings also advance scans.
        ++s_.scans;
        s_.cv.notify_all();
        // Each call uses up one of the pending failures, so listFailures = 2 makes exactly the
        // next two listings fail.
        if (s_.listFailures > 0) {
            --s_.listFailures;
            return fail(Code::Network, "list network interfaces", "not enough memory");
        }
        // Returns a copy of the current list, so interfaces added during a test show up on the
        // next scan.
        return s_.interfaces;
    }
    Result<std::unique_ptr<platform::MulticastSocket>> join(const platform::NetworkInterface& itf,
                                                            Udp4Endpoint group) override {
        // Any join must target the SSDP group on port 1900. A mismatch fails the test, but the
        // join still proceeds.
        EXPECT_EQ(group.address, kSsdpGroup);
        EXPECT_EQ(group.port, 1900);
        std::lock_guard lock(s_.mu);
        // operator[] yields zero for indexes a test never set, so joins on those always succeed.
        if (s_.joinFailures[itf.index] > 0) {
            --s_.joinFailures[itf.index];
            return fail(Code::Network, "join", "no such interface");
        }
        s_.joins.push_back(itf.index);
        s_.cv.notify_all();
        return std::make_unique<FakeMulticast>(s_, itf.index);
    }
    Result<std::unique_ptr<platform::ConnectedUdpSocket>> connect(Udp4Endpoint remote) override {
        return std::make_unique<FakeConnected>(s_, remote);
    }

private:
    NetState& s_;
};

platform::NetworkInterface itf(unsigned index, bool up, bool multicast, bool loopback) {
    return {"if" + std::to_string(index), index, up, loopback, multicast, {{10, 213, 0, 1}}};
}

// Searches for ssdp:all, which is answered with the renderer type.
const std::string kSearchAll = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n";

class SsdpResponderTest : public ::testing::Test {
protected:
    void start() {
        // A 5 ms rescan interval lets retries and new interfaces show up within a few waits. A
        // failing ASSERT here ends only this helper, not the calling test.
        responder = std::make_unique<SsdpResponder>(std::make_shared<FakeNetwork>(net), kId, 5ms);
        ASSERT_TRUE(responder->start());
    }
    void deliver(unsigned index, std::string datagram, Udp4Endpoint from) {
        // Datagram and sender are queued together under the lock, and the blocked receive is
        // woken.
        std::lock_guard lock(net.mu);
        net.inbox[index].push_back(std::move(datagram));
        net.senders[index].push_back(from);
        net.cv.notify_all();
    }
    // Waits for `n` more scans after the current one.
    bool scansPass(int n) {
        int target;
        {
            std::lock_guard lock(net.mu);
            target = net.scans + n;
        }
        return net.waitFor([&] { return net.scans >= target; });
    }

    NetState net;
    std::unique_ptr<SsdpResponder> responder;
};

TEST_F(SsdpResponderTest, JoinsEachUsableInterfaceOnce) {
    // Only 2 and 5 are up, multicast-capable and not loopback: 1 is loopback, 3 is down and 4
    // lacks multicast. Three further scans show neither is joined twice.
    net.interfaces = {itf(1, true, true, true),  itf(2, true, true, false), itf(3, false, true, false),
                      itf(4, true, false, false), itf(5, true, true, false)};
    start();
    ASSERT_TRUE(scansPass(3));
    std::lock_guard lock(net.mu);
    EXPECT_EQ(net.joins, (std::vector<unsigned>{2, 5}));
}

TEST_F(SsdpResponderTest, RetriesFailedJoinsAndFailedListingsAndPicksUpNewInterfaces) {
    // Two failed listings come first, then interface 2 fails to join three times. So 7 is joined
    // before 2, and 2 is joined on a later scan.
    net.listFailures = 2;
    net.interfaces = {itf(2, true, true, false), itf(7, true, true, false)};
    net.joinFailures[2] = 3;
    start();
    ASSERT_TRUE(net.waitFor([&] { return net.joins.size() == 2; }));
    {
        std::lock_guard lock(net.mu);
        EXPECT_EQ(net.joins, (std::vector<unsigned>{7, 2}));
        EXPECT_GE(net.scans, 2 + 3 + 1);  // two failed listings, three failed joins, one success
        net.interfaces.push_back(itf(9, true, true, false));  // comes up later
    }
    ASSERT_TRUE(net.waitFor([&] { return net.joins.size() == 3; }));
    // Two more scans with no new join show 7, 2 and 9 are each joined only once.
    ASSERT_TRUE(scansPass(2));
    std::lock_guard lock(net.mu);
    EXPECT_EQ(net.joins, (std::vector<unsigned>{7, 2, 9}));
}

TEST_F(SsdpResponderTest, AnswersThroughASocketConnectedToTheSearcher) {
    net.interfaces = {itf(2, true, true, false)};
    net.localAddress = {192, 168, 7, 3};
    start();
    ASSERT_TRUE(net.waitFor([&] { return net.joins.size() == 1; }));
    const Udp4Endpoint tablet{{192, 168, 7, 40}, 50123};
    // Refused sources and unanswered datagrams first: the one reader handles
    // them in order, so once the last search is answered they have been seen.
    deliver(2, kSearchAll, {{203, 0, 113, 9}, 1900});
    deliver(2, kSearchAll, {{8, 8, 8, 8}, 53});
    deliver(2, "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\n", tablet);
    deliver(2, "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: urn:other:1\r\n\r\n", tablet);
    deliver(2, "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: upnp:rootdevice\r\n\r\n", tablet);
    deliver(2, kSearchAll, {{127, 0, 0, 1}, 40000});
    ASSERT_TRUE(net.waitFor([&] { return net.sent.size() == 2; }));
    std::lock_guard lock(net.mu);
    EXPECT_EQ(net.sent[0].to.address, tablet.address);
    EXPECT_EQ(net.sent[0].to.port, tablet.port);
    // The reply carries the connected socket's local address, not the interface's 10.213.0.1.
    EXPECT_EQ(net.sent[0].text, ssdpReply("192.168.7.3", "upnp:rootdevice", kId));
    // The loopback searcher's reply goes back to its own port 40000.
    EXPECT_EQ(net.sent[1].to.port, 40000);
    EXPECT_EQ(net.sent[1].text, ssdpReply("192.168.7.3", "urn:schemas-upnp-org:device:MediaRenderer:1", kId));
}

TEST_F(SsdpResponderTest, AReaderThatFailsClosesItsSocketAndItsInterfaceIsNotJoinedAgain) {
    net.interfaces = {itf(2, true, true, false), itf(3, true, true, false)};
    start();
    ASSERT_TRUE(net.waitFor([&] { return net.joins.size() == 2; }));
    // The empty datagram makes interface 2's receive fail, which ends that reader and releases its
    // socket.
    deliver(2, "", {{10, 0, 0, 2}, 1900});  // a failed read
    ASSERT_TRUE(net.waitFor([&] { return net.closed[2]; }));
    // Interface 2 stays listed as usable through three more scans, yet the join list below shows
    // it is never joined again.
    ASSERT_TRUE(scansPass(3));
    // Interface 3's reader keeps answering after interface 2's has failed.
    deliver(3, kSearchAll, {{10, 0, 0, 2}, 1900});
    ASSERT_TRUE(net.waitFor([&] { return net.sent.size() == 1; }));
    std::lock_guard lock(net.mu);
    EXPECT_EQ(net.joins, (std::vector<unsigned>{2, 3}));
    EXPECT_FALSE(net.closed[3]);
}

TEST_F(SsdpResponderTest, StopWakesBlockedReadersAndClosesTheirSockets) {
    net.interfaces = {itf(2, true, true, false), itf(3, true, true, false)};
    start();
    ASSERT_TRUE(net.waitFor([&] { return net.joins.size() == 2; }));
    // Both readers are blocked in receive. Since the closed flags are set only by destruction,
    // both sockets must be destroyed by the time stop returns.
    responder->stop();
    std::lock_guard lock(net.mu);
    EXPECT_TRUE(net.closed[2]);
    EXPECT_TRUE(net.closed[3]);
}

TEST(SsdpResponder, StopsDuringTheTenSecondRescanWait) {
    NetState net;
    // No rescan interval is given, so the default applies; with no interfaces listed, the first
    // scan is followed by that wait.
    SsdpResponder responder(std::make_shared<FakeNetwork>(net), kId);
    ASSERT_TRUE(responder.start());
    // Waiting for the first scan puts stop inside the wait between scans, which must end well
    // within 5 s.
    ASSERT_TRUE(net.waitFor([&] { return net.scans == 1; }));
    const auto before = std::chrono::steady_clock::now();
    responder.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace calvenor
