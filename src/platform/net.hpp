#pragma once
// Byte streams and TCP listeners. Deadlines are real (monotonic) time: they bound
// what a slow peer can hold, and are not part of the receiver's logical clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/cancel_token.hpp"
#include "base/error.hpp"

namespace calvenor::platform {

using Deadline = std::chrono::steady_clock::time_point;

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at least one byte, or returns 0 when the peer has closed its side.
    // Code::Timeout when the deadline passes first.
    virtual Result<std::size_t> readSome(std::span<std::uint8_t> buf, Deadline deadline) = 0;
    virtual Status writeAll(std::span<const std::uint8_t> data, Deadline deadline) = 0;
    // Safe from any thread: wakes a blocked read or write, which then fails with Code::Closed.
    virtual void shutdown() = 0;
    // "a.b.c.d:port", or "[v6]:port" for IPv6 peers.
    virtual std::string remoteAddress() const = 0;
};

class Listener {
public:
    virtual ~Listener() = default;
    // Blocks until a peer connects; Code::Closed once close() was called.
    virtual Result<std::unique_ptr<ByteStream>> accept() = 0;
    // Safe from any thread: wakes a blocked accept.
    virtual void close() = 0;
    virtual std::uint16_t port() const = 0;
};

// TCP over IPv4 on all local addresses. Port 0 picks a free port (tests).
Result<std::unique_ptr<Listener>> listenTcp4(std::uint16_t port);

// An outgoing TCP connection to `host` (an IPv4 literal, an IPv6 literal without
// brackets, or a name) on `port`, trying each address the host resolves to until one
// answers. Fails with Code::Timeout once `deadline` passes and with Code::Cancelled as
// soon as `cancel` is signalled, also while the handshake is in flight. Looking a name
// up is neither bounded by the deadline nor cancellable; literals involve no lookup.
Result<std::unique_ptr<ByteStream>> connectTcp(const std::string& host, std::uint16_t port, Deadline deadline,
                                               CancelToken& cancel);

}  // namespace calvenor::platform
