// TCP byte streams, listeners and outgoing connections over BSD sockets (Linux).
//
// Each connection is used by blocking calls from its own thread. The sockets are
// non-blocking underneath: every call waits in poll() for the time left until its
// deadline, then reads or writes what is ready, so a deadline bounds the call no
// matter what the peer does. shutdown() and close() from another thread use the
// kernel's own wake-up: after shutdown(SHUT_RDWR) poll() reports the socket as
// hung up, for a connected and for a listening socket alike. An outgoing connect
// waits on an eventfd beside the socket, which the cancel token's wake-up writes.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/address.hpp"
#include "base/text.hpp"
#include "platform/common/free_with.hpp"
#include "platform/common/socket_common.hpp"
#include "platform/net.hpp"
#include "platform/posix/handles.hpp"

namespace calvenor::platform {
namespace {

using detail::SocketFailure;

// The one place where errno becomes an Error; the wording is shared with the
// Windows adapter.
std::unexpected<Error> toError(std::string_view step, int native) {
    switch (native) {
    case EADDRINUSE:
        return detail::socketError(step, SocketFailure::AddressInUse);
    case ECONNRESET:
    case ECONNABORTED:
        return detail::socketError(step, SocketFailure::Reset);
    case EPIPE:
    case ESHUTDOWN:
        return detail::socketError(step, SocketFailure::Closed);
    case ETIMEDOUT:
        return detail::socketError(step, SocketFailure::TimedOut);
    case ECONNREFUSED:
        return detail::socketError(step, SocketFailure::Refused);
    case ENETDOWN:
        return detail::socketError(step, SocketFailure::NetworkDown);
    case ENETUNREACH:
        return detail::socketError(step, SocketFailure::NetworkUnreachable);
    case EHOSTUNREACH:
        return detail::socketError(step, SocketFailure::HostUnreachable);
    case EADDRNOTAVAIL:
        return detail::socketError(step, SocketFailure::AddressNotAvailable);
    case EACCES:
    case EPERM:
        return detail::socketError(step, SocketFailure::PermissionDenied);
    case EMFILE:
    case ENFILE:
        return detail::socketError(step, SocketFailure::TooManyFiles);
    case ENOBUFS:
    case ENOMEM:
        return detail::socketError(step, SocketFailure::NoMemory);
    default: {
        std::string reason = std::generic_category().message(native);
        if (!reason.empty()) {
            reason[0] = asciiLower(reason[0]);
        }
        return detail::socketError(step, SocketFailure::Other, reason);
    }
    }
}

using detail::msLeft;

// "a.b.c.d:port" or "[v6]:port" of an IPv4 or IPv6 socket address.
std::string formatAddress(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
        return formatHostPort({a6.sin6_addr.s6_addr, 16}, ntohs(a6.sin6_port));
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    return formatHostPort({reinterpret_cast<const std::uint8_t*>(&a4.sin_addr), 4}, ntohs(a4.sin_port));
}

// Errors of a connection that arrived and died in the backlog, or of a signal;
// the listener is fine and the next connection may be, too.
bool isTransientAcceptError(int native) {
    switch (native) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return native == EWOULDBLOCK;
    }
}

bool wouldBlock(int native) {
    return native == EAGAIN || native == EWOULDBLOCK || native == EINTR;
}

class SocketStream final : public ByteStream {
public:
    SocketStream(UniqueFd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {}

    Result<std::size_t> readSome(std::span<std::uint8_t> buf, Deadline deadline) override {
        for (;;) {
            if (auto ready = waitFor(POLLIN, deadline, "read from"); !ready) {
                return std::unexpected(std::move(ready.error()));
            }
            const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
            const int native = errno;
            if (shut_.load()) {
                return closed("read from");
            }
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (!wouldBlock(native)) {
                return toError(step("read from"), native);
            }
        }
    }

    Status writeAll(std::span<const std::uint8_t> data, Deadline deadline) override {
        if (shut_.load()) {
            return closed("write to");
        }
        std::size_t done = 0;
        while (done < data.size()) {
            if (auto ready = waitFor(POLLOUT, deadline, "write to"); !ready) {
                return ready;
            }
            // MSG_NOSIGNAL: a peer that went away must give EPIPE here, not a
            // SIGPIPE that ends the whole receiver.
            const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            const int native = errno;
            if (shut_.load()) {
                return closed("write to");
            }
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
            } else if (!wouldBlock(native)) {
                return toError(step("write to"), native);
            }
        }
        return {};
    }

    void shutdown() override {
        shut_.store(true);
        // Wakes our own poll() (it reports POLLHUP from now on) and sends FIN.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }

    std::string remoteAddress() const override { return remote_; }

private:
    std::string step(const char* verb) const { return std::string(verb) + ' ' + remote_; }

    std::unexpected<Error> closed(const char* verb) const {
        return fail(Code::Closed, step(verb), "connection closed");
    }

    // Returns once the socket may be ready for `events` (the next recv or send
    // says whether it really is), or fails on shutdown or at the deadline.
    Status waitFor(short events, Deadline deadline, const char* verb) {
        for (;;) {
            if (shut_.load()) {
                return closed(verb);
            }
            const auto ms = msLeft(deadline);
            if (!ms) {
                return detail::timedOut(step(verb));
            }
            pollfd p{fd_.get(), events, 0};
            const int n = ::poll(&p, 1, *ms);
            if (n > 0) {
                return {};
            }
            if (n < 0 && errno != EINTR) {
                return toError(step(verb), errno);
            }
        }
    }

    UniqueFd fd_;
    std::string remote_;
    std::atomic<bool> shut_{false};
};

class SocketListener final : public Listener {
public:
    SocketListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

