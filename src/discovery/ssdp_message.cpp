/*
 * Recognises SSDP M-SEARCH datagrams and builds the unicast reply. ssdpReplyType lower-cases up to
 * the first 8192 bytes and requires an "m-search" start plus "ssdp:discover". It then takes the
 * target from ssdpSearchTarget and maps it to one of three reply types. ssdpReply writes the
 * response, whose LOCATION points at the description on port 49152 of the given address.
 */
#include "discovery/ssdp_message.hpp"

#include <span>

#include "base/text.hpp"
#include "receiver/ip.hpp"

namespace calvenor {
namespace {

constexpr std::string_view kRootDevice = "upnp:rootdevice";
constexpr std::string_view kMediaRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr std::string_view kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

}  // namespace

std::string ssdpSearchTarget(std::string_view datagram) {
    std::string_view found;
    std::size_t start = 0;
    // The `<=` also reads a final line that has no newline, and an empty datagram yields one empty
    // line.
    while (start <= datagram.size()) {
        std::size_t end = datagram.find('\n', start);
        if (end == std::string_view::npos) end = datagram.size();
        std::string_view line = datagram.substr(start, end - start);
        // The loop does not stop at a match, so a later "st:" line replaces an earlier one.
        if (line.size() >= 3 && equalsIgnoringCase(line.substr(0, 3), "st:")) {
            found = trim(line.substr(3));
        }
        start = end + 1;
    }
    return lowered(found);
}

std::optional<std::string_view> ssdpReplyType(std::string_view datagram) {
    datagram = datagram.substr(0, std::min(datagram.size(), kSsdpDatagramLimit));
    const std::string text = lowered(datagram);
    // Matching on the lower-cased text accepts the method in any letter case; "ssdp:discover" may
    // appear anywhere, not only in the MAN header.
    if (!text.starts_with("m-search") || text.find("ssdp:discover") == std::string::npos) {
        return std::nullopt;
    }
    const std::string target = ssdpSearchTarget(text);
    if (target == kRootDevice) return kRootDevice;
    // The target is already lower-case, so the mixed-case constant is lowered for the comparison,
    // while the reply keeps its original spelling: "ST:
    // URN:schemas-upnp-org:service:avtransport:1" is answered with kAvTransport as written.
    if (target == lowered(kAvTransport)) return kAvTransport;
    // A search for "ssdp:all" is answered with the MediaRenderer device type.
    if (target == "ssdp:all" || target == lowered(kMediaRenderer)) return kMediaRenderer;
    return std::nullopt;
}

std::string ssdpReply(std::string_view localIp, std::string_view type, std::string_view id) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nLOCATION: http://";
    out += localIp;
    out += ":49152/description.xml\r\nSERVER: Windows UPnP/1.0 CALVENOR/1.0\r\nST: ";
    out += type;
    out += "\r\nUSN: uuid:";
    out += id;
    // USN takes the form "uuid:<id>::<type>", the same type that is sent in ST.
    out += "::";
    out += type;
    out += "\r\n\r\n";
    return out;
}

bool ssdpSearcherAllowed(const std::array<std::uint8_t, 4>& address) {
    auto ip = ipFromBytes(std::span<const std::uint8_t>(address));
    // An address that ipFromBytes cannot read is refused.
    return ip && isPrivateLinkLocalOrLoopback(*ip);
}

std::string dottedIPv4(const std::array<std::uint8_t, 4>& a) {
    return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' +
           std::to_string(a[3]);
}

}  // namespace calvenor
