// The stored "receiver.json" as start-up reads it: the JSON record, the PIN check and
// the private key (unless a missing certificate makes start-up create both anew), and
// what saving the record writes back.
#include <cstdlib>

#include "receiver/config.hpp"
#include "receiver/identity.hpp"

using namespace calvenor;

namespace {

bool same(const Config& a, const Config& b) {
    return a.Name == b.Name && a.ID == b.ID && a.PIN == b.PIN && a.Tokens == b.Tokens && a.Cert == b.Cert &&
           a.Key == b.Key && a.Volume == b.Volume && a.SmartAudio == b.SmartAudio && a.ManualPause == b.ManualPause;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cfg = decodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!cfg) return 0;
    // Whatever was read is written back on every start and every save, and must read
    // back the same.
    auto again = decodeConfig(encodeConfig(*cfg));
    if (!again || !same(*cfg, *again)) std::abort();
    if (!validPIN(cfg->PIN)) return 0;
    if (!cfg->Cert.empty()) (void)parseSec1PrivateKey(cfg->Key);
    return 0;
}
