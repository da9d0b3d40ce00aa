#pragma once
// A small HTTP server on 127.0.0.1 for the stream client's tests, built on the
// platform listener: it reads each request head, records it, and runs the test's
// script on the connection (answer, answer in pieces, hold the line, hang up).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace calvenor::test {

class CannedServer {
public:
    // Runs on the connection's own thread once the request head is in.
    using Script = std::function<void(platform::ByteStream&, const std::string& requestHead)>;

    explicit CannedServer(Script script);
    ~CannedServer();
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    bool ok() const { return listener_ != nullptr; }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view target = "/master/a/live") const;

    std::size_t connections() const { return connections_.load(); }
    std::vector<std::string> requests() const;
    // How many scripts saw the client close the connection (see awaitPeerClose).
    std::size_t peerCloses() const { return peerCloses_.load(); }

    // For scripts: sends everything, false on failure.
    static bool send(platform::ByteStream& s, std::string_view bytes);
    // For scripts: reads until the client closes or stop() cuts the line; counts
    // the client's close.
    void awaitPeerClose(platform::ByteStream& s);

    // Closes the listener, cuts every connection and waits for the scripts.
    void stop();

private:
    void acceptLoop();
    void serve(platform::ByteStream& s);
    bool stopping() const;

    Script script_;
    std::unique_ptr<platform::Listener> listener_;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::set<platform::ByteStream*> live_;
    bool stopping_ = false;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> peerCloses_{0};
};

// "HTTP/1.1 <status> X" with the given header lines (each without CRLF), then the blank line.
std::string responseHead(int status, const std::vector<std::string>& headers);

}  // namespace calvenor::test
