// Drives the identity code of one build from a script, so that the Linux build and
// the Windows build (its own OpenSSL, under Wine) can be checked against each other
// and against the openssl tool.
//   identity_tool load DIR              load (creating on first run), print the fingerprint
//   identity_tool tls DIR               also build a TLS server from the identity
//   identity_tool sign DIR IN OUT       sign IN's bytes with the stored key, DER signature to OUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/tls.hpp"
#include "receiver/der.hpp"
#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"

namespace {

int usage() {
    std::fputs("usage: identity_tool load|tls DIR | sign DIR IN OUT\n", stderr);
    return 2;
}

int failWith(const calvenor::Error& e) {
    std::fprintf(stderr, "%s\n", e.sentence.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string cmd = argv[1];
    calvenor::SystemClock clock;
    auto rcv = calvenor::load(argv[2], clock);
    if (!rcv) return failWith(rcv.error());
    if (cmd == "load") {
        std::printf("%s\n", (*rcv)->fingerprint.c_str());
        return 0;
    }
    if (cmd == "tls") {
        auto tls = calvenor::platform::makeTlsServer((*rcv)->cert.certDer, (*rcv)->cert.keyDer);
        if (!tls) return failWith(tls.error());
        std::printf("%s\n", (*rcv)->fingerprint.c_str());
        return 0;
    }
    if (cmd == "sign" && argc == 5) {
        auto key = calvenor::parseSec1PrivateKey((*rcv)->cfg.Key);
        if (!key) return failWith(key.error());
        std::ifstream in(argv[3], std::ios::binary);
        std::vector<std::uint8_t> msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto sig = calvenor::platform::signP256Sha256(*key, msg);
        if (!sig) return failWith(sig.error());
        auto der = calvenor::der::sequence({calvenor::der::unsignedInteger(std::span(sig->data(), 32)),
                                            calvenor::der::unsignedInteger(std::span(sig->data() + 32, 32))});
        std::ofstream out(argv[4], std::ios::binary);
        out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        return out ? 0 : 1;
    }
    return usage();
}
