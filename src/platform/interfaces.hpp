#pragma once
// The PC's network interfaces and their addresses.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace calvenor::platform {

struct InterfaceAddress {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool loopback = false;
    bool multicast = false;
    std::vector<std::uint8_t> address;  // 4 bytes (IPv4) or 16 bytes (IPv6)
    int prefixLength = -1;              // -1 when the entry carries no mask
};

// One entry per address, in the order the OS lists them.
Result<std::vector<InterfaceAddress>> listInterfaceAddresses();

// One network interface with its state and IPv4 addresses.
struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    bool up = false;         // carries traffic now (administratively up with a carrier)
    bool loopback = false;
    bool multicast = false;
    std::vector<std::array<std::uint8_t, 4>> ipv4;  // may be empty
};

// One entry per interface, in the order the OS lists them.
Result<std::vector<NetworkInterface>> listInterfaces();

}  // namespace calvenor::platform
