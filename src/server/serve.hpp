#pragma once
// Opens the plain and TLS listeners and starts the receiver's servers.
#include <cstdint>
#include <memory>

#include "receiver/receiver.hpp"
#include "server/http_server.hpp"
#include "smart/smart_loop.hpp"

namespace calvenor {

struct ServeOptions {
    std::uint16_t plainPort = 49152;
    std::uint16_t tlsPort = 49153;  // 0 picks a free port (tests run side by side)
    ServerSettings settings;
};

// The running servers. The receiver runs them for the life of the process; the
// daemon and the tests stop them by destroying this.
class Service {
public:
    Service(std::unique_ptr<HttpServer> plain, std::unique_ptr<HttpServer> tls, std::unique_ptr<SmartLoop> smart)
        : plain_(std::move(plain)), tls_(std::move(tls)), smart_(std::move(smart)) {}
    std::uint16_t plainPort() const { return plain_->port(); }
    std::uint16_t tlsPort() const { return tls_->port(); }

private:
    std::unique_ptr<HttpServer> plain_;
    std::unique_ptr<HttpServer> tls_;
    std::unique_ptr<SmartLoop> smart_;
};

Result<std::unique_ptr<Service>> serve(Receiver& rcv, const ServeOptions& options = {});

}  // namespace calvenor
