// IPv4 UDP multicast listeners and connected UDP sockets (Linux).
//
// A listener waits in poll() and close() from another thread uses the kernel's
// own wake-up: shutdown(SHUT_RDWR) on a UDP socket, connected or not, makes
// poll() report it as hung up (the call itself says ENOTCONN on an unconnected
// socket, but the wake-up happens all the same).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/address.hpp"
#include "platform/posix/handles.hpp"
#include "platform/udp.hpp"

namespace calvenor::platform {
namespace {

// The one place where errno becomes an Error; reasons worded as in the Windows
// adapter.
std::unexpected<Error> toError(std::string_view step, int native) {
    switch (native) {
    case EADDRINUSE:
        return fail(Code::AddressInUse, step, "address already in use");
    case ENODEV:
        return fail(Code::Network, step, "no such interface");
    case ENETDOWN:
        return fail(Code::Network, step, "network is down");
    case ENETUNREACH:
        return fail(Code::Network, step, "network is unreachable");
    case EHOSTUNREACH:
        return fail(Code::Network, step, "host is unreachable");
    case EADDRNOTAVAIL:
        return fail(Code::Network, step, "address not available");
    case ECONNREFUSED:
        return fail(Code::Network, step, "connection refused");
    case EACCES:
    case EPERM:
        return fail(Code::Network, step, "permission denied");
    case EMFILE:
    case ENFILE:
        return fail(Code::Network, step, "too many open files");
    case ENOBUFS:
    case ENOMEM:
        return fail(Code::Network, step, "not enough memory");
    default: {
        std::string reason = std::generic_category().message(native);
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
            reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        }
        return fail(Code::Network, step, reason);
    }
    }
}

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

bool setOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

class PosixMulticastSocket final : public MulticastSocket {
public:
    PosixMulticastSocket(UniqueFd fd, std::string step) : fd_(std::move(fd)), step_(std::move(step)) {}

    Result<Datagram> receive(std::span<std::uint8_t> buf) override {
        for (;;) {
            if (closed_.load()) {
                return closed();
            }
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
                return toError(step_, errno);
            }
            if (closed_.load()) {
                return closed();
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // A datagram longer than the buffer is cut to it, as Windows does
            // in its adapter: one oversized datagram is no reason to stop.
            const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                return Datagram{static_cast<std::size_t>(n), fromSockaddr(from)};
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return toError(step_, errno);
            }
        }
    }

    void close() override {
        if (closed_.exchange(true)) {
            return;
        }
        ::shutdown(fd_.get(), SHUT_RDWR);
    }

private:
    std::unexpected<Error> closed() const { return fail(Code::Closed, step_, "socket closed"); }

    UniqueFd fd_;
    std::string step_;
    std::atomic<bool> closed_{false};
};

class PosixConnectedUdpSocket final : public ConnectedUdpSocket {
public:
    PosixConnectedUdpSocket(UniqueFd fd, std::array<std::uint8_t, 4> local, std::string step)
        : fd_(std::move(fd)), local_(local), step_(std::move(step)) {}

    std::array<std::uint8_t, 4> localAddress() const override { return local_; }

    Status send(std::span<const std::uint8_t> data) override {
        if (::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) < 0) {
            return toError(step_, errno);
        }
        return {};
    }

private:
    UniqueFd fd_;
    std::array<std::uint8_t, 4> local_;
    std::string step_;
};

}  // namespace

Result<std::unique_ptr<MulticastSocket>> joinMulticast4(const NetworkInterface& itf, Udp4Endpoint group) {
    const std::string step = "listen for multicast on " + itf.name + " port " + std::to_string(group.port);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) {
        return toError(step, errno);
    }
    // One listener per interface shares the port. Not SO_REUSEPORT: that
    // spreads datagrams over the sockets instead of giving each its copy.
    if (!setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) {
        return toError(step, errno);
    }
    // By default Linux hands a socket the group's datagrams from every
    // interface that any socket joined, so each search would reach every
    // listener and be answered once per interface. Off, a socket only gets the
    // datagrams of its own membership.
    if (!setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0)) {
        return toError(step, errno);
    }
    const sockaddr_in any = toSockaddr(Udp4Endpoint{{0, 0, 0, 0}, group.port});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return toError(step, errno);
    }
    // By index, not by address: exact even when interfaces share an address
    // or have none yet.
    ip_mreqn join{};
    std::memcpy(&join.imr_multiaddr, group.address.data(), 4);
    join.imr_ifindex = static_cast<int>(itf.index);
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return toError(step, errno);
    }
    return std::make_unique<PosixMulticastSocket>(std::move(fd), "receive on " + itf.name);
}

Result<std::unique_ptr<ConnectedUdpSocket>> connectUdp4(Udp4Endpoint remote) {
    const std::string step = "send to " + formatHostPort(remote.address, remote.port);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) {
        return toError(step, errno);
    }
    const sockaddr_in peer = toSockaddr(remote);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        return toError(step, errno);
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return toError(step, errno);
    }
    return std::make_unique<PosixConnectedUdpSocket>(std::move(fd), fromSockaddr(local).address, step);
}

}  // namespace calvenor::platform
