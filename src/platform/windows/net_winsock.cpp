// TCP byte streams and listeners over Winsock (Windows).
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
// also polls a wake socket (WakeSocket below) that shutdown()/close() make
// readable for good, which ends the current wait and every later one, as a
// shut-down socket does on Linux. The price is one loopback UDP socket each.
#include "platform/windows/handles.hpp"  // first: <winsock2.h> before <windows.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net.hpp"

namespace calvenor::platform {
namespace {

// The one place where a Winsock error becomes an Error. Reasons are worded as in
// the Linux adapter, and codes follow Linux where the two systems disagree.
std::unexpected<Error> toError(std::string_view step, int native) {
    switch (native) {
    case WSAEADDRINUSE:
        return fail(Code::AddressInUse, step, "address already in use");
    case WSAECONNRESET:
    case WSAENETRESET:
    // Windows reports some resets by the peer as an abort; Linux (and libuv,
    // which maps it the same way) calls them a reset.
    case WSAECONNABORTED:
        return fail(Code::Closed, step, "connection reset by peer");
    case WSAESHUTDOWN:
        return fail(Code::Closed, step, "connection closed");
    case WSAETIMEDOUT:
        return fail(Code::Network, step, "connection timed out");
    case WSAECONNREFUSED:
        return fail(Code::Network, step, "connection refused");
    case WSAENETDOWN:
        return fail(Code::Network, step, "network is down");
    case WSAENETUNREACH:
        return fail(Code::Network, step, "network is unreachable");
    case WSAEHOSTUNREACH:
        return fail(Code::Network, step, "host is unreachable");
    case WSAEADDRNOTAVAIL:
        return fail(Code::Network, step, "address not available");
    case WSAEACCES:
        return fail(Code::Network, step, "permission denied");
    case WSAEMFILE:
        return fail(Code::Network, step, "too many open files");
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return fail(Code::Network, step, "not enough memory");
    case WSASYSNOTREADY:
    case WSAVERNOTSUPPORTED:
    case WSANOTINITIALISED:
        return fail(Code::Network, step, "Winsock 2.2 is not available");
    default:
        return fail(Code::Network, step, "Winsock error " + std::to_string(native));
    }
}

// Winsock must be started once per process before the first socket. It is
// never cleaned up: sockets may live until the process ends.
Status startWinsock() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data{};
        result = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) {
        return toError("start Winsock", result);
    }
    return {};
}

// Sockets are created non-inheritable: the media helper is started with
// inherited pipe handles, and a listening socket leaking into it would keep
// the port taken after the receiver exits.
UniqueSocket openSocket(int type, int protocol) {
    return UniqueSocket(::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

bool setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Milliseconds left for WSAPoll(), rounded up so that a wait never ends just
// short of the deadline and spins; nullopt once the deadline has passed.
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

// Errors of a connection that arrived and died in the backlog; the listener is
// fine and the next connection may be, too.
bool isTransientAcceptError(int native) {
    return native == WSAEWOULDBLOCK || native == WSAEINTR || native == WSAECONNRESET ||
           native == WSAECONNABORTED;
}

bool wouldBlock(int native) {
    return native == WSAEWOULDBLOCK || native == WSAEINTR;
}

// A UDP socket on 127.0.0.1 connected to itself. signal() sends it one datagram
// that nobody reads, so from then on it polls readable, for every waiter.
class WakeSocket {
public:
    static Result<WakeSocket> open(std::string_view step) {
        UniqueSocket s = openSocket(SOCK_DGRAM, IPPROTO_UDP);
        if (!s) {
            return toError(step, ::WSAGetLastError());
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
            ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
            return toError(step, ::WSAGetLastError());
        }
        return WakeSocket(std::move(s));
    }

    SOCKET get() const { return s_.get(); }

    // Safe from any thread. A lost datagram cannot happen on loopback with an
    // empty queue, and a second signal only adds a datagram.
    void signal() const { ::send(s_.get(), "!", 1, 0); }

private:
    explicit WakeSocket(UniqueSocket s) : s_(std::move(s)) {}

    UniqueSocket s_;
};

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
                return fail(Code::Timeout, step(verb), "timed out");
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
            sockaddr_in peer{};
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

}  // namespace

Result<std::unique_ptr<Listener>> listenTcp4(std::uint16_t port) {
    const std::string step = "listen on port " + std::to_string(port);
    if (auto started = startWinsock(); !started) {
        return std::unexpected(std::move(started.error()));
    }
    UniqueSocket s = openSocket(SOCK_STREAM, IPPROTO_TCP);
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

}  // namespace calvenor::platform
