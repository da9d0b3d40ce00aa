/*
 * Routes each request by path to the pairing, probe, audio, UPnP description and SOAP handlers,
 * which share one Receiver guarded by its mutex. Bearer tokens are never compared in plain form:
 * they are hashed and looked up in the stored set, and busyLocked and claimLocked decide which
 * paired token holds the receiver. bodyLimit gives the server each route's body cap before any
 * body is read.
 */
#include "server/routes.hpp"

#include "receiver/identity.hpp"
#include "server/audio_events.hpp"
#include "server/replies.hpp"
#include "server/soap.hpp"
#include "server/upnp_documents.hpp"

namespace calvenor {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kTokenLength = 64;

void muteProbe(Receiver& rcv, const Request& req, Response& w) {
    bool active;
    {
        std::lock_guard lock(rcv.mu);
        // A session exists only when the caller's token hash is the owner's and a uri is set.
        active = tokenHash(req) == rcv.ownerHash && !rcv.uri.empty();
    }
    if (!active) return errorReply(w, 409, "No session");
    textReply(w, "UNMUTED");
}

void availabilityProbe(Receiver& rcv, const Request& req, Response& w) {
    // No pairing is needed here: any TLS client learns what busyLocked reports for its own token
    // hash.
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
        // A paired tablet whose claim is refused gets 423 instead of OK.
        ok = rcv.claimLocked(tokenHash(req));
    }
    if (!ok) return busy(w);
    w.set("Cache-Control", "no-store");
    textReply(w, "OK");
}

void xmlReply(Response& w, std::string body) {
    w.status = 200;
    w.set("Content-Type", kTextXml);
    w.body = std::move(body);
}

// "/av.xml" gives "av", "/av/control" gives "av"; empty for any other shape.
std::string_view keyOf(std::string_view path, std::string_view suffix) {
    if (!path.starts_with('/') || !path.ends_with(suffix)) return {};
    return path.substr(1, path.size() - 1 - suffix.size());
}

}  // namespace

std::size_t bodyLimit(std::string_view path, std::size_t fallback) {
    // A control path gets the SOAP limit only when its key names a known service type; other
    // control paths use the fallback.
    if (!serviceType(keyOf(path, "/control")).empty()) return kSoapBodyLimit;
    if (path == "/receiver/audio" || path == "/receiver/transport") return kEventBodyLimit;
    if (path == "/pair" || path == "/owner/pair") return kPinBodyLimit;
    return fallback;
}

std::string_view bearerToken(const Request& req) {
    std::string_view v = req.header("Authorization");
    // A value without the exact prefix is returned whole, so its hash matches no stored token
    // unless that whole value was stored.
    if (v.starts_with(kBearer)) v.remove_prefix(kBearer.size());
    return v;
}

std::string tokenHash(const Request& req) { return hash(bearerToken(req)); }

bool authorized(Receiver& rcv, const Request& req) {
    if (!req.tls) return false;
    std::string_view token = bearerToken(req);
    // The length is checked before hashing or locking, so a value of any other length is refused
    // without touching the token set.
    if (token.size() != kTokenLength) return false;
    std::string h = hash(token);
    std::lock_guard lock(rcv.mu);
    auto it = rcv.cfg.Tokens.find(h);
    // An entry that is present but set to false does not authorise.
    return it != rcv.cfg.Tokens.end() && it->second;
}

void handler(Receiver& rcv, const Request& req, Response& w) {
    const std::string& p = req.path;
    // Order matters: the first matching row answers, and a row whose extra condition
    // fails falls through to the rows below it.
    if (p == "/owner/pair") return ownerPair(rcv, req, w);
    // After the audio handler writes its reply, rcv.update() runs whatever that reply was.
    if (p == "/receiver/audio" || p == "/receiver/transport") {
        audioControl(rcv, req, w, p == "/receiver/transport");
        return rcv.update();
    }
    // Only authorised GETs reach the mute probe; any other request on this path passes every row
    // below and ends in the 404.
    if (p == "/receiver/mute" && req.method == "GET" && authorized(rcv, req)) return muteProbe(rcv, req, w);
    if (p == "/pair") return pair(rcv, req, w);
    if (p == "/availability") return availabilityProbe(rcv, req, w);
    if (p == "/status") return statusProbe(rcv, req, w);
    if (p == "/description.xml" && req.method == "GET") return xmlReply(w, description(rcv));
    if (auto typ = serviceType(keyOf(p, ".xml")); !typ.empty() && req.method == "GET") return xmlReply(w, scpd(typ));
    if (auto typ = serviceType(keyOf(p, "/control")); !typ.empty()) return soapControl(rcv, typ, req, w);
    errorReply(w, 404, "404 page not found");
}

}  // namespace calvenor
