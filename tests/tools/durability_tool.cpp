// Saves the configuration of every kind, over and over, so that a test can kill it
// at any moment and then check what the file holds.
//   durability_tool run DIR     load DIR, print "start N", then perform saves N+1,
//                               N+2, ... and print "acked N" once save N returned
//   durability_tool check DIR   load DIR with the receiver's own load and print the
//                               number of the save it holds
//
// Save N belongs to round N / 5 and is, by N % 5: a PIN change to the round number,
// a pairing, a manual pause (on in even rounds, off in odd ones), a flip of the smart
// switch, and a rename to "round R". Every save leaves a state no other save leaves,
// so the file tells which save it holds, and a state no save leaves (a torn file, a
// field from one save missing beside another's) is reported as such.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "receiver/receiver.hpp"
#include "server/routes.hpp"

namespace {

using calvenor::Config;
using calvenor::Receiver;

constexpr long kKinds = 5;
constexpr const char* kRoundPrefix = "round ";

std::string pinOf(long round) { return calvenor::formatPin(static_cast<int>(round % 10000)); }

std::optional<long> roundOfName(const std::string& name) {
    if (name.empty()) return -1;  // no rename yet
    if (name.rfind(kRoundPrefix, 0) != 0) return std::nullopt;
    char* end = nullptr;
    const std::string digits = name.substr(std::string(kRoundPrefix).size());
    long r = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || r < 0) return std::nullopt;
    return r;
}

// The number of the last save `cfg` holds: -1 before the first one, nullopt for a
// state that no sequence of saves leaves behind.
std::optional<long> savedIndex(const Config& cfg) {
    auto last = roundOfName(cfg.Name);
    if (!last) return std::nullopt;
    const long round = *last + 1;  // the round in progress, if any of it happened
    const bool even = round % 2 == 0;
    if (cfg.Tokens.size() > 1 || cfg.Volume != 70) return std::nullopt;
    const bool paired = cfg.Tokens.size() == 1 && cfg.Tokens.begin()->second;
    if (cfg.Tokens.size() == 1 && !paired) return std::nullopt;

    if (cfg.PIN == pinOf(round)) {
        // This round's PIN change happened; the other saves follow it in order.
        const bool paused = cfg.ManualPause == even;
        const bool switched = cfg.SmartAudio == even;
        if ((paused && !paired) || (switched && !paused)) return std::nullopt;
        return round * kKinds + (paired ? 1 : 0) + (paused ? 1 : 0) + (switched ? 1 : 0);
    }
    // Otherwise the previous round is complete (or nothing was saved yet).
    if (*last < 0) {
        // The first run's random PIN, and nothing else changed.
        if (paired || cfg.ManualPause || cfg.SmartAudio) return std::nullopt;
        return -1;
    }
    const bool lastEven = *last % 2 == 0;
    if (cfg.PIN != pinOf(*last) || !paired || cfg.ManualPause != lastEven || cfg.SmartAudio != lastEven) {
        return std::nullopt;
    }
    return *last * kKinds + kKinds - 1;
}

// Performs save `n`; an empty string on success, else what went wrong.
std::string performSave(Receiver& rcv, long n) {
    const long round = n / kKinds;
    const bool even = round % 2 == 0;
    switch (n % kKinds) {
        case 0: {
            auto st = rcv.changePIN(pinOf(round));
            return st ? "" : st.error().sentence;
        }
        case 1: {
            calvenor::Request req;
            req.method = "POST";
            req.path = "/pair";
            req.tls = true;
            req.remoteAddr = "127.0.0.1:40000";
            req.body = rcv.pin();
            calvenor::Response w;
            calvenor::pair(rcv, req, w);
            return w.status == 200 ? "" : "pairing answered " + std::to_string(w.status) + " " + w.body;
        }
        case 2: {
            std::lock_guard lock(rcv.mu);
            auto st = rcv.manualPauseLocked(even);
            return st ? "" : st.error().sentence;
        }
        case 3: {
            rcv.toggleSmart();
            std::lock_guard lock(rcv.mu);
            return rcv.cfg.SmartAudio == even ? "" : "smart switch: " + rcv.lastError;
        }
        default: {
            auto st = rcv.rename(kRoundPrefix + std::to_string(round));
            return st ? "" : st.error().sentence;
        }
    }
}

int usage() {
    std::fputs("usage: durability_tool run|check DIR\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string cmd = argv[1];
    if (cmd != "run" && cmd != "check") return usage();
    calvenor::SystemClock clock;
    auto rcv = calvenor::load(argv[2], clock);
    if (!rcv) {
        std::fprintf(stderr, "load: %s\n", rcv.error().sentence.c_str());
        return 1;
    }
    std::optional<long> at;
    {
        std::lock_guard lock((*rcv)->mu);
        at = savedIndex((*rcv)->cfg);
    }
    if (!at) {
        std::fprintf(stderr, "the file holds a state that no save leaves\n");
        return 1;
    }
    if (cmd == "check") {
        std::printf("%ld\n", *at);
        return 0;
    }
    std::printf("start %ld\n", *at);
    std::fflush(stdout);
    for (long n = *at + 1;; ++n) {
        if (auto err = performSave(**rcv, n); !err.empty()) {
            std::fprintf(stderr, "save %ld: %s\n", n, err.c_str());
            return 1;
        }
        std::printf("acked %ld\n", n);
        std::fflush(stdout);
    }
}
