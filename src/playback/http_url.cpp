/*
 * Splits an http URL into host, port, Host-header text and request target, refusing anything one
 * plain GET cannot carry. parseHttpUrl works left to right: scheme, control bytes, authority
 * versus path, host (bracketed IPv6 or name characters), port, then the target with disallowed
 * bytes percent-encoded. Every failure goes through invalid, so all share Code::Invalid and one
 * step text.
 */
#include "playback/http_url.hpp"

#include "base/text.hpp"
#include "receiver/ip.hpp"

namespace calvenor {
namespace {

std::unexpected<Error> invalid(std::string_view reason) {
    return fail(Code::Invalid, "build the stream request", reason);
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Bytes that may stand in a request target as they are (RFC 3986 unreserved,
// sub-delims, ":", "@", "/", "?" and "%" of an existing escape).
bool isTargetChar(unsigned char c) {
    // Bytes 0x80 and up are never left raw, so UTF-8 in a path goes out as escapes.
    if (c >= 0x80) return false;
    return isNameChar(static_cast<char>(c)) || std::string_view("!$&'()*+,;=:@/?%").find(static_cast<char>(c)) !=
                                                    std::string_view::npos;
}

}  // namespace

Result<HttpUrl> parseHttpUrl(std::string_view uri) {
    auto colon = uri.find("://");
    if (colon == std::string_view::npos || !equalsIgnoringCase(uri.substr(0, colon), "http")) {
        return invalid("only http:// URLs can be played");
    }
    std::string_view rest = uri.substr(colon + 3);
    for (char c : rest) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return invalid("the URL holds a control character");
    }
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view pathAndQuery = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    // Only the target needs the fragment cut here; the authority already stops at '#'.
    pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
    if (authority.find('@') != std::string_view::npos) return invalid("user information in a URL is not supported");

    HttpUrl url;
    std::string_view hostText, portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return invalid("the IPv6 address is not closed with ']'");
        hostText = authority.substr(0, close + 1);
        url.host = std::string(authority.substr(1, close - 1));
        // A bracketed host without ':' is refused even if parseIp accepts it.
        if (url.host.find(':') == std::string::npos || !parseIp(url.host)) {
            return invalid("the host in brackets is not an IPv6 address");
        }
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid("the host is followed by something other than a port");
            portText = after.substr(1);
        }
    } else {
        const auto portColon = authority.find(':');
        hostText = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
        for (char c : hostText) {
            if (!isNameChar(c)) return invalid("the host is not a name or an address");
        }
        url.host = std::string(hostText);
    }
    if (url.host.empty()) return invalid("the URL names no host");
    if (!portText.empty()) {
        unsigned port = 0;
        for (char c : portText) {
            // The bound is checked before each multiply, so the value stays small: "655360" is
            // refused at its last digit, while "99999" finishes and is refused just below.
            if (c < '0' || c > '9' || port > 65535) return invalid("the port is not a number");
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return invalid("the port is out of range");
        url.port = static_cast<std::uint16_t>(port);
    }
    // The port keeps its text as written: "host:080" gives port 80 but Host "host:080", and
    // "host:" gives port 80 and Host "host".
    url.authority = std::string(hostText);
    if (!portText.empty()) {
        url.authority += ':';
        url.authority += portText;
    }

    // "?a=1" becomes "/?a=1", and no path at all becomes "/".
    if (pathAndQuery.empty() || pathAndQuery.front() != '/') url.target.push_back('/');
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    for (char c : pathAndQuery) {
        const auto b = static_cast<unsigned char>(c);
        if (isTargetChar(b)) {
            url.target += c;
        } else {
            // A space (0x20) becomes %20.
            url.target += '%';
            url.target += kHex[b >> 4];
            url.target += kHex[b & 0xF];
        }
    }
    return url;
}

}  // namespace calvenor
