/*
 * Serves SOAP control requests: soapControl checks the method, answers GetProtocolInfo without
 * pairing, then requires a paired token and a complete, bounded body. Under rcv.mu it checks the
 * token again, refuses a caller while another holds the session, renews the owner's lease and lets
 * dispatchLocked change receiver state and return an Outcome. The reply is written only after mu
 * is released, and rcv.update() runs only after a successful action. parseDecimal reads the volume
 * argument.
 */
#include "server/soap.hpp"

#include "receiver/identity.hpp"
#include "server/allowed_url.hpp"
#include "server/replies.hpp"
#include "server/routes.hpp"
#include "server/upnp_documents.hpp"
#include "server/xml_escape.hpp"
#include "server/xml_field.hpp"

namespace calvenor {
namespace {

// White space as the action header may carry it around the name.
bool isTrimmable(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The action named by SOAPACTION: trimmed, unquoted, and without "<typ>#".
std::string_view actionName(std::string_view v, std::string_view typ) {
    while (!v.empty() && isTrimmable(v.front())) v.remove_prefix(1);
    while (!v.empty() && isTrimmable(v.back())) v.remove_suffix(1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // The prefix is dropped only when `typ` and a '#' both come before more text:
    // "urn:schemas-upnp-org:service:AVTransport:1#Play" gives "Play", while a header naming
    // another service type stays whole and matches no action.
    if (v.size() > typ.size() && v.starts_with(typ) && v[typ.size()] == '#') v.remove_prefix(typ.size() + 1);
    return v;
}

// What an action leaves to send once mu is released: a SOAP body, or an error.
struct Outcome {
    // Filled in while mu is held and read after it is released, so the reply body is a string
    // owned here.
    enum class Kind { Reply, Error, Busy } kind = Kind::Reply;
    int status = 200;
    std::string_view message;
    std::string body;

    static Outcome reply(std::string body) { return {Kind::Reply, 200, {}, std::move(body)}; }
    static Outcome error(int status, std::string_view message) { return {Kind::Error, status, message, {}}; }
    static Outcome busyReply() { return {Kind::Busy, 423, {}, {}}; }
};

// Runs with rcv.mu held. `owner` is read before any claim, so SetAVTransportURI is the only action
// that can take the session; Play, Pause and Stop need the caller to hold it already, while the
// Get actions and SetVolume need only the checks soapControl made.
Outcome dispatchLocked(Receiver& rcv, std::string_view act, const std::string& who, const Request& req) {
    const bool owner = rcv.ownerHash == who;
    if (act == "SetAVTransportURI") {
        std::string u = field(req.body, "CurrentURI");
        // The URL is checked before claimLocked, so a refused URL never takes the session.
        if (!allowedURL(u, req.remoteAddr)) return Outcome::error(400, "Invalid local PCM URL");
        if (!rcv.claimLocked(who)) return Outcome::busyReply();
        // Only setting a URI while none is set bumps mediaCycle, which beforeAudio compares with
        // mediaCycleSeen to restore and reset local media once per tablet session.
        if (rcv.uri.empty()) ++rcv.mediaCycle;
        // Sending the same URI again keeps the running attempt, epoch and event numbers.
        if (rcv.uri != u) {
            // A new stream is a new session: the old attempt ends, and the old epoch
            // and event numbers stop counting. A Play must follow.
            rcv.stopLocked(kStopped);
            rcv.audio = smartAudio{};
            rcv.audio.epoch = randomHex(32);
        }
        rcv.uri = std::move(u);
        return Outcome::reply({});
    }
    if (act == "Play") {
        if (!owner) return Outcome::error(409, "No session");
        if (rcv.uri.empty()) return Outcome::error(400, "No stream");
        rcv.audio.requested = true;
        rcv.reconcileLocked();
        return Outcome::reply({});
    }
    if (act == "Pause") {
        if (!owner) return Outcome::error(409, "No session");
        rcv.audio.requested = false;
        rcv.reconcileLocked();
        return Outcome::reply({});
    }
    if (act == "Stop") {
        if (!owner) return Outcome::error(409, "No session");
        rcv.stopLocked(kStopped);
        rcv.releaseLocked();
        return Outcome::reply({});
    }
    if (act == "GetTransportInfo") {
        return Outcome::reply("<CurrentTransportState>" + rcv.state +
                              "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
                              "<CurrentSpeed>1</CurrentSpeed>");
    }
    if (act == "GetMediaInfo") {
        return Outcome::reply("<CurrentURI>" + esc(rcv.uri) + "</CurrentURI><NrTracks>1</NrTracks>");
    }
    if (act == "GetPositionInfo") {
        return Outcome::reply("<Track>1</Track><TrackURI>" + esc(rcv.uri) + "</TrackURI><RelTime>00:00:00</RelTime>");
    }
    if (act == "GetVolume") {
        return Outcome::reply("<CurrentVolume>" + std::to_string(rcv.cfg.Volume) + "</CurrentVolume>");
    }
    if (act == "SetVolume") {
        auto v = parseDecimal(field(req.body, "DesiredVolume"));
        // The range is 0 to 100 inclusive; "+50" parses as 50, while " 50" or "abc" give nothing
        // and are refused.
        if (!v || *v < 0 || *v > 100) return Outcome::error(400, "Invalid volume");
        rcv.cfg.Volume = *v;  // kept in memory; the next save writes it
        return Outcome::reply({});
    }
    return Outcome::error(400, "Unknown action");
}

}  // namespace

std::optional<std::int64_t> parseDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr std::uint64_t kLimit = 9223372036854775808ULL;  // |INT64_MIN|
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > kLimit) return std::nullopt;
    }
    if (!negative && v == kLimit) return std::nullopt;
    // 0 - v is unsigned, so it wraps modulo 2^64 and the conversion gives -v;
    // "-9223372036854775808" makes v equal kLimit, the one magnitude allowed only with a minus,
    // and converts to INT64_MIN.
    return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

void soapControl(Receiver& rcv, std::string_view typ, const Request& req, Response& w) {
    if (req.method != "POST") return errorReply(w, 405, "Method");
    std::string_view act = actionName(req.header("SOAPACTION"), typ);
    // Discovery tools ask this before pairing, over the plain port: it reveals only
    // the formats the receiver plays.
    if (typ == kConnectionManager && act == "GetProtocolInfo") {
        return response(w, typ, act, "<Source></Source><Sink>" + esc(kSinkProtocols) + "</Sink>");
    }
    if (!authorized(rcv, req)) return errorReply(w, 401, "Pair first");
    // The body is checked only after authorization, so an unpaired caller gets 401 whatever it
    // sent.
    if (!req.bodyComplete || req.body.size() > kSoapBodyLimit) return errorReply(w, 400, "Bad request");

    Outcome out;
    {
        std::lock_guard lock(rcv.mu);
        std::string who = tokenHash(req);
        // The PIN may have changed since `authorized` looked: the token must still count.
        auto it = rcv.cfg.Tokens.find(who);
        if (it == rcv.cfg.Tokens.end() || !it->second) {
            out = Outcome::error(401, "Pair first");
        } else if (rcv.busyLocked(who)) {
            out = Outcome::busyReply();
        } else {
            // The owner's lease is renewed before dispatch, so every call the owner makes, reads
            // included, keeps the session for another kOwnerLease.
            if (rcv.ownerHash == who) rcv.ownerUntil = rcv.clock.now() + kOwnerLease;
            out = dispatchLocked(rcv, act, who, req);
        }
    }
    switch (out.kind) {
        case Outcome::Kind::Busy: return busy(w);
        case Outcome::Kind::Error: return errorReply(w, out.status, out.message);
        case Outcome::Kind::Reply:
            // Errors and busy replies skip update(); it runs after the lock scope ends, once per
            // successful action.
            rcv.update();
            return response(w, typ, act, out.body);
    }
}

}  // namespace calvenor
