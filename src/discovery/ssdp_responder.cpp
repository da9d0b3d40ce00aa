#include "discovery/ssdp_responder.hpp"

#include <map>
#include <utility>
#include <vector>

#include "discovery/ssdp_message.hpp"

namespace calvenor {

SsdpResponder::SsdpResponder(std::shared_ptr<platform::UdpNetwork> network, std::string id,
                             std::chrono::milliseconds rescan)
    : network_(std::move(network)), id_(std::move(id)), rescan_(rescan) {}

bool SsdpResponder::start() {
    return tasks_.spawn([this] { ssdp(); });
}

void SsdpResponder::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (auto* socket : open_) socket->close();
    }
    tasks_.stop();
}

void SsdpResponder::ssdp() {
    // Owned by the scanner alone. An index stays in it for good, also after its
    // reader ended.
    std::map<unsigned, bool> joined;
    const platform::Udp4Endpoint group{kSsdpGroup, kSsdpPort};
    for (;;) {
        auto interfaces = network_->interfaces();
        for (const auto& itf : interfaces ? *interfaces : std::vector<platform::NetworkInterface>{}) {
            if (!itf.up || !itf.multicast || itf.loopback || joined.contains(itf.index)) continue;
            auto socket = network_->join(itf, group);
            if (!socket) continue;
            // Shared only because a task must be copyable; the reader is its
            // one user, and the socket closes when the reader's task ends.
            std::shared_ptr<platform::MulticastSocket> owned = std::move(*socket);
            {
                std::lock_guard lock(mu_);
                if (stopping_) return;
                open_.insert(owned.get());
            }
            if (!tasks_.spawn([this, owned] { discovery(*owned); })) {
                std::lock_guard lock(mu_);
                open_.erase(owned.get());
                continue;  // no thread for it now; the next scan tries again
            }
            joined[itf.index] = true;
        }
        if (tasks_.sleepFor(rescan_)) return;
    }
}

void SsdpResponder::discovery(platform::MulticastSocket& socket) {
    std::vector<std::uint8_t> buffer(kSsdpDatagramLimit);
    for (;;) {
        auto got = socket.receive(buffer);
        if (!got) break;
        answer(std::string_view(reinterpret_cast<const char*>(buffer.data()), got->size), got->from);
    }
    std::lock_guard lock(mu_);
    open_.erase(&socket);
}

void SsdpResponder::answer(std::string_view datagram, const platform::Udp4Endpoint& from) {
    if (!ssdpSearcherAllowed(from.address)) return;
    auto type = ssdpReplyType(datagram);
    if (!type) return;
    // A socket of its own, connected to the searcher: the reply never comes
    // from port 1900, and its local address is the one that reaches the
    // searcher, which is what LOCATION must name.
    auto reply = network_->connect(from);
    if (!reply) return;
    const std::string text = ssdpReply(dottedIPv4((*reply)->localAddress()), *type, id_);
    // A lost reply is what UDP allows; the searcher asks again.
    (void)(*reply)->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace calvenor
