#pragma once
// Answers SSDP searches so that tablets find the receiver. A scanner joins the
// SSDP group on every usable interface, rescanning for new ones, and one reader
// per joined interface answers searches. It sends no announcements of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/task_group.hpp"
#include "platform/udp.hpp"

namespace calvenor {

inline constexpr auto kSsdpRescan = std::chrono::seconds(10);

class SsdpResponder {
public:
    // `id` is the receiver's identity, fixed for the run.
    SsdpResponder(std::shared_ptr<platform::UdpNetwork> network, std::string id,
                  std::chrono::milliseconds rescan = kSsdpRescan);
    SsdpResponder(const SsdpResponder&) = delete;
    SsdpResponder& operator=(const SsdpResponder&) = delete;
    ~SsdpResponder() { stop(); }

    // Starts the scanner; its first scan runs at once. False when no thread
    // could be started.
    bool start();
    // Wakes the readers and the scanner and waits for them. The product runs
    // the responder for the life of the process; tests and the daemon's exit stop it.
    void stop();

private:
    // The scanner: joins interfaces that are up, multicast-capable, not
    // loopback and not joined yet; a failed join is tried again next scan.
    void ssdp();
    // One reader: answers searches until a receive fails. Its interface is not
    // joined again in this run.
    void discovery(platform::MulticastSocket& socket);
    void answer(std::string_view datagram, const platform::Udp4Endpoint& from);

    std::shared_ptr<platform::UdpNetwork> network_;
    const std::string id_;
    const std::chrono::milliseconds rescan_;

    std::mutex mu_;
    bool stopping_ = false;                     // guarded by mu_
    std::set<platform::MulticastSocket*> open_;  // readers' sockets, for stop(); guarded by mu_
    TaskGroup tasks_;
};

}  // namespace calvenor
