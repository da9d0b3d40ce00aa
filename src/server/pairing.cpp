// Pairing: a tablet proves it knows the PIN and receives a bearer token, of which
// only the hash is kept.
#include "receiver/identity.hpp"
#include "receiver/ip.hpp"
#include "server/replies.hpp"
#include "server/routes.hpp"

namespace calvenor {
namespace {

// After five wrong PINs in a row, attempts are refused with 429 for 60 seconds, and the failure
// count starts again from zero so another five tries follow the lockout.
constexpr int kMaxFailures = 5;
constexpr auto kLockOut = std::chrono::seconds(60);
constexpr std::size_t kMaxTokens = 128;

// Holds what differs between tablet pairing and owner pairing: whether owner rules apply (the
// private-network check, and skipping the busy check and the session claim), the largest PIN body
// read, and the reply texts for the transport, cap and save failures.
struct PairingRules {
    bool ownerPairing;
    std::size_t bodyLimit;
    std::string_view transportMessage;
    std::string_view capMessage;
    std::string_view saveMessage;
};

constexpr PairingRules kPair{false, 64, "TLS required", "Reset PIN locally to clear paired devices",
                             "Cannot save pairing"};
constexpr PairingRules kOwnerPair{true, 32, "Private TLS network required",
                                  "Change PIN locally to clear paired devices", "Save failed"};

// Equal lengths take the same time wherever the bytes differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    }
    return diff == 0;
}

void pairWith(const PairingRules& rules, Receiver& rcv, const Request& req, Response& w) {
    if (req.method != "POST") return errorReply(w, 405, "Method");
    // Both routes need TLS, and owner pairing also needs a peer address that ownerLAN accepts.
    bool transportOk = req.tls && (!rules.ownerPairing || ownerLAN(req));
    if (!transportOk) return errorReply(w, 403, rules.transportMessage);
    // A body the server stopped reading at its limit arrives with bodyComplete false, so it is
    // refused here just like an oversized one.
    if (!req.bodyComplete || req.body.size() > rules.bodyLimit) return errorReply(w, 400, "Invalid");

    std::lock_guard lock(rcv.mu);
    auto now = rcv.clock.now();
    if (now < rcv.lockedUntil) return errorReply(w, 429, "Too many attempts. Try in 60 seconds.");

    if (!constantTimeEquals(req.body, rcv.cfg.PIN)) {
        if (++rcv.failures >= kMaxFailures) {
            rcv.lockedUntil = now + kLockOut;
            rcv.failures = 0;
        }
        return errorReply(w, 401, "Wrong PIN");
    }
    rcv.failures = 0;
    // The hash is of the token already in the Authorization header, so a tablet that holds a
    // stored token re-pairs with that same token.
    std::string h = tokenHash(req);
    if (!rules.ownerPairing && rcv.busyLocked(h)) return busy(w);

    if (rcv.cfg.Tokens.contains(h)) {
        // Re-pairing answers with the token the tablet already holds: nothing new is stored.
        if (!rules.ownerPairing) rcv.claimLocked(h);
        w.set("Cache-Control", "no-store");
        return textReply(w, bearerToken(req));
    }
    // At 128 stored hashes no new token is made, but the re-pairing path above still answers.
    if (rcv.cfg.Tokens.size() >= kMaxTokens) return errorReply(w, 409, rules.capMessage);

    std::string token = randomHex(32);
    std::string tokenHashValue = hash(token);
    // Only the hash is stored; the plain token leaves only in the reply. The entry is added before
    // saving and erased again if save fails, so the in-memory set matches what was saved.
    rcv.cfg.Tokens[tokenHashValue] = true;
    if (!rcv.save()) {
        rcv.cfg.Tokens.erase(tokenHashValue);
        return errorReply(w, 500, rules.saveMessage);
    }
    // Tablet pairing also claims the receiver for the new token, while owner pairing leaves the
    // current claim alone.
    if (!rules.ownerPairing) rcv.claimLocked(tokenHashValue);
    w.set("Cache-Control", "no-store");
    textReply(w, token);
}

}  // namespace

void pair(Receiver& rcv, const Request& req, Response& w) { pairWith(kPair, rcv, req, w); }

void ownerPair(Receiver& rcv, const Request& req, Response& w) { pairWith(kOwnerPair, rcv, req, w); }

bool ownerLAN(const Request& req) {
    // An address that cannot be split into a host, or a host that is not an IP, is never treated
    // as the owner's network.
    auto host = splitHost(req.remoteAddr);
    if (!host) return false;
    auto ip = parseIp(*host);
    return ip && isPrivateLinkLocalOrLoopback(*ip);
}

}  // namespace calvenor
