#pragma once
// Opens the plain and TLS listeners and starts the receiver's servers.
#include <chrono>
#include <cstdint>
#include <memory>

#include "discovery/ssdp_responder.hpp"
#include "platform/udp.hpp"
#include "receiver/receiver.hpp"
#include "server/http_server.hpp"
#include "smart/smart_loop.hpp"

namespace calvenor {

struct ServeOptions {
    std::uint16_t plainPort = 49152;
    std::uint16_t tlsPort = 49153;  // 0 picks a free port (tests run side by side)
    ServerSettings settings;
    // The SSDP responder. Tests outside a network namespace of their own turn
    // it off: joining the group would send membership reports off the machine.
    struct Discovery {
        bool enabled = true;
        std::chrono::milliseconds rescan = kSsdpRescan;
        std::shared_ptr<platform::UdpNetwork> network;  // unset: the machine's own
    } discovery;
};

// The running servers. The receiver runs them for the life of the process; the
// daemon and the tests stop them by destroying this.
class Service {
public:
    Service(std::unique_ptr<HttpServer> plain, std::unique_ptr<HttpServer> tls, std::unique_ptr<SmartLoop> smart,
            std::unique_ptr<SsdpResponder> ssdp = nullptr)
        : plain_(std::move(plain)), tls_(std::move(tls)), smart_(std::move(smart)), ssdp_(std::move(ssdp)) {}
    std::uint16_t plainPort() const { return plain_->port(); }
    std::uint16_t tlsPort() const { return tls_->port(); }

private:
    std::unique_ptr<HttpServer> plain_;
    std::unique_ptr<HttpServer> tls_;
    std::unique_ptr<SmartLoop> smart_;
    std::unique_ptr<SsdpResponder> ssdp_;  // declared last: stops first
};

Result<std::unique_ptr<Service>> serve(Receiver& rcv, const ServeOptions& options = {});

}  // namespace calvenor
