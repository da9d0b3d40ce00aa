/*
 * Turns IPv4 and IPv6 text, or raw 4- and 16-byte addresses, into one 16-byte IpAddress, storing
 * IPv4 in its IPv4-mapped form so every later test reads a single layout. parseIp tries the strict
 * IPv4 reader first and tries the IPv6 reader only for text with a colon. The IPv6 reader reuses
 * the IPv4 one for a trailing dotted quad.
 */
#include "receiver/ip.hpp"

#include <vector>

#include "base/text.hpp"

namespace calvenor {
namespace {

// Ten zero bytes then ff ff: the prefix that marks an IPv4-mapped address in bytes 0 to 11.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (s.empty() || s.front() != '.') return std::nullopt;
            s.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned v = 0;
        // The digits < 4 bound stops after a fourth digit, so the check below refuses it before v
        // can grow: "1234" reads four digits and fails digits > 3.
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 4) {
            v = v * 10 + static_cast<unsigned>(s[digits] - '0');
            ++digits;
        }
        // Leading zeros are refused: some stacks read them as octal.
        if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && s[0] == '0')) return std::nullopt;
        out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
        s.remove_prefix(digits);
    }
    if (!s.empty()) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view s) {
    // Groups before the "::" go to head and groups after it go to tail, so the zeros of the gap
    // can be placed between them later.
    std::vector<std::uint16_t> head, tail;
    bool sawGap = false;
    std::optional<std::array<std::uint8_t, 4>> v4;
    if (s.size() >= 2 && s.substr(0, 2) == "::") {
        sawGap = true;
        s.remove_prefix(2);
    } else if (!s.empty() && s.front() == ':') {
        return std::nullopt;
    }
    while (!s.empty()) {
        auto& groups = sawGap ? tail : head;
        auto end = s.find(':');
        std::string_view tok = s.substr(0, end);
        // A dotted quad is accepted only as the final token. A dot in an earlier group fails below
        // as a bad hex digit.
        if (end == std::string_view::npos && tok.find('.') != std::string_view::npos) {
            v4 = parseV4(tok);
            if (!v4) return std::nullopt;
            s = {};
            break;
        }
        // An empty token means a third colon, as in ":::". More than four hex digits would
        // overflow a 16-bit group.
        if (tok.empty() || tok.size() > 4) return std::nullopt;
        unsigned v = 0;
        for (char c : tok) {
            int d = hexDigitValue(c);
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(d);
        }
        groups.push_back(static_cast<std::uint16_t>(v));
        if (end == std::string_view::npos) {
            s = {};
            break;
        }
        s.remove_prefix(end + 1);
        if (!s.empty() && s.front() == ':') {
            if (sawGap) return std::nullopt;  // a second "::"
            sawGap = true;
            s.remove_prefix(1);
        } else if (s.empty()) {
            return std::nullopt;  // trailing single colon
        }
    }
    std::size_t words = head.size() + tail.size() + (v4 ? 2 : 0);
    // A gap must stand for at least one zero group, so with "::" at most seven groups may be
    // written, and an embedded IPv4 counts as two. For example, "fe80::1" has head {fe80} and tail
    // {1}: two words, accepted.
    if (sawGap ? words > 7 : words != 8) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::size_t i = 0;
    for (auto w : head) {
        out[i++] = static_cast<std::uint8_t>(w >> 8);
        out[i++] = static_cast<std::uint8_t>(w);
    }
    std::size_t tailBytes = tail.size() * 2 + (v4 ? 4 : 0);
    i = 16 - tailBytes;
    for (auto w : tail) {
        out[i++] = static_cast<std::uint8_t>(w >> 8);
        out[i++] = static_cast<std::uint8_t>(w);
    }
    if (v4) {
        for (auto b : *v4) out[i++] = b;
    }
    return out;
}

}  // namespace

bool IpAddress::isV4() const {
    for (std::size_t i = 0; i < kV4MappedPrefix.size(); ++i) {
        if (bytes[i] != kV4MappedPrefix[i]) return false;
    }
    return true;
}

std::optional<IpAddress> ipFromBytes(std::span<const std::uint8_t> bytes) {
    IpAddress ip;
    if (bytes.size() == 4) {
        std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
        std::copy(bytes.begin(), bytes.end(), ip.bytes.begin() + 12);
        return ip;
    }
    if (bytes.size() != 16) return std::nullopt;
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    return ip;
}

std::optional<IpAddress> parseIp(std::string_view text) {
    if (auto v4 = parseV4(text)) return ipFromBytes(*v4);
    // Text with no colon is neither form, so host names such as "localhost" stop here.
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    if (auto v6 = parseV6(text)) return IpAddress{*v6};
    return std::nullopt;
}

// The returned view points into hostPort, which must outlive it. The port is checked only for
// bracket characters and may be empty: "[fe80::1]:8080" yields "fe80::1", "[::1]:" yields "::1",
// and ":80" yields an empty host.
std::optional<std::string_view> splitHost(std::string_view hostPort) {
    std::string_view host, port;
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') {
            return std::nullopt;
        }
        host = hostPort.substr(1, close - 1);
        port = hostPort.substr(close + 2);
    } else {
        auto colon = hostPort.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    }
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return host;
}

bool isPrivateIPv4(const IpAddress& ip) {
    std::uint8_t a = ip.bytes[12], c = ip.bytes[13];
    // (c & 0xF0) == 16 matches second octets 16 to 31: 172.31 gives 0x10 and passes, while 172.32
    // gives 0x20 and fails.
    return ip.isV4() && (a == 10 || (a == 172 && (c & 0xF0) == 16) || (a == 192 && c == 168));
}

bool isPrivateLinkLocalOrLoopback(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (ip.isV4()) return isPrivateIPv4(ip) || (b[12] == 169 && b[13] == 254) || b[12] == 127;
    // ::1 is fifteen zero bytes followed by 1. A mapped address never gets here, because the IPv4
    // branch has already returned.
    bool loopback = b[15] == 1;
    for (std::size_t i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
    // fc00::/7 ignores the low bit of the first byte, so fc and fd both match. fe80::/10 needs the
    // top two bits of the second byte to be 10.
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || loopback;
}

}  // namespace calvenor
