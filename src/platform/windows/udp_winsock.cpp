// IPv4 UDP multicast listeners and connected UDP sockets over Winsock (Windows).
//
// A listener waits in WSAPoll() on its socket and on a wake socket. Windows does
// not promise that shutdown() wakes another thread waiting in WSAPoll(), and
// under Wine 8 it does not (measured); closesocket() under a waiting thread is
// no way out either, since the SOCKET value may be handed to the next socket.
// So close() makes the wake socket readable for good instead, the way the TCP
// streams do it.
#include "platform/windows/winsock_common.hpp"  // first: <winsock2.h> before <windows.h>

#include <ws2tcpip.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "base/address.hpp"
#include "platform/udp.hpp"

namespace calvenor::platform {
namespace {

using winsock::toError;
using winsock::WakeSocket;

UniqueSocket openUdpSocket() { return winsock::openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

sockaddr_in toSockaddr(const Udp4Endpoint& ep) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr, ep.address.data(), 4);
    addr.sin_port = htons(ep.port);
    return addr;
}

Udp4Endpoint fromSockaddr(const sockaddr_in& addr) {
    Udp4Endpoint ep;
    std::memcpy(ep.address.data(), &addr.sin_addr, 4);
    ep.port = ntohs(addr.sin_port);
    return ep;
}

class WinsockMulticastSocket final : public MulticastSocket {
public:
    WinsockMulticastSocket(UniqueSocket s, WakeSocket wake, std::string step)
        : s_(std::move(s)), wake_(std::move(wake)), step_(std::move(step)) {}

    Result<Datagram> receive(std::span<std::uint8_t> buf) override {
        const int size = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
        for (;;) {
            if (closed_.load()) {
                return closed();
            }
            WSAPOLLFD fds[2] = {{s_.get(), POLLRDNORM, 0}, {wake_.get(), POLLRDNORM, 0}};
            if (::WSAPoll(fds, 2, -1) == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) {
                return toError(step_, ::WSAGetLastError());
            }
            if (closed_.load()) {
                return closed();
            }
            sockaddr_in from{};
            int len = sizeof from;
            const int n = ::recvfrom(s_.get(), reinterpret_cast<char*>(buf.data()), size, 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                return Datagram{static_cast<std::size_t>(n), fromSockaddr(from)};
            }
            const int native = ::WSAGetLastError();
            // Windows fails a datagram longer than the buffer after filling the
            // buffer; Linux just cuts it. Taken as cut, so that one oversized
            // datagram from anyone on the network does not end the listener.
            if (native == WSAEMSGSIZE) {
                return Datagram{static_cast<std::size_t>(size), fromSockaddr(from)};
            }
            // WSAECONNRESET on UDP reports an ICMP error for an earlier send;
            // this socket never sends, and the next datagram is unaffected.
            if (native != WSAEWOULDBLOCK && native != WSAEINTR && native != WSAECONNRESET) {
                return toError(step_, native);
            }
        }
    }

    void close() override {
        if (closed_.exchange(true)) {
            return;
        }
        wake_.signal();
    }

private:
    std::unexpected<Error> closed() const { return fail(Code::Closed, step_, "socket closed"); }

    UniqueSocket s_;
    WakeSocket wake_;
    std::string step_;
    std::atomic<bool> closed_{false};
};

class WinsockConnectedUdpSocket final : public ConnectedUdpSocket {
public:
    WinsockConnectedUdpSocket(UniqueSocket s, std::array<std::uint8_t, 4> local, std::string step)
        : s_(std::move(s)), local_(local), step_(std::move(step)) {}

    std::array<std::uint8_t, 4> localAddress() const override { return local_; }

    Status send(std::span<const std::uint8_t> data) override {
        const int len = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        if (::send(s_.get(), reinterpret_cast<const char*>(data.data()), len, 0) == SOCKET_ERROR) {
            return toError(step_, ::WSAGetLastError());
        }
        return {};
    }

private:
    UniqueSocket s_;
    std::array<std::uint8_t, 4> local_;
    std::string step_;
};

}  // namespace

Result<std::unique_ptr<MulticastSocket>> joinMulticast4(const NetworkInterface& itf, Udp4Endpoint group) {
    const std::string step = "listen for multicast on " + itf.name + " port " + std::to_string(group.port);
    if (auto started = winsock::start(); !started) {
        return std::unexpected(std::move(started.error()));
    }
    // Joined by the interface's address: ip_mreq takes an address, and Wine
    // passes it on to Linux as one, so the index form (0.0.0.n) would not work
    // there.
    if (itf.ipv4.empty()) {
        return fail(Code::Network, step, "the interface has no IPv4 address");
    }
    UniqueSocket s = openUdpSocket();
    if (!s) {
        return toError(step, ::WSAGetLastError());
    }
    // One listener per interface shares the port; on Windows SO_REUSEADDR is
    // what lets several sockets (and the system's own SSDP service) bind it.
    const BOOL one = TRUE;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    const sockaddr_in any = toSockaddr(Udp4Endpoint{{0, 0, 0, 0}, group.port});
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    ip_mreq join{};
    std::memcpy(&join.imr_multiaddr, group.address.data(), 4);
    std::memcpy(&join.imr_interface, itf.ipv4.front().data(), 4);
    if (::setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&join), sizeof join) !=
        0) {
        return toError(step, ::WSAGetLastError());
    }
    u_long on = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &on) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    auto wake = WakeSocket::open(step);
    if (!wake) {
        return std::unexpected(std::move(wake.error()));
    }
    return std::make_unique<WinsockMulticastSocket>(std::move(s), std::move(*wake), "receive on " + itf.name);
}

Result<std::unique_ptr<ConnectedUdpSocket>> connectUdp4(Udp4Endpoint remote) {
    const std::string step = "send to " + formatHostPort(remote.address, remote.port);
    if (auto started = winsock::start(); !started) {
        return std::unexpected(std::move(started.error()));
    }
    UniqueSocket s = openUdpSocket();
    if (!s) {
        return toError(step, ::WSAGetLastError());
    }
    const sockaddr_in peer = toSockaddr(remote);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    sockaddr_in local{};
    int len = sizeof local;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    return std::make_unique<WinsockConnectedUdpSocket>(std::move(s), fromSockaddr(local).address, step);
}

}  // namespace calvenor::platform
