#include "server/allowed_url.hpp"

#include "base/text.hpp"
#include "receiver/ip.hpp"

namespace calvenor {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view raw) {
    for (char c : raw) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
    }
    UrlParts u;
    // The fragment is cut first and the query next, so a "?" or "#" never belongs to
    // the authority or the path however they are placed.
    if (auto hash = raw.find('#'); hash != std::string_view::npos) {
        auto frag = percentDecode(raw.substr(hash + 1));
        if (!frag) return std::nullopt;
        u.fragment = std::move(*frag);
        raw = raw.substr(0, hash);
    }
    auto colon = raw.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(raw[0])) return std::nullopt;
    for (char c : raw.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        u.scheme += asciiLower(c);
    }
    std::string_view rest = raw.substr(colon + 1);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with("//")) return std::nullopt;  // no authority: not a fetchable URL
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // An "@" anywhere in the authority means user information, even an empty one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        u.hasUserInfo = true;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        u.bracketed = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            u.hasPort = true;
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        u.hasPort = true;
        port = authority.substr(c + 1);
    }
    for (char c : port) {
        if (!isDigit(c)) return std::nullopt;
    }
    u.host = host;
    u.port = port;
    auto decoded = percentDecode(path);
    if (!decoded) return std::nullopt;
    u.path = std::move(*decoded);
    return u;
}

bool allowedURL(std::string_view raw, std::string_view remote) {
    auto u = parseUrl(raw);
    if (!u) return false;
    if (u->scheme != "http") return false;
    if (u->hasUserInfo || !u->fragment.empty()) return false;
    if (!u->hasPort || u->port.empty()) return false;
    // "/master/live" qualifies: the two ends may share their slash.
    if (!u->path.starts_with("/master/") || !u->path.ends_with("/live")) return false;

    auto remoteHost = splitHost(remote);
    if (!remoteHost) return false;
    auto peer = parseIp(*remoteHost);
    // Host names are refused: what a name resolves to is decided elsewhere, later.
    // Brackets belong to IPv6 literals only.
    auto ip = parseIp(u->host);
    if (!peer || !ip || u->bracketed != (u->host.find(':') != std::string::npos)) return false;
    // Both are kept in 16 bytes with IPv4 in its mapped form, so "::ffff:a.b.c.d"
    // and "a.b.c.d" compare equal here.
    if (ip->bytes != peer->bytes) return false;
    return isPrivateLinkLocalOrLoopback(*ip);
}

}  // namespace calvenor
