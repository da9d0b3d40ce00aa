// A datagram arriving on the SSDP port, up to the reply text the responder sends.
#include <cstdlib>

#include "discovery/ssdp_message.hpp"

using namespace calvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The responder's receive buffer holds at most this much of a datagram.
    size = std::min(size, kSsdpDatagramLimit);
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    auto type = ssdpReplyType(datagram);
    if (!type) return 0;
    const std::string reply = ssdpReply("192.168.1.10", *type, "0123456789abcdef0123456789abcdef");
    // Nothing of the search may reach the reply but one of the fixed types.
    if (reply.find(*type) == std::string::npos || !reply.ends_with("\r\n\r\n")) std::abort();
    return 0;
}
