#pragma once
// Text forms of socket addresses, shared by both socket adapters so that a peer
// reads the same on every OS: "a.b.c.d:port", "[v6]:port" (RFC 5952 shortest form).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace calvenor {

// 4 bytes as dotted decimal, 16 bytes as RFC 5952 text (lower case, the longest
// run of two or more zero groups as "::", IPv4-mapped with a dotted tail).
inline std::string formatIp(std::span<const std::uint8_t> ip) {
    auto dotted = [](std::span<const std::uint8_t> b) {
        return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
               std::to_string(b[3]);
    };
    if (ip.size() == 4) return dotted(ip);
    if (ip.size() != 16) return "?";
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                        groups[5] == 0xFFFF;
    if (mapped) return "::ffff:" + dotted(ip.subspan(12));
    std::size_t bestAt = 8, bestLen = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) bestAt = i, bestLen = j - i;
        i = j;
    }
    if (bestLen < 2) bestAt = 8;  // a single zero group is written out, not compressed
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestAt) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (groups[i] >> shift) & 0xF;
            if (digit == 0 && !started && shift > 0) continue;
            started = true;
            out += kHex[digit];
        }
    }
    return out;
}

// "a.b.c.d:port" or "[v6]:port": the form ByteStream::remoteAddress reports.
inline std::string formatHostPort(std::span<const std::uint8_t> ip, std::uint16_t port) {
    std::string host = formatIp(ip);
    if (ip.size() == 16) host = '[' + host + ']';
    return host + ':' + std::to_string(port);
}

// The host part of a "host:port" or "[v6]:port" text (brackets dropped): what
// admission counts connections by, so that a peer's many source ports are one peer.
inline std::string_view hostOf(std::string_view hostPort) {
    auto colon = hostPort.rfind(':');
    std::string_view host = colon == std::string_view::npos ? hostPort : hostPort.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace calvenor