    Result<std::unique_ptr<ByteStream>> accept() override {
        const std::string step = "accept on port " + std::to_string(port_);
        for (;;) {
            if (closed_.load()) {
                return fail(Code::Closed, step, "listener closed");
            }
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
                return toError(step, errno);
            }
            if (closed_.load()) {
                return fail(Code::Closed, step, "listener closed");
            }
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            UniqueFd conn(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!conn) {
                if (isTransientAcceptError(errno)) {
                    continue;
                }
                return toError(step, errno);
            }
            // Requests and responses are small and answered at once; Nagle would
            // hold the last segment of each back for an ACK. Failing to set it
            // only costs latency, so the result is not checked.
            const int one = 1;
            ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::make_unique<SocketStream>(std::move(conn), formatAddress(peer));
        }
    }

    void close() override {
        closed_.store(true);
        // On Linux this also ends the listening state, so poll() in accept()
        // wakes with POLLHUP. The descriptor itself stays open until the
        // destructor, so a thread still inside accept() never sees it reused.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }

    std::uint16_t port() const override { return port_; }

private:
    UniqueFd fd_;
    std::uint16_t port_;
    std::atomic<bool> closed_{false};
};

using AddressList = std::unique_ptr<addrinfo, FreeWith<::freeaddrinfo>>;

// The addresses to try for host and port, in the resolver's order of preference.
Result<AddressList> resolve(const std::string& host, std::uint16_t port, std::string_view step) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc == EAI_SYSTEM) {
        return toError(step, errno);
    }
    if (rc != 0) {
        std::string reason = ::gai_strerror(rc);
        if (!reason.empty()) {
            reason[0] = asciiLower(reason[0]);
        }
        return fail(Code::Network, step, reason);
    }
    return AddressList(list);
}

// One non-blocking connect, waiting in poll() for the handshake, the deadline or
// the wake-up descriptor, whichever comes first. A socket in SYN_SENT has no
// shutdown() that reliably wakes poll(), hence the separate descriptor.
Result<UniqueFd> connectOne(const addrinfo& ai, Deadline deadline, int wake, std::string_view step) {
    UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd) {
        return toError(step, errno);
    }
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return toError(step, errno);
    }
    for (;;) {
        const auto ms = msLeft(deadline);
        if (!ms) {
            return detail::timedOut(step);
        }
        pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(p, 2, *ms);
        if (n < 0 && errno != EINTR) {
            return toError(step, errno);
        }
        if (n <= 0) {
            continue;
        }
        if (p[1].revents != 0) {
            return detail::cancelled(step);
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            return toError(step, errno);
        }
        if (err != 0) {
            return toError(step, err);
        }
        return fd;
    }
}

}  // namespace

Result<std::unique_ptr<Listener>> listenTcp4(std::uint16_t port) {
    const std::string step = "listen on port " + std::to_string(port);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return toError(step, errno);
    }
    // Lets a restarted receiver bind again while connections of the previous run
    // sit in TIME_WAIT. Linux still refuses a port another socket listens on.
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return toError(step, errno);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return toError(step, errno);
    }
    if (::listen(fd.get(), 128) != 0) {
        return toError(step, errno);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return toError(step, errno);
    }
    return std::make_unique<SocketListener>(std::move(fd), ntohs(bound.sin_port));
}

Result<std::unique_ptr<ByteStream>> connectTcp(const std::string& host, std::uint16_t port, Deadline deadline,
                                               CancelToken& cancel) {
    const std::string shown = host.find(':') == std::string::npos ? host : '[' + host + ']';
    const std::string step = "connect to " + shown + ':' + std::to_string(port);
    if (cancel.cancelled()) {
        return detail::cancelled(step);
    }
    auto addresses = resolve(host, port, step);
    if (!addresses) {
        return std::unexpected(std::move(addresses.error()));
    }
    // Shared with the wake-up: cancel() may still be running it on another thread
    // after forget() has returned here.
    auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*wake) {
        return toError(step, errno);
    }
    const detail::CancelWakeup wakeup(cancel, [wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake->get(), &one, sizeof one);
    });

    std::unexpected<Error> last = fail(Code::Network, step, "the host has no address");
    for (const addrinfo* ai = addresses->get(); ai != nullptr; ai = ai->ai_next) {
        auto fd = connectOne(*ai, deadline, wake->get(), step);
        if (fd) {
            sockaddr_storage peer{};
            std::memcpy(&peer, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof peer));
            return std::make_unique<SocketStream>(std::move(*fd), formatAddress(peer));
        }
        if (fd.error().code == Code::Cancelled || fd.error().code == Code::Timeout) {
            return std::unexpected(std::move(fd.error()));
        }
        last = std::unexpected(std::move(fd.error()));
    }
    return last;
}

}  // namespace calvenor::platform
