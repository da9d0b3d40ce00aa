#pragma once
// The SSDP search test and the reply text. Pure functions of their inputs, so
// that they can be tested as tables and fed arbitrary datagrams.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calvenor {

inline constexpr std::array<std::uint8_t, 4> kSsdpGroup = {239, 255, 255, 250};
inline constexpr std::uint16_t kSsdpPort = 1900;
// Bytes of a datagram that are looked at; the rest of a longer one is not read.
inline constexpr std::size_t kSsdpDatagramLimit = 8192;

// The search target of a datagram: the value of its last line that starts with
// "st:" (any letter case), trimmed and lower-cased; empty without such a line.
std::string ssdpSearchTarget(std::string_view datagram);

// The type a datagram is answered with (used for ST and at the end of USN), or
// nothing when it is not an "m-search" carrying "ssdp:discover" for one of the
// four targets this receiver answers.
std::optional<std::string_view> ssdpReplyType(std::string_view datagram);

// The whole reply datagram.
std::string ssdpReply(std::string_view localIp, std::string_view type, std::string_view id);

// Whether a searcher may get a reply: private, link-local or loopback senders
// only. The listening socket takes unicast as well, and a reply to any address
// would let spoofed searches use the receiver to flood a third party.
bool ssdpSearcherAllowed(const std::array<std::uint8_t, 4>& address);

std::string dottedIPv4(const std::array<std::uint8_t, 4>& address);

}  // namespace calvenor
