/*
 * Turns Winsock error codes into the shared socket failures, starts Winsock once per process, and
 * opens sockets: plain non-inheritable ones and the loopback wake socket. start() must have
 * succeeded before openSocket or WakeSocket::open is used. Socket failures go through toError with
 * WSAGetLastError, so they leave as one Error shape tagged with the caller's step.
 */
#include "platform/windows/winsock_common.hpp"

#include <mutex>
#include <string>

#include "platform/common/socket_common.hpp"

namespace calvenor::platform::winsock {

using detail::SocketFailure;

// Several codes share one failure; an unlisted code keeps its number in the message, so 12345
// reads "Winsock error 12345".
std::unexpected<Error> toError(std::string_view step, int native) {
    switch (native) {
    case WSAEADDRINUSE:
        return detail::socketError(step, SocketFailure::AddressInUse);
    case WSAECONNRESET:
    case WSAENETRESET:
    // Windows reports some resets by the peer as an abort; Linux (and libuv,
    // which maps it the same way) calls them a reset.
    case WSAECONNABORTED:
        return detail::socketError(step, SocketFailure::Reset);
    case WSAESHUTDOWN:
        return detail::socketError(step, SocketFailure::Closed);
    case WSAETIMEDOUT:
        return detail::socketError(step, SocketFailure::TimedOut);
    case WSAECONNREFUSED:
        return detail::socketError(step, SocketFailure::Refused);
    case WSAENETDOWN:
        return detail::socketError(step, SocketFailure::NetworkDown);
    case WSAENETUNREACH:
        return detail::socketError(step, SocketFailure::NetworkUnreachable);
    case WSAEHOSTUNREACH:
        return detail::socketError(step, SocketFailure::HostUnreachable);
    case WSAEADDRNOTAVAIL:
        return detail::socketError(step, SocketFailure::AddressNotAvailable);
    case WSAEACCES:
        return detail::socketError(step, SocketFailure::PermissionDenied);
    case WSAEMFILE:
        return detail::socketError(step, SocketFailure::TooManyFiles);
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return detail::socketError(step, SocketFailure::NoMemory);
    case WSASYSNOTREADY:
    case WSAVERNOTSUPPORTED:
    case WSANOTINITIALISED:
        // All three mean the version 2.2 start itself failed, so they share one message.
        return detail::socketError(step, SocketFailure::Other, "Winsock 2.2 is not available");
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        return detail::socketError(step, SocketFailure::Other, "host not found");
    default:
        return detail::socketError(step, SocketFailure::Other, "Winsock error " + std::to_string(native));
    }
}

Status start() {
    // WSAStartup runs once and its result is kept, so a failed start is reported to every later
    // caller without being retried.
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

UniqueSocket openSocket(int family, int type, int protocol) {
    // The flag makes the socket non-inheritable from the moment it exists, with no separate step
    // afterwards.
    return UniqueSocket(::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

Result<WakeSocket> WakeSocket::open(std::string_view step) {
    UniqueSocket s = openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!s) {
        return toError(step, ::WSAGetLastError());
    }
    // The zeroed port lets the system pick one; getsockname reads it back, so connect targets this
    // very socket.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // The || chain stops at the first call that fails, so WSAGetLastError still holds that call's
    // error.
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        return toError(step, ::WSAGetLastError());
    }
    return WakeSocket(std::move(s));
}

}  // namespace calvenor::platform::winsock
