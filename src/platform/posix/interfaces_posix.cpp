// The PC's network interfaces and their addresses (Linux).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/interfaces.hpp"

namespace calvenor::platform {
namespace {

// The one place where errno becomes an Error; reasons worded as in the
// Windows adapter.
std::unexpected<Error> toError(std::string_view step, int native) {
    switch (native) {
    case ENOMEM:
    case ENOBUFS:
        return fail(Code::Network, step, "not enough memory");
    case EMFILE:
    case ENFILE:
        return fail(Code::Network, step, "too many open files");
    default:
        return fail(Code::Network, step, std::generic_category().message(native));
    }
}

// Leading one bits of a netmask; -1 when the entry carries none.
int prefixLength(const sockaddr* mask) {
    if (mask == nullptr) {
        return -1;
    }
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    } else {
        return -1;
    }
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits += std::countl_one(bytes[i]);
        if (bytes[i] != 0xff) {
            break;
        }
    }
    return bits;
}

// Up means "can carry traffic now": administratively up and with a carrier,
// which is what Windows reports as IfOperStatusUp. A cable pulled from an
// interface that is still IFF_UP does not count.
bool isUp(unsigned flags) {
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

}  // namespace

Result<std::vector<InterfaceAddress>> listInterfaceAddresses() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
        return toError("list network interfaces", errno);
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(head, &::freeifaddrs);

    std::vector<InterfaceAddress> out;
    for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr) {
            continue;
        }
        InterfaceAddress entry;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
            entry.address.resize(4);
            std::memcpy(entry.address.data(), &in, 4);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
            entry.address.resize(16);
            std::memcpy(entry.address.data(), &in6, 16);
        } else {
            continue;  // AF_PACKET: the link layer, one per interface
        }
        entry.name = ifa->ifa_name;
        entry.index = ::if_nametoindex(ifa->ifa_name);
        entry.up = isUp(ifa->ifa_flags);
        entry.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        entry.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
        entry.prefixLength = prefixLength(ifa->ifa_netmask);
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::vector<NetworkInterface>> listInterfaces() {
    // if_nameindex() gives every interface with its index in the kernel's
    // order; getifaddrs() adds the flags (its link-layer entry carries them even
    // for an interface without an address) and the IPv4 addresses.
    const std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> names(::if_nameindex(), &::if_freenameindex);
    if (!names) {
        return toError("list network interfaces", errno);
    }
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
        return toError("list network interfaces", errno);
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(head, &::freeifaddrs);

    std::vector<NetworkInterface> out;
    for (const struct if_nameindex* n = names.get(); n->if_index != 0 && n->if_name != nullptr; ++n) {
        NetworkInterface itf;
        itf.name = n->if_name;
        itf.index = n->if_index;
        bool seen = false;
        for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
            if (ifa->ifa_name == nullptr || std::string_view(ifa->ifa_name) != itf.name) {
                continue;
            }
            seen = true;
            itf.up = isUp(ifa->ifa_flags);
            itf.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
            itf.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
            if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
                std::array<std::uint8_t, 4> a{};
                std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
                itf.ipv4.push_back(a);
            }
        }
        // Gone between the two calls: leave it to the next listing.
        if (seen) {
            out.push_back(std::move(itf));
        }
    }
    return out;
}

}  // namespace calvenor::platform
