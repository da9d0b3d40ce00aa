#pragma once
// The receiver behind both of its listeners, as the daemon runs it but on free ports
// and with the server settings a test chooses, plus what the tests read about the
// process itself (threads, memory).
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "receiver/receiver.hpp"
#include "server/serve.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace calvenor::test {

// The tests make many loopback addresses their source addresses; they run only in
// the network namespace that tests/e2e/in_netns.sh makes for them.
inline bool inOwnNetns() { return std::getenv("CALVENOR_IN_NETNS") != nullptr; }

class ServedReceiver {
public:
    explicit ServedReceiver(const ServerSettings& settings) {
        auto loaded = load(dir_.str(), clock_);
        if (!loaded) {
            ADD_FAILURE() << loaded.error().sentence;
            return;
        }
        rcv_ = std::move(*loaded);
        ServeOptions options;
        options.plainPort = 0;
        options.tlsPort = 0;
        options.settings = settings;
        options.discovery.enabled = false;
        auto started = serve(*rcv_, options);
        if (!started) {
            ADD_FAILURE() << started.error().sentence;
            return;
        }
        service_ = std::move(*started);
    }
    bool running() const { return service_ != nullptr; }
    std::uint16_t plainPort() const { return service_->plainPort(); }
    std::uint16_t tlsPort() const { return service_->tlsPort(); }
    Receiver& receiver() { return *rcv_; }

private:
    TempDir dir_;
    FakeClock clock_;
    std::unique_ptr<Receiver> rcv_;
    std::unique_ptr<Service> service_;
};

// A field of /proc/self/status ("Threads", "VmRSS" in KiB), or -1.
inline long procStatus(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Bytes the allocator has handed out and not had back, over every arena.
inline std::size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace calvenor::test
