#pragma once
// Clients that misbehave on purpose, for the hostile-client tests. Each connects
// from a chosen loopback address (inside the test's own network namespace every
// 127.x.y.z is usable as a source) and reports when the server closes on it.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace calvenor::test {

using SteadyClock = std::chrono::steady_clock;

class Peer {
public:
    // A connection from `source` to 127.0.0.1:`port`; nullopt when it cannot be made.
    static std::optional<Peer> connect(const std::string& source, std::uint16_t port);

    Peer(Peer&& other) noexcept;
    Peer& operator=(Peer&& other) noexcept;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    // False once the server has closed (or reset) the connection.
    bool send(std::string_view bytes);
    // Sends FIN: the request is all there is. Receiving goes on.
    void shutdownSend();
    // Reads whatever arrives for up to `limit` and keeps it; true once the server has
    // closed. Reading as we wait keeps a refusal from turning the close into a reset.
    bool waitClosed(std::chrono::milliseconds limit);
    // Reads until one reply (head plus its Content-Length body) is complete, the
    // server closes, or `limit` passes; returns it and keeps the rest.
    std::string reply(std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool closed() const { return closed_; }
    // The moment the server was seen closing.
    SteadyClock::time_point closedAt() const { return closedAt_; }
    // Bytes received and not yet taken by reply().
    std::string& received() { return in_; }
    // One wait of at most `limit` and one read; false when nothing happened.
    bool receiveOnce(std::chrono::milliseconds limit);

private:
    explicit Peer(int fd) : fd_(fd) {}
    void markClosed();

    int fd_ = -1;
    std::string in_;
    bool closed_ = false;
    SteadyClock::time_point closedAt_{};
};

// A TLS client over a Peer, run through memory BIOs so that the test decides when
// each byte goes out: a whole handshake, or a ClientHello one byte at a time.
class TlsPeer {
public:
    explicit TlsPeer(Peer& peer);
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // The first flight (the ClientHello) as bytes, without sending it.
    std::string clientHello();
    // Sends what is pending and completes the handshake within `limit`.
    bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Plaintext as TLS records, without sending them.
    std::string seal(std::string_view plaintext);
    // Sends a request and reads one reply (the plaintext).
    std::string request(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Seals and sends; false once the server has closed.
    bool send(std::string_view plaintext) { return peer_.send(seal(plaintext)); }

private:
    std::string drainOut();
    bool feedIn(std::chrono::milliseconds limit);

    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };

    Peer& peer_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
};

// The status code of a reply ("HTTP/1.1 431 ..." gives 431), or 0.
int statusOf(std::string_view reply);

}  // namespace calvenor::test
