#include "server/audio_events.hpp"

#include <vector>

#include "server/replies.hpp"
#include "server/routes.hpp"

namespace calvenor {
namespace {

// Split at every single space: "1  PLAY" gives three words, one of them empty, so
// anything but exactly one space between two words is refused later.
std::vector<std::string_view> words(std::string_view body) {
    std::vector<std::string_view> out;
    for (;;) {
        auto sp = body.find(' ');
        out.push_back(body.substr(0, sp));
        if (sp == std::string_view::npos) return out;
        body.remove_prefix(sp + 1);
    }
}

std::optional<audioPhase> phaseOf(std::string_view word) {
    if (word == "STREAM_READY") return audioPhase::streamReady;
    if (word == "CALL_START") return audioPhase::callStart;
    if (word == "CALL_END") return audioPhase::callEnd;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parseSequence(std::string_view s) {
    if (s.empty() || s.size() > 18 || s.front() == '0') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');  // 18 digits cannot overflow
    }
    return v;
}

void audioControl(Receiver& rcv, const Request& req, Response& w, bool manual) {
    if (!req.tls || !ownerLAN(req)) return errorReply(w, 403, "Private TLS network required");
    std::vector<std::string_view> parts;
    const bool get = req.method == "GET";
    if (req.method == "POST") {
        if (!req.bodyComplete || req.body.size() > kEventBodyLimit) return errorReply(w, 400, "Invalid event");
        parts = words(req.body);
    } else if (!get || manual) {
        return errorReply(w, 405, "Method");
    }

    // Held until the reply is complete, so two requests with the same number cannot
    // both be accepted.
    std::lock_guard lock(rcv.mu);
    std::string who = tokenHash(req);
    auto paired = rcv.cfg.Tokens.find(who);
    if (paired == rcv.cfg.Tokens.end() || !paired->second) return errorReply(w, 401, "Pair first");
    if (who != rcv.ownerHash || rcv.uri.empty() || req.header("X-Calv-Stream") != rcv.uri) {
        return errorReply(w, 409, "Wrong stream");
    }
    if (rcv.audioExpiredLocked()) {
        rcv.stopLocked(kStopped);
        rcv.releaseLocked();
        return errorReply(w, 409, "Session expired");
    }
    w.set("Cache-Control", "no-store");
    if (get) return textReply(w, rcv.audio.epoch);

    if (rcv.audio.epoch.empty() || req.header("X-Calv-Epoch") != rcv.audio.epoch) {
        return errorReply(w, 409, "Wrong session");
    }
    if (parts.size() != 2) return errorReply(w, 400, "Invalid event");
    auto seq = parseSequence(parts[0]);
    if (!seq) return errorReply(w, 400, "Invalid event");
    if (*seq <= rcv.audio.sequence) return errorReply(w, 409, "Old event");

    if (manual) {
        if (parts[1] != "PLAY" && parts[1] != "PAUSE") return errorReply(w, 400, "Invalid transport");
        // A wish that cannot be stored is refused whole: its number stays unused.
        if (!rcv.manualPauseLocked(parts[1] == "PAUSE")) {
            return errorReply(w, 500, "Unable to save transport preference");
        }
    } else {
        auto phase = phaseOf(parts[1]);
        if (!phase) return errorReply(w, 400, "Invalid event");
        if (*phase != rcv.audio.phase) {
            // A new call state starts recovery afresh.
            rcv.audio.recovering = false;
            rcv.audio.retries = 0;
        }
        rcv.audio.phase = *phase;
    }
    auto now = rcv.clock.now();
    rcv.audio.sequence = *seq;
    rcv.audio.lastSignal = now;
    rcv.ownerUntil = now + kOwnerLease;
    rcv.reconcileLocked();
    textReply(w, rcv.actualLocked());
}

}  // namespace calvenor
