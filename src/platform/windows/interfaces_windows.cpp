// The PC's network interfaces and their addresses (Windows).
#include "platform/windows/handles.hpp"  // first: <winsock2.h> before <windows.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/interfaces.hpp"
#include "platform/windows/utf16.hpp"

namespace calvenor::platform {
namespace {

// The one place where a Win32 error becomes an Error; reasons worded as in the
// Linux adapter.
std::unexpected<Error> toError(std::string_view step, ULONG native) {
    switch (native) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return fail(Code::Network, step, "not enough memory");
    default:
        return fail(Code::Network, step, "Windows error " + std::to_string(native));
    }
}

}  // namespace

Result<std::vector<InterfaceAddress>> listInterfaceAddresses() {
    const char* const step = "list network interfaces";
    // Anycast, multicast and DNS server lists are not needed; skipping them
    // keeps the answer small.
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // Microsoft suggests starting with 15 KB. The list can grow between the call
    // that reports the size and the next, hence a few attempts.
    std::vector<unsigned char> buffer(15 * 1024);
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            buffer.resize(size);
        }
    }
    if (rc == ERROR_NO_DATA) {
        return std::vector<InterfaceAddress>{};
    }
    if (rc != ERROR_SUCCESS) {
        return toError(step, rc);
    }

    std::vector<InterfaceAddress> out;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        // A name with a broken surrogate is shown as none rather than mangled.
        const std::string name =
            adapter->FriendlyName != nullptr ? toUtf8(adapter->FriendlyName).value_or(std::string()) : std::string();
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* sa = unicast->Address.lpSockaddr;
            if (sa == nullptr) {
                continue;
            }
            InterfaceAddress entry;
            if (sa->sa_family == AF_INET) {
                entry.address.resize(4);
                std::memcpy(entry.address.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                entry.index = adapter->IfIndex;
            } else if (sa->sa_family == AF_INET6) {
                entry.address.resize(16);
                std::memcpy(entry.address.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
                // IfIndex is 0 on an adapter without IPv4; the IPv6 index is the
                // one that multicast joins and scope ids need.
                entry.index = adapter->Ipv6IfIndex;
            } else {
                continue;
            }
            // Both indexes name the same interface since Vista, so when the one
            // for this family is missing the other stands in (Wine 8 reports
            // Ipv6IfIndex 0 on every adapter; measured).
            if (entry.index == 0) {
                entry.index = adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex;
            }
            entry.name = name;
            entry.up = adapter->OperStatus == IfOperStatusUp;
            entry.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            entry.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
            entry.prefixLength = unicast->OnLinkPrefixLength;
            out.push_back(std::move(entry));
        }
    }
    return out;
}

}  // namespace calvenor::platform
