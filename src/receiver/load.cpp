// Start-up: read or create receiver.json, derive the TLS identity, write it back.
#include <cstdio>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"

namespace calvenor {
namespace {

constexpr std::int64_t kFirstRunVolume = 70;

// Uniform in 0..9999: rejection sampling keeps low PINs from being likelier.
Result<int> randomPinNumber() {
    for (;;) {
        std::uint8_t b[2];
        if (auto st = platform::randomBytes(b); !st) return std::unexpected(st.error());
        // Masking to 14 bits gives 0..16383, and values of 10000 and up are drawn again, about 39%
        // of rounds. A plain % 10000 would instead make 0..6383 twice as likely.
        unsigned v = (unsigned{b[0]} << 8 | b[1]) & 0x3FFF;  // 0..16383
        if (v < 10000) return static_cast<int>(v);
    }
}

Result<Config> firstRunConfig() {
    auto n = randomPinNumber();
    if (!n) return std::unexpected(n.error());
    Config cfg;
    // 16 random bytes become 32 hex characters. randomHex ends the process if the random source
    // fails.
    cfg.ID = randomHex(16);
    cfg.PIN = formatPin(*n);
    cfg.Volume = kFirstRunVolume;
    return cfg;
}

}  // namespace

std::string formatPin(int n) {
    char pin[16];
    // The PIN is zero-padded to four digits, so 7 becomes "0007". The 16-byte buffer holds any
    // int.
    std::snprintf(pin, sizeof pin, "%04d", n);
    return pin;
}

// An empty dir yields the name alone, with no leading separator.
std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // Both separators count: Windows paths arrive with either.
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    out += name;
    return out;
}

Status Receiver::save() {
    std::string json = encodeConfig(cfg);
    std::string tmp = file + ".tmp";
    // The whole text is written to the side file before the replace, so a failed write leaves the
    // real file as it was.
    if (auto st = platform::writePrivateFileDurably(tmp, json); !st) return st;
    return platform::replaceFile(tmp, file);
}

Result<std::unique_ptr<Receiver>> load(const std::string& dir, const Clock& clock, bool* created) {
    // Reset first so that every failure return reports false.
    if (created) *created = false;
    if (auto st = platform::createPrivateDirs(dir); !st) return std::unexpected(st.error());
    auto rcv = std::make_unique<Receiver>(clock);
    rcv->file = joinPath(dir, "receiver.json");
    rcv->state = kStopped;

    bool firstRun = false;
    auto text = platform::readWholeFile(rcv->file);
    // Only a missing file starts a first run. Any other read error, or a file that fails to
    // decode, ends the load instead of replacing the stored configuration.
    if (!text && text.error().code == Code::NotFound) {
        auto cfg = firstRunConfig();
        if (!cfg) return std::unexpected(cfg.error());
        rcv->cfg = std::move(*cfg);
        firstRun = true;
    } else if (!text) {
        return std::unexpected(text.error());
    } else {
        auto cfg = decodeConfig(*text);
        if (!cfg) return std::unexpected(cfg.error());
        rcv->cfg = std::move(*cfg);
    }

    if (!validPIN(rcv->cfg.PIN)) return fail(Code::InvalidPin, "invalid stored PIN");

    // An empty certificate gets a new key and certificate. A stored certificate is kept with
    // whatever key is stored beside it, and the parse below must accept that key.
    if (rcv->cfg.Cert.empty()) {
        auto id = createIdentity(clock.wallNow());
        if (!id) return std::unexpected(id.error());
        rcv->cfg.Cert = std::move(id->certDer);
        rcv->cfg.Key = std::move(id->keyDer);
    }
    if (auto key = parseSec1PrivateKey(rcv->cfg.Key); !key) return std::unexpected(key.error());
    rcv->cert = TlsCertificate{rcv->cfg.Cert, rcv->cfg.Key};
    rcv->fingerprint = toHex(platform::sha256(rcv->cfg.Cert));

    // A receiver whose file cannot be written would lose every pairing and setting,
    // so a failed final save fails the whole start.
    if (auto st = rcv->save(); !st) return std::unexpected(st.error());
    // Set only after the save, so a caller never sees true for a file that was not written.
    if (created) *created = firstRun;
    return rcv;
}

}  // namespace calvenor
