// TCP byte streams, listeners and outgoing connections over Winsock (Windows).
//
// Each connection is used by blocking calls from its own thread. The sockets are
// non-blocking underneath: every call waits in WSAPoll() for the time left until
// its deadline, then reads or writes what is ready, so a deadline bounds the call
// no matter what the peer does.
//
// Windows: unlike Linux, shutdown() on a socket is not a promise to wake another
// thread waiting in WSAPoll() on it, and for a listening socket it does nothing
// (under Wine 8 neither a blocked read nor a blocked accept wakes; measured).
// closesocket() under a waiting thread is no way out either: Windows may hand
// the same SOCKET value to the next socket opened. So every stream and listener
// also polls a wake socket (winsock::WakeSocket) that shutdown()/close() make
// readable for good, which ends the current wait and every later one, as a
// shut-down socket does on Linux. The price is one loopback UDP socket each.
// An outgoing connect waits on a wake socket of its own, which the cancel token's
// wake-up signals.
#include "platform/windows/winsock_common.hpp"  // first: <winsock2.h> before <windows.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/address.hpp"
#include "platform/common/socket_common.hpp"
#include "platform/net.hpp"

namespace calvenor::platform {
namespace {

using detail::SocketFailure;

using winsock::openSocket;
using winsock::toError;
using winsock::WakeSocket;

bool setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

using detail::msLeft;

// "a.b.c.d:port" or "[v6]:port" of an IPv4 or IPv6 socket address.
std::string formatAddress(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
        return formatHostPort({reinterpret_cast<const std::uint8_t*>(&a6.sin6_addr), 16}, ntohs(a6.sin6_port));
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    return formatHostPort({reinterpret_cast<const std::uint8_t*>(&a4.sin_addr), 4}, ntohs(a4.sin_port));
}

// Errors of a connection that arrived and died in the backlog; the listener is
// fine and the next connection may be, too.
bool isTransientAcceptError(int native) {
    return native == WSAEWOULDBLOCK || native == WSAEINTR || native == WSAECONNRESET ||
           native == WSAECONNABORTED;
}

bool wouldBlock(int native) {
    return native == WSAEWOULDBLOCK || native == WSAEINTR;
}

class WinsockStream final : public ByteStream {
public:
    WinsockStream(UniqueSocket s, WakeSocket wake, std::string remote)
        : s_(std::move(s)), wake_(std::move(wake)), remote_(std::move(remote)) {}

    Result<std::size_t> readSome(std::span<std::uint8_t> buf, Deadline deadline) override {
        const int len = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
        for (;;) {
            if (auto ready = waitFor(POLLRDNORM, deadline, "read from"); !ready) {
                return std::unexpected(std::move(ready.error()));
            }
            const int n = ::recv(s_.get(), reinterpret_cast<char*>(buf.data()), len, 0);
            const int native = ::WSAGetLastError();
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
            if (auto ready = waitFor(POLLWRNORM, deadline, "write to"); !ready) {
                return ready;
            }
            // Windows raises no SIGPIPE, so there is no flag to ask for that.
            const int len = static_cast<int>(std::min<std::size_t>(data.size() - done, INT_MAX));
            const int n = ::send(s_.get(), reinterpret_cast<const char*>(data.data() + done), len, 0);
            const int native = ::WSAGetLastError();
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
        if (shut_.exchange(true)) {
            return;
        }
        // Sends FIN, as on Linux; the wake socket is what ends the local waits.
        ::shutdown(s_.get(), SD_BOTH);
        wake_.signal();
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
            WSAPOLLFD fds[2] = {{s_.get(), events, 0}, {wake_.get(), POLLRDNORM, 0}};
            const int n = ::WSAPoll(fds, 2, *ms);
            if (n > 0 && fds[1].revents == 0) {
                return {};
            }
            if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) {
                return toError(step(verb), ::WSAGetLastError());
            }
        }
    }

    UniqueSocket s_;
    WakeSocket wake_;
    std::string remote_;
    std::atomic<bool> shut_{false};
};

class WinsockListener final : public Listener {
public:
    WinsockListener(UniqueSocket s, WakeSocket wake, std::uint16_t port)
        : s_(std::move(s)), wake_(std::move(wake)), port_(port) {}

    Result<std::unique_ptr<ByteStream>> accept() override {
        const std::string step = "accept on port " + std::to_string(port_);
        for (;;) {
            if (closed_.load()) {
                return fail(Code::Closed, step, "listener closed");
            }
            WSAPOLLFD fds[2] = {{s_.get(), POLLRDNORM, 0}, {wake_.get(), POLLRDNORM, 0}};
            if (::WSAPoll(fds, 2, -1) == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) {
                return toError(step, ::WSAGetLastError());
            }
            if (closed_.load()) {
                return fail(Code::Closed, step, "listener closed");
            }
            sockaddr_storage peer{};
            int len = sizeof peer;
            UniqueSocket conn(::accept(s_.get(), reinterpret_cast<sockaddr*>(&peer), &len));
            if (!conn) {
                const int native = ::WSAGetLastError();
                if (isTransientAcceptError(native)) {
                    continue;
                }
                return toError(step, native);
            }
            // An accepted socket takes the listener's options, but make sure it
            // neither leaks into child processes nor blocks in recv/send.
            ::SetHandleInformation(reinterpret_cast<HANDLE>(conn.get()), HANDLE_FLAG_INHERIT, 0);
            if (!setNonBlocking(conn.get())) {
                return toError(step, ::WSAGetLastError());
            }
            // Requests and responses are small and answered at once; Nagle would
            // hold the last segment of each back for an ACK. Failing to set it
            // only costs latency, so the result is not checked.
            const BOOL one = TRUE;
            ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            auto wake = WakeSocket::open(step);
            if (!wake) {
                return std::unexpected(std::move(wake.error()));
            }
            return std::make_unique<WinsockStream>(std::move(conn), std::move(*wake), formatAddress(peer));
        }
    }

