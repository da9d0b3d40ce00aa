#pragma once
// IP address parsing and the private-network test shared by the endpoints that
// trust peers on the local network.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace calvenor {

struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 kept in its IPv4-mapped IPv6 form
    bool isV4() const;
};

// 4 bytes (IPv4) or 16 bytes (IPv6, IPv4-mapped included); nothing for other sizes.
std::optional<IpAddress> ipFromBytes(std::span<const std::uint8_t> bytes);

// Dotted-decimal IPv4 (no leading zeros) or RFC 4291 IPv6 text; no zones.
std::optional<IpAddress> parseIp(std::string_view text);

// "host:port" or "[host]:port" split into host; nothing when malformed.
std::optional<std::string_view> splitHost(std::string_view hostPort);

// An IPv4 address (or its mapped form) in 10/8, 172.16/12 or 192.168/16.
bool isPrivateIPv4(const IpAddress& ip);

// Private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local unicast (169.254/16,
// fe80::/10) or loopback (127/8, ::1). IPv4-mapped IPv6 counts as its IPv4 address.
bool isPrivateLinkLocalOrLoopback(const IpAddress& ip);

}  // namespace calvenor
