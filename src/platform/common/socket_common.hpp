#pragma once
// What the two socket adapters share: the wording of socket errors and the poll
// time-out arithmetic. No OS header here; each adapter maps its own native codes
// (errno, WSA*) onto SocketFailure in its one toError().
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/net.hpp"

namespace calvenor::platform::detail {

// The socket failures the receiver tells apart. Where Linux and Windows disagree
// the adapters follow Linux (a peer's abort is a reset, as libuv maps it too).
enum class SocketFailure {
    AddressInUse,
    Reset,
    Closed,
    TimedOut,
    Refused,
    NetworkDown,
    NetworkUnreachable,
    HostUnreachable,
    AddressNotAvailable,
    PermissionDenied,
    TooManyFiles,
    NoMemory,
    Other,  // the adapter supplies the OS's own reason
};

inline std::unexpected<Error> socketError(std::string_view step, SocketFailure failure,
                                          std::string_view otherReason = "socket error") {
    switch (failure) {
    case SocketFailure::AddressInUse:
        return fail(Code::AddressInUse, step, "address already in use");
    case SocketFailure::Reset:
        return fail(Code::Closed, step, "connection reset by peer");
    case SocketFailure::Closed:
        return fail(Code::Closed, step, "connection closed");
    case SocketFailure::TimedOut:
        return fail(Code::Network, step, "connection timed out");
    case SocketFailure::Refused:
        return fail(Code::Network, step, "connection refused");
    case SocketFailure::NetworkDown:
        return fail(Code::Network, step, "network is down");
    case SocketFailure::NetworkUnreachable:
        return fail(Code::Network, step, "network is unreachable");
    case SocketFailure::HostUnreachable:
        return fail(Code::Network, step, "host is unreachable");
    case SocketFailure::AddressNotAvailable:
        return fail(Code::Network, step, "address not available");
    case SocketFailure::PermissionDenied:
        return fail(Code::Network, step, "permission denied");
    case SocketFailure::TooManyFiles:
        return fail(Code::Network, step, "too many open files");
    case SocketFailure::NoMemory:
        return fail(Code::Network, step, "not enough memory");
    case SocketFailure::Other:
        break;
    }
    return fail(Code::Network, step, otherReason);
}

// Milliseconds left for poll()/WSAPoll()/select(), rounded up so that a wait never
// ends just short of the deadline and spins; nullopt once the deadline has passed.
// A far deadline (a body read has none) is clamped to what the call can take.
inline std::optional<int> msLeft(Deadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
        return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(left, INT_MAX));
}

inline std::unexpected<Error> timedOut(std::string_view step) { return fail(Code::Timeout, step, "timed out"); }

inline std::unexpected<Error> cancelled(std::string_view step) { return fail(Code::Cancelled, step, "cancelled"); }

// Runs `wake` when the token is cancelled, for as long as the blocking call it
// guards lasts: the wake-up is forgotten on every way out of that call.
class CancelWakeup {
public:
    CancelWakeup(CancelToken& token, std::function<void()> wake)
        : token_(token), id_(token.onCancel(std::move(wake))) {}
    ~CancelWakeup() { token_.forget(id_); }
    CancelWakeup(const CancelWakeup&) = delete;
    CancelWakeup& operator=(const CancelWakeup&) = delete;

private:
    CancelToken& token_;
    std::uint64_t id_;
};

}  // namespace calvenor::platform::detail