    void close() override {
        if (closed_.exchange(true)) {
            return;
        }
        // The socket itself stays open (and Windows keeps completing handshakes
        // into its backlog) until the destructor, so a thread still inside
        // accept() never sees the SOCKET value reused.
        wake_.signal();
    }

    std::uint16_t port() const override { return port_; }

private:
    UniqueSocket s_;
    WakeSocket wake_;
    std::uint16_t port_;
    std::atomic<bool> closed_{false};
};

struct FreeAddresses {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddressList = std::unique_ptr<addrinfo, FreeAddresses>;

// One non-blocking connect, waiting for the handshake, the deadline or the wake
// socket, whichever comes first. select() rather than WSAPoll(): WSAPoll() on
// Windows before 10 2004 never reports a connect that failed (curl and libuv both
// avoid it for that), and a refused connection would wait out the whole deadline.
Result<UniqueSocket> connectOne(const addrinfo& ai, Deadline deadline, SOCKET wake, std::string_view step) {
    UniqueSocket s = openSocket(ai.ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (!s) {
        return toError(step, ::WSAGetLastError());
    }
    if (!setNonBlocking(s.get())) {
        return toError(step, ::WSAGetLastError());
    }
    if (::connect(s.get(), ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) {
        return s;
    }
    if (const int native = ::WSAGetLastError(); native != WSAEWOULDBLOCK) {
        return toError(step, native);
    }
    for (;;) {
        const auto ms = msLeft(deadline);
        if (!ms) {
            return detail::timedOut(step);
        }
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(wake, &readable);
        FD_SET(s.get(), &writable);
        FD_SET(s.get(), &failed);
        timeval wait{*ms / 1000, (*ms % 1000) * 1000};
        const int n = ::select(0, &readable, &writable, &failed, &wait);
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) {
            return toError(step, ::WSAGetLastError());
        }
        if (n <= 0) {
            continue;
        }
        if (FD_ISSET(wake, &readable)) {
            return detail::cancelled(step);
        }
        int err = 0;
        int len = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
            return toError(step, ::WSAGetLastError());
        }
        if (err != 0) {
            return toError(step, err);
        }
        if (FD_ISSET(s.get(), &failed)) {
            return detail::socketError(step, SocketFailure::Other, "connection failed");
        }
        return s;
    }
}

}  // namespace

Result<std::unique_ptr<Listener>> listenTcp4(std::uint16_t port) {
    const std::string step = "listen on port " + std::to_string(port);
    if (auto started = winsock::start(); !started) {
        return std::unexpected(std::move(started.error()));
    }
    UniqueSocket s = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!s) {
        return toError(step, ::WSAGetLastError());
    }
    // Not SO_REUSEADDR: on Windows it lets another program bind the same port
    // and take our connections (libuv ran into this, libuv/libuv#1360).
    // SO_EXCLUSIVEADDRUSE refuses any second bind outright.
    const BOOL one = TRUE;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    if (!setNonBlocking(s.get())) {
        return toError(step, ::WSAGetLastError());
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int native = ::WSAGetLastError();
        // Windows says "access denied" when the port is held exclusively by
        // another socket or lies in a range reserved by Hyper-V/WinNAT; to the
        // user both mean the port is taken, as Linux would put it.
        if (native == WSAEACCES) {
            native = WSAEADDRINUSE;
        }
        return toError(step, native);
    }
    if (::listen(s.get(), 128) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    sockaddr_in bound{};
    int len = sizeof bound;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    auto wake = WakeSocket::open(step);
    if (!wake) {
        return std::unexpected(std::move(wake.error()));
    }
    return std::make_unique<WinsockListener>(std::move(s), std::move(*wake), ntohs(bound.sin_port));
}

Result<std::unique_ptr<ByteStream>> connectTcp(const std::string& host, std::uint16_t port, Deadline deadline,
                                               CancelToken& cancel) {
    const std::string shown = host.find(':') == std::string::npos ? host : '[' + host + ']';
    const std::string step = "connect to " + shown + ':' + std::to_string(port);
    if (cancel.cancelled()) {
        return detail::cancelled(step);
    }
    if (auto started = winsock::start(); !started) {
        return std::unexpected(std::move(started.error()));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
        return toError(step, rc);
    }
    AddressList addresses(list);
    // Shared with the wake-up: cancel() may still be running it on another thread
    // after forget() has returned here.
    auto opened = WakeSocket::open(step);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    auto wake = std::make_shared<WakeSocket>(std::move(*opened));
    const detail::CancelWakeup wakeup(cancel, [wake] { wake->signal(); });

    std::unexpected<Error> last = fail(Code::Network, step, "the host has no address");
    for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
        auto s = connectOne(*ai, deadline, wake->get(), step);
        if (s) {
            // The connect's wake socket may be signalled any moment now; the
            // stream gets one of its own.
            auto streamWake = WakeSocket::open(step);
            if (!streamWake) {
                return std::unexpected(std::move(streamWake.error()));
            }
            sockaddr_storage peer{};
            std::memcpy(&peer, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof peer));
            return std::make_unique<WinsockStream>(std::move(*s), std::move(*streamWake), formatAddress(peer));
        }
        if (s.error().code == Code::Cancelled || s.error().code == Code::Timeout) {
            return std::unexpected(std::move(s.error()));
        }
        last = std::unexpected(std::move(s.error()));
    }
    return last;
}

}  // namespace calvenor::platform
