#include "server/serve.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "platform/tls.hpp"
#include "server/routes.hpp"

namespace calvenor {
namespace {

// Builds the TLS context on the first handshake instead of at start-up. Loading the
// certificate and key wakes OpenSSL's providers and touches over a MiB of the
// library, which a receiver that no tablet has talked to over TLS never needs; the
// context then serves every later connection. A certificate that OpenSSL refuses
// fails each handshake with the sentence start-up used to fail with.
class LazyTlsServer final : public platform::TlsServer {
public:
    LazyTlsServer(std::vector<std::uint8_t> certDer, std::vector<std::uint8_t> keyDer)
        : certDer_(std::move(certDer)), keyDer_(std::move(keyDer)) {}

    Result<std::unique_ptr<platform::ByteStream>> handshake(platform::ByteStream& raw,
                                                            platform::Deadline deadline) override {
        std::call_once(built_, [this] { tls_ = platform::makeTlsServer(certDer_, keyDer_); });
        if (!*tls_) return std::unexpected(tls_->error());
        return (**tls_)->handshake(raw, deadline);
    }

private:
    std::vector<std::uint8_t> certDer_;
    std::vector<std::uint8_t> keyDer_;
    std::once_flag built_;
    std::optional<Result<std::unique_ptr<platform::TlsServer>>> tls_;
};

}  // namespace

Result<std::unique_ptr<Service>> serve(Receiver& rcv, const ServeOptions& options) {
    auto plainListener = platform::listenTcp4(options.plainPort);
    if (!plainListener) return std::unexpected(plainListener.error());
    // On failure from here on, the first listener closes as it goes out of scope.
    auto tlsListener = platform::listenTcp4(options.tlsPort);
    if (!tlsListener) return std::unexpected(tlsListener.error());
    auto tls = std::make_shared<LazyTlsServer>(rcv.cert.certDer, rcv.cert.keyDer);

    Handler h = [&rcv](const Request& req, Response& w) { handler(rcv, req, w); };
    ServerSettings settings = options.settings;
    if (!settings.bodyLimit) {
        settings.bodyLimit = [fallback = settings.maxBodyBytes](std::string_view path) {
            return bodyLimit(path, fallback);
        };
    }
    auto plain = std::make_unique<HttpServer>(std::move(*plainListener), nullptr, settings, h, rcv.clock);
    auto secure = std::make_unique<HttpServer>(std::move(*tlsListener), std::move(tls),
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
