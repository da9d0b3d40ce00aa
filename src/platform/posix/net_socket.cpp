// TCP byte streams and listeners over BSD sockets (Linux).
//
// Each connection is used by blocking calls from its own thread. The sockets are
// non-blocking underneath: every call waits in poll() for the time left until its
// deadline, then reads or writes what is ready, so a deadline bounds the call no
// matter what the peer does. shutdown() and close() from another thread use the
// kernel's own wake-up: after shutdown(SHUT_RDWR) poll() reports the socket as
// hung up, for a connected and for a listening socket alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <system_error>

#include "platform/net.hpp"
#include "platform/posix/handles.hpp"

namespace calvenor::platform {
namespace {

// The one place where errno becomes an Error. Reasons are short lower-case
// phrases, worded the same in the Windows adapter.
std::unexpected<Error> toError(std::string_view step, int native) {
    switch (native) {
    case EADDRINUSE:
        return fail(Code::AddressInUse, step, "address already in use");
    case ECONNRESET:
    case ECONNABORTED:
        return fail(Code::Closed, step, "connection reset by peer");
    case EPIPE:
    case ESHUTDOWN:
        return fail(Code::Closed, step, "connection closed");
    case ETIMEDOUT:
        return fail(Code::Network, step, "connection timed out");
    case ECONNREFUSED:
        return fail(Code::Network, step, "connection refused");
    case ENETDOWN:
        return fail(Code::Network, step, "network is down");
    case ENETUNREACH:
        return fail(Code::Network, step, "network is unreachable");
    case EHOSTUNREACH:
        return fail(Code::Network, step, "host is unreachable");
    case EADDRNOTAVAIL:
        return fail(Code::Network, step, "address not available");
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

// Milliseconds left for poll(), rounded up so that a wait never ends just short
// of the deadline and spins; nullopt once the deadline has passed.
std::optional<int> msLeft(Deadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
        return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(left, INT_MAX));
}

std::string formatAddress(const sockaddr_in& addr) {
    const auto* b = reinterpret_cast<const unsigned char*>(&addr.sin_addr);
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]) + ':' + std::to_string(ntohs(addr.sin_port));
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
                return fail(Code::Timeout, step(verb), "timed out");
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
            sockaddr_in peer{};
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

}  // namespace calvenor::platform
