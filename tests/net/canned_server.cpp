/*
 * Runs a scripted HTTP server for tests: it listens on a free IPv4 port, reads each request head
 * up to its blank line, records it, then hands the stream and head to the script to reply. One
 * thread accepts, and each connection runs on its own worker. A mutex guards the recorded heads,
 * the stopping flag and the live streams; stop() shuts those streams, closes the listener, then
 * joins every thread.
 */
#include "canned_server.hpp"

namespace calvenor::test {

using namespace std::chrono_literals;

CannedServer::CannedServer(Script script) : script_(std::move(script)) {
    auto listener = platform::listenTcp4(0);
    // If listening fails, listener_ stays empty, no thread starts and stop() returns at once.
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = listener_->port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

CannedServer::~CannedServer() { stop(); }

std::string CannedServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<std::string> CannedServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool CannedServer::send(platform::ByteStream& s, std::string_view bytes) {
    return s
        .writeAll({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                  std::chrono::steady_clock::now() + 5s)
        .has_value();
}

void CannedServer::awaitPeerClose(platform::ByteStream& s) {
    // Read data is discarded. A timeout or any other error returns without counting a close.
    std::uint8_t buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto n = s.readSome(buf, deadline);
        if (n && *n > 0) continue;
        // A clean close, or a reset by a client that closed with unread data.
        if ((n && *n == 0) || (!n && n.error().code == Code::Closed && !stopping())) ++peerCloses_;
        return;
    }
}

bool CannedServer::stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

void CannedServer::stop() {
    if (!listener_) return;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        for (auto* s : live_) s->shutdown();
    }
    listener_->close();
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& t : workers_) t.join();
}

void CannedServer::acceptLoop() {
    for (;;) {
        auto conn = listener_->accept();
        if (!conn) return;
        // Counted before the stopping check, so a connection accepted during stop() is counted but
        // never served.
        ++connections_;
        std::lock_guard lock(mu_);
        if (stopping_) return;
        auto* raw = conn->get();
        live_.insert(raw);
        // The lambda owns the stream through the shared_ptr. live_ keeps only the raw pointer,
        // erased under the lock before the stream is destroyed.
        workers_.emplace_back([this, c = std::shared_ptr<platform::ByteStream>(std::move(*conn))] {
            serve(*c);
            std::lock_guard l(mu_);
            live_.erase(c.get());
        });
    }
}

void CannedServer::serve(platform::ByteStream& s) {
    std::string head;
    std::uint8_t buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Bytes after the blank line that arrive in the same read stay in head and are recorded with
    // it. A close, error or the 5-second deadline ends the connection without calling the script.
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = s.readSome(buf, deadline);
        if (!n || *n == 0) return;
        head.append(reinterpret_cast<const char*>(buf), *n);
    }
    {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
    }
    script_(s, head);
}

std::string responseHead(int status, const std::vector<std::string>& headers) {
    // The reason phrase is always X, and headers come without CRLF. For example, responseHead(204,
    // {"A: b"}) gives "HTTP/1.1 204 X\r\nA: b\r\n\r\n".
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "\r\n";
}

}  // namespace calvenor::test
