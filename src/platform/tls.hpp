#pragma once
// The TLS server layer: wraps an accepted byte stream in a server session that
// presents one certificate. TLS 1.2 or newer, no client certificates, no ALPN.
#include <cstdint>
#include <memory>
#include <span>

#include "platform/net.hpp"

namespace calvenor::platform {

class TlsServer {
public:
    virtual ~TlsServer() = default;
    // Runs the server handshake over `raw`; the result reads and writes plaintext.
    // `raw` stays owned by the caller and must outlive the session, so the caller
    // can shut it down from another thread at any moment.
    virtual Result<std::unique_ptr<ByteStream>> handshake(ByteStream& raw, Deadline deadline) = 0;
};

// certDer: one X.509 certificate; keyDer: its P-256 private key in SEC 1 DER.
Result<std::unique_ptr<TlsServer>> makeTlsServer(std::span<const std::uint8_t> certDer,
                                                 std::span<const std::uint8_t> keyDer);

}  // namespace calvenor::platform
