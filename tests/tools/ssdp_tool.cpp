// Runs the SSDP responder alone on the machine's own network, for the end-to-end
// tests on Linux and under Wine (always inside a network namespace).
//   ssdp_tool interfaces               lists the interfaces as the responder sees them
//   ssdp_tool respond ID SECONDS [MS]  answers searches for SECONDS, rescanning every MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "discovery/ssdp_message.hpp"
#include "discovery/ssdp_responder.hpp"
#include "platform/udp.hpp"

namespace {

int usage() {
    std::fputs("usage: ssdp_tool interfaces | respond ID SECONDS [RESCAN_MS]\n", stderr);
    return 2;
}

int listInterfaces() {
    auto list = calvenor::platform::listInterfaces();
    if (!list) {
        std::fprintf(stderr, "%s\n", list.error().sentence.c_str());
        return 1;
    }
    for (const auto& itf : *list) {
        std::printf("%u %s up=%d multicast=%d loopback=%d", itf.index, itf.name.c_str(), itf.up ? 1 : 0,
                    itf.multicast ? 1 : 0, itf.loopback ? 1 : 0);
        for (const auto& a : itf.ipv4) std::printf(" %s", calvenor::dottedIPv4(a).c_str());
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "interfaces") return listInterfaces();
    if ((argc != 4 && argc != 5) || std::string(argv[1]) != "respond") return usage();
    const auto seconds = std::chrono::seconds(std::atoi(argv[3]));
    const auto rescan = argc == 5 ? std::chrono::milliseconds(std::atoi(argv[4])) : calvenor::kSsdpRescan;
    calvenor::SsdpResponder responder(std::make_shared<calvenor::platform::SystemUdpNetwork>(), argv[2], rescan);
    if (!responder.start()) return 1;
    std::printf("responding\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(seconds);
    const auto before = std::chrono::steady_clock::now();
    responder.stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    std::printf("stopped in %lld ms\n", static_cast<long long>(took.count()));
    return 0;
}
