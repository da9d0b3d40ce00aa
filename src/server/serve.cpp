#include "server/serve.hpp"

#include "platform/tls.hpp"
#include "server/routes.hpp"

namespace calvenor {

Result<std::unique_ptr<Service>> serve(Receiver& rcv, const ServeOptions& options) {
    auto plainListener = platform::listenTcp4(options.plainPort);
    if (!plainListener) return std::unexpected(plainListener.error());
    // On failure from here on, the first listener closes as it goes out of scope.
    auto tlsListener = platform::listenTcp4(options.tlsPort);
    if (!tlsListener) return std::unexpected(tlsListener.error());
    auto tls = platform::makeTlsServer(rcv.cert.certDer, rcv.cert.keyDer);
    if (!tls) return std::unexpected(tls.error());

    Handler h = [&rcv](const Request& req, Response& w) { handler(rcv, req, w); };
    ServerSettings settings = options.settings;
    if (!settings.bodyLimit) {
        settings.bodyLimit = [fallback = settings.maxBodyBytes](std::string_view path) {
            return bodyLimit(path, fallback);
        };
    }
    auto plain = std::make_unique<HttpServer>(std::move(*plainListener), nullptr, settings, h, rcv.clock);
    auto secure = std::make_unique<HttpServer>(std::move(*tlsListener), std::shared_ptr<platform::TlsServer>(std::move(*tls)),
                                               settings, h, rcv.clock);
    if (auto st = plain->start(); !st) return std::unexpected(st.error());
    if (auto st = secure->start(); !st) return std::unexpected(st.error());
    auto smart = std::make_unique<SmartLoop>(rcv);
    if (!smart->start()) return fail(Code::Unavailable, "start the smart audio loop: no thread available");
    std::unique_ptr<SsdpResponder> ssdp;
    if (options.discovery.enabled) {
        auto network = options.discovery.network;
        if (!network) network = std::make_shared<platform::SystemUdpNetwork>();
        ssdp = std::make_unique<SsdpResponder>(std::move(network), rcv.cfg.ID, options.discovery.rescan);
        if (!ssdp->start()) return fail(Code::Unavailable, "start the discovery responder: no thread available");
    }
    return std::make_unique<Service>(std::move(plain), std::move(secure), std::move(smart), std::move(ssdp));
}

}  // namespace calvenor
