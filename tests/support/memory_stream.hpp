/*
 * Connects two ByteStream ends through one shared MemoryPipe, so a test can play the client while
 * the server uses the other end. memoryPair returns the client end first, then the server end.
 * Each end reads one deque and appends to the other, all under the pipe's single mutex. Every
 * change notifies the one condition variable, which wakes readers and waitForBlockedReader alike.
 * A half-close makes the peer's reads return zero once drained, while shutdown fails both ends.
 */
#pragma once
// An in-memory, connected pair of byte streams, for driving the HTTP server without
// sockets. Each direction is a queue guarded by one lock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/net.hpp"

namespace calvenor::test {

class MemoryStream;

struct MemoryPipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::uint8_t> toServer, toClient;
    bool serverClosed = false, clientClosed = false, shut = false;
    int blockedReaders = 0;  // reads waiting for bytes right now

    // True once a read is blocked waiting for bytes (false if none is within `limit`).
    bool waitForBlockedReader(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mu);
        // readSome raises blockedReaders and notifies before it waits, which wakes this; tests use
        // it to know the server is parked on a read before they act.
        return cv.wait_for(lock, limit, [this] { return blockedReaders > 0; });
    }
};

class MemoryStream final : public platform::ByteStream {
public:
    MemoryStream(std::shared_ptr<MemoryPipe> pipe, bool server) : pipe_(std::move(pipe)), server_(server) {}
    ~MemoryStream() override { close(); }

    Result<std::size_t> readSome(std::span<std::uint8_t> buf, platform::Deadline deadline) override {
        std::unique_lock lock(pipe_->mu);
        auto& in = server_ ? pipe_->toServer : pipe_->toClient;
        bool& peerClosed = server_ ? pipe_->clientClosed : pipe_->serverClosed;
        auto ready = [&] { return !in.empty() || peerClosed || pipe_->shut; };
        if (!ready()) {
            ++pipe_->blockedReaders;
            // Notifies so that waitForBlockedReader sees the new count; the count drops again on
            // waking, whether by data, close or timeout.
            pipe_->cv.notify_all();
            const bool woke = pipe_->cv.wait_until(lock, deadline, ready);
            --pipe_->blockedReaders;
            if (!woke) return fail(Code::Timeout, "read", "timed out");
        }
        // Shutdown wins over queued bytes: once shut, reads fail even if data remains.
        if (pipe_->shut) return fail(Code::Closed, "read", "stream shut down");
        // Empty here means the peer closed, so 0 signals end of stream.
        if (in.empty()) return std::size_t{0};
        std::size_t n = std::min(buf.size(), in.size());
        for (std::size_t i = 0; i < n; ++i) {
            buf[i] = in.front();
            in.pop_front();
        }
        return n;
    }

    // Never blocks, because the deque grows without limit, so the deadline is unused.
    Status writeAll(std::span<const std::uint8_t> data, platform::Deadline) override {
        std::lock_guard lock(pipe_->mu);
        if (pipe_->shut) return fail(Code::Closed, "write", "stream shut down");
        auto& out = server_ ? pipe_->toClient : pipe_->toServer;
        out.insert(out.end(), data.begin(), data.end());
        pipe_->cv.notify_all();
        return {};
    }

    void shutdown() override {
        std::lock_guard lock(pipe_->mu);
        pipe_->shut = true;
        pipe_->cv.notify_all();
    }

    std::string remoteAddress() const override { return remote_; }
    void setRemote(std::string r) { remote_ = std::move(r); }

    // Half-close our sending side, as a client does after its last request.
    void close() {
        std::lock_guard lock(pipe_->mu);
        (server_ ? pipe_->serverClosed : pipe_->clientClosed) = true;
        pipe_->cv.notify_all();
    }

    // The status is dropped, so a send after shutdown is silently lost.
    void send(std::string_view s) {
        (void)writeAll({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, {});
    }

    // Everything until the server closes its side (or the deadline passes).
    std::string receiveAll(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::string out;
        std::uint8_t buf[4096];
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto n = readSome(buf, deadline);
            // Stops on zero or on any error, the timeout included, and returns whatever arrived so
            // far.
            if (!n || *n == 0) return out;
            out.append(reinterpret_cast<const char*>(buf), *n);
        }
    }

private:
    std::shared_ptr<MemoryPipe> pipe_;
    bool server_;
    std::string remote_ = "192.168.1.20:50000";
};

inline std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryPair() {
    auto pipe = std::make_shared<MemoryPipe>();
    return {std::make_unique<MemoryStream>(pipe, false), std::make_unique<MemoryStream>(pipe, true)};
}

}  // namespace calvenor::test
