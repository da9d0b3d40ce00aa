#pragma once
// IPv4 UDP for discovery: a listener that joins a multicast group on one
// interface, and short-lived sockets connected to one peer for the answers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "platform/interfaces.hpp"

namespace calvenor::platform {

struct Udp4Endpoint {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;
};

struct Datagram {
    std::size_t size = 0;  // bytes placed in the buffer; a longer datagram is cut to the buffer
    Udp4Endpoint from;
};

// Bound to a port on all local addresses with address reuse (one such socket per
// interface shares the port) and member of one group on one interface.
class MulticastSocket {
public:
    virtual ~MulticastSocket() = default;
    // Blocks until a datagram arrives (multicast or unicast to the port);
    // Code::Closed once close() was called.
    virtual Result<Datagram> receive(std::span<std::uint8_t> buf) = 0;
    // Safe from any thread: wakes a blocked receive, which then fails with Code::Closed.
    virtual void close() = 0;
};

// A socket on an ephemeral port, connected to one peer.
class ConnectedUdpSocket {
public:
    virtual ~ConnectedUdpSocket() = default;
    // The local address the system picked to reach the peer.
    virtual std::array<std::uint8_t, 4> localAddress() const = 0;
    virtual Status send(std::span<const std::uint8_t> data) = 0;
};

// Fails with "has no IPv4 address" where the OS joins by address and the
// interface has none.
Result<std::unique_ptr<MulticastSocket>> joinMulticast4(const NetworkInterface& itf, Udp4Endpoint group);
Result<std::unique_ptr<ConnectedUdpSocket>> connectUdp4(Udp4Endpoint remote);

// What the discovery responder needs from the network, as one object so that
// tests can hand in a scripted network instead of the machine's own.
class UdpNetwork {
public:
    virtual ~UdpNetwork() = default;
    virtual Result<std::vector<NetworkInterface>> interfaces() = 0;
    virtual Result<std::unique_ptr<MulticastSocket>> join(const NetworkInterface& itf, Udp4Endpoint group) = 0;
    virtual Result<std::unique_ptr<ConnectedUdpSocket>> connect(Udp4Endpoint remote) = 0;
};

// The machine's own network, through this OS's adapter.
class SystemUdpNetwork final : public UdpNetwork {
public:
    Result<std::vector<NetworkInterface>> interfaces() override { return listInterfaces(); }
    Result<std::unique_ptr<MulticastSocket>> join(const NetworkInterface& itf, Udp4Endpoint group) override {
        return joinMulticast4(itf, group);
    }
    Result<std::unique_ptr<ConnectedUdpSocket>> connect(Udp4Endpoint remote) override { return connectUdp4(remote); }
};

}  // namespace calvenor::platform
