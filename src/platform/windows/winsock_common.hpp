#pragma once
// What the TCP and UDP Winsock adapters share: starting Winsock, opening
// non-inheritable sockets, the mapping of Winsock errors, and the wake socket
// that ends a WSAPoll() wait from another thread.
#include "platform/windows/handles.hpp"  // first: <winsock2.h> before <windows.h>

#include <string_view>

#include "base/error.hpp"

namespace calvenor::platform::winsock {

// The one place where a Winsock error becomes an Error; the wording is shared
// with the Linux adapters, and codes follow Linux where the two systems disagree.
std::unexpected<Error> toError(std::string_view step, int native);

// Winsock must be started once per process before the first socket. It is
// never cleaned up: sockets may live until the process ends.
Status start();

// Sockets are created non-inheritable: the media helper is started with
// inherited pipe handles, and a socket leaking into it would keep its port
// taken (or port 1900 joined) after the receiver exits.
UniqueSocket openSocket(int family, int type, int protocol);

// Windows does not promise that shutdown() wakes another thread waiting in
// WSAPoll(), and under Wine 8 it does not (measured); closesocket() under a
// waiting thread is no way out either, since the SOCKET value may be handed to
// the next socket. So a waiter also polls one of these.
//
// A UDP socket on 127.0.0.1 connected to itself. signal() sends it one datagram
// that nobody reads, so from then on it polls readable, for every waiter.
class WakeSocket {
public:
    static Result<WakeSocket> open(std::string_view step);

    SOCKET get() const { return s_.get(); }

    // Safe from any thread. A lost datagram cannot happen on loopback with an
    // empty queue, and a second signal only adds a datagram.
    void signal() const { ::send(s_.get(), "!", 1, 0); }

private:
    explicit WakeSocket(UniqueSocket s) : s_(std::move(s)) {}

    UniqueSocket s_;
};

}  // namespace calvenor::platform::winsock
