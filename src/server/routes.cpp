#include "server/routes.hpp"

#include "receiver/identity.hpp"
#include "server/replies.hpp"

namespace calvenor {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kTokenLength = 64;

void muteProbe(Receiver& rcv, const Request& req, Response& w) {
    bool active;
    {
        std::lock_guard lock(rcv.mu);
        active = tokenHash(req) == rcv.ownerHash && !rcv.uri.empty();
    }
    if (!active) return errorReply(w, 409, "No session");
    textReply(w, "UNMUTED");
}

void availabilityProbe(Receiver& rcv, const Request& req, Response& w) {
    if (!req.tls) return errorReply(w, 403, "TLS required");
    bool isBusy;
    {
        std::lock_guard lock(rcv.mu);
        isBusy = rcv.busyLocked(tokenHash(req));
    }
    if (isBusy) return busy(w);
    w.set("Cache-Control", "no-store");
    textReply(w, "AVAILABLE");
}

void statusProbe(Receiver& rcv, const Request& req, Response& w) {
    if (!authorized(rcv, req)) return errorReply(w, 401, "Pair first");
    bool ok;
    {
        std::lock_guard lock(rcv.mu);
        ok = rcv.claimLocked(tokenHash(req));
    }
    if (!ok) return busy(w);
    w.set("Cache-Control", "no-store");
    textReply(w, "OK");
}

}  // namespace

std::string_view bearerToken(const Request& req) {
    std::string_view v = req.header("Authorization");
    if (v.starts_with(kBearer)) v.remove_prefix(kBearer.size());
    return v;
}

std::string tokenHash(const Request& req) { return hash(bearerToken(req)); }

bool authorized(Receiver& rcv, const Request& req) {
    if (!req.tls) return false;
    std::string_view token = bearerToken(req);
    if (token.size() != kTokenLength) return false;
    std::string h = hash(token);
    std::lock_guard lock(rcv.mu);
    auto it = rcv.cfg.Tokens.find(h);
    return it != rcv.cfg.Tokens.end() && it->second;
}

void handler(Receiver& rcv, const Request& req, Response& w) {
    const std::string& p = req.path;
    // Order matters: the first matching row answers, and a row whose extra condition
    // fails falls through to the rows below it.
    if (p == "/owner/pair") return ownerPair(rcv, req, w);
    if (p == "/receiver/mute" && req.method == "GET" && authorized(rcv, req)) return muteProbe(rcv, req, w);
    if (p == "/pair") return pair(rcv, req, w);
    if (p == "/availability") return availabilityProbe(rcv, req, w);
    if (p == "/status") return statusProbe(rcv, req, w);
    errorReply(w, 404, "404 page not found");
}

}  // namespace calvenor
