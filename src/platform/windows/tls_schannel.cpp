// TLS server sessions on Windows belong to Schannel (SSPI). Wine cannot run
// Schannel's server side, so the adapter arrives together with the desktop shell
// that can be tested on real Windows; until then this build says so plainly.
#include "platform/tls.hpp"

namespace calvenor::platform {

Result<std::unique_ptr<TlsServer>> makeTlsServer(std::span<const std::uint8_t>, std::span<const std::uint8_t>) {
    return fail(Code::Unavailable, "start the TLS listener: this Windows build has no TLS server yet");
}

}  // namespace calvenor::platform
