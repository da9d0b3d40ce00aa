/*
 * Hostile test clients built on plain sockets. Peer owns one TCP socket bound to a chosen source
 * address and keeps what it reads in a buffer, noting when the server closes. Reading happens only
 * while a caller waits (receiveOnce, waitClosed, reply, or a TlsPeer's feedIn). TlsPeer runs an
 * OpenSSL client over two memory BIOs: records written into out_ are sent through the Peer, and
 * the Peer's buffered bytes are moved into in_. TlsPeer keeps a reference to its Peer, so the Peer
 * must outlive it.
 */
#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <utility>

namespace calvenor::test {

std::optional<Peer> Peer::connect(const std::string& source, std::uint16_t port) {
    Peer p(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // When socket() fails, fd_ is -1 and every later return skips nothing: the destructor closes
    // only a descriptor that is 0 or above.
    if (p.fd_ < 0) return std::nullopt;
    const int one = 1;
    ::setsockopt(p.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // trickled bytes go out one by one
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Binding before connect fixes the address the server sees as the client; sin_port stays 0, so
    // the kernel picks the local port. On any failure below, p is destroyed and its socket closed.
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return std::nullopt;
    if (::bind(p.fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::connect(p.fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    return p;
}

// Leaving other.fd_ at -1 keeps the moved-from peer's destructor from closing the socket this one
// now owns.
Peer::Peer(Peer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      in_(std::move(other.in_)),
      closed_(other.closed_),
      closedAt_(other.closedAt_) {}

Peer& Peer::operator=(Peer&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the other's is taken, so assignment does not
        // leak it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        in_ = std::move(other.in_);
        closed_ = other.closed_;
        closedAt_ = other.closedAt_;
    }
    return *this;
}

Peer::~Peer() {
    if (fd_ >= 0) ::close(fd_);
}

// Only the first close is recorded, so closedAt() keeps the moment the close was first seen.
void Peer::markClosed() {
    if (closed_) return;
    closed_ = true;
    closedAt_ = SteadyClock::now();
}

// send may write part of the buffer, so it loops until every byte is gone. EINTR is retried and
// any other error counts as a close. MSG_NOSIGNAL makes writing to a reset socket fail with an
// error instead of raising SIGPIPE, which would end the test process.
bool Peer::send(std::string_view bytes) {
    while (!bytes.empty() && !closed_) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            markClosed();
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return !closed_;
}

void Peer::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

// Does one poll and at most one recv. It returns false on timeout or a poll error, and true on
// data, on EINTR, or when recv returns 0 (orderly close) or fails (for example a reset). Both of
// those last two mark the peer closed.
bool Peer::receiveOnce(std::chrono::milliseconds limit) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return true;
        markClosed();
        return true;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool Peer::waitClosed(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (!closed_) {
        // The time left is worked out again on each pass, so several short reads together never
        // wait past the limit. With a limit of 0 the loop never polls, so it reports only a close
        // already seen.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        receiveOnce(left);
    }
    return closed_;
}

namespace {

// Length of the first complete reply in `in`, or 0.
std::size_t replyLength(const std::string& in) {
    // The head ends at the first blank line. Content-Length counts only when it appears before
    // that point. For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", end is 34 and the
    // length is 34+4+5 = 43, the whole string. The 16 skips "Content-Length: ".
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t body = 0;
    const auto at = in.find("Content-Length: ");
    if (at != std::string::npos && at < end) body = std::stoul(in.substr(at + 16));
    return in.size() >= end + 4 + body ? end + 4 + body : 0;
}

}  // namespace

std::string Peer::reply(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (replyLength(in_) == 0 && !closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        receiveOnce(left);
    }
    const std::size_t n = replyLength(in_);
    // With no complete reply (timeout or close), everything buffered is returned and in_ is left
    // empty; erase(0, 0) is then a no-op.
    std::string out = n ? in_.substr(0, n) : std::exchange(in_, {});
    in_.erase(0, n);
    return out;
}

TlsPeer::TlsPeer(Peer& peer) : peer_(peer), ctx_(SSL_CTX_new(TLS_client_method())) {
    // If creating the context or the SSL object fails, ssl_ stays null and clientHello and
    // handshake return empty and false.
    if (!ctx_) return;
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return;
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // With this setting, an empty input BIO reads as "retry" rather than end of stream, so OpenSSL
    // reports SSL_ERROR_WANT_READ and the caller can fetch more bytes from the socket.
    BIO_set_mem_eof_return(in_, -1);  // empty means "wait for the socket"
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_connect_state(ssl_.get());
}

std::string TlsPeer::drainOut() {
    std::string out;
    char buf[4096];
    int n = 0;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Waits until the Peer has buffered bytes, then moves all of them into the TLS input BIO and
// clears the Peer's buffer. Bytes taken this way never reach Peer::reply(). Returns false if
// nothing arrived before the deadline or the close.
bool TlsPeer::feedIn(std::chrono::milliseconds limit) {
    auto& in = peer_.received();
    const auto deadline = SteadyClock::now() + limit;
    while (in.empty() && !peer_.closed()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        peer_.receiveOnce(left);
    }
    if (in.empty()) return false;
    BIO_write(in_, in.data(), static_cast<int>(in.size()));
    in.clear();
    return true;
}

std::string TlsPeer::clientHello() {
    if (!ssl_) return {};
    // With no input, one handshake step writes the first flight and stops on WANT_READ. The bytes
    // are drained from out_, so a later handshake() will not send them again.
    SSL_do_handshake(ssl_.get());
    ERR_clear_error();
    return drainOut();
}

bool TlsPeer::handshake(std::chrono::milliseconds limit) {
    if (!ssl_) return false;
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        // Whatever each step wrote is sent before r is checked, because the step that completes
        // the handshake also produces the client's last flight.
        const int r = SSL_do_handshake(ssl_.get());
        if (!peer_.send(drainOut())) return false;
        if (r == 1) return true;
        if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0 || !feedIn(left)) break;
    }
    // Clearing the error queue keeps a failed handshake's errors from showing up in later OpenSSL
    // calls on this thread.
    ERR_clear_error();
    return false;
}

std::string TlsPeer::seal(std::string_view plaintext) {
    std::size_t written = 0;
    if (!plaintext.empty()) SSL_write_ex(ssl_.get(), plaintext.data(), plaintext.size(), &written);
    return drainOut();
}

// Plaintext is read until the head plus its Content-Length body is complete, by the same rule as
// replyLength. Otherwise more records are fed in until the deadline or a close, and what was read
// so far is returned.
std::string TlsPeer::request(std::string_view text, std::chrono::milliseconds limit) {
    if (!send(text)) return {};
    const auto deadline = SteadyClock::now() + limit;
    std::string out;
    char buf[16384];
    for (;;) {
        std::size_t n = 0;
        while (SSL_read_ex(ssl_.get(), buf, sizeof buf, &n) == 1) out.append(buf, n);
        const auto end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = out.find("Content-Length: ");
            const std::size_t body = at != std::string::npos && at < end ? std::stoul(out.substr(at + 16)) : 0;
            if (out.size() >= end + 4 + body) break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0 || !feedIn(left)) break;
    }
    ERR_clear_error();
    return out;
}

// The code is taken from the three characters after "HTTP/1.1 ". For "HTTP/1.1 431 ..." that is
// 4*100 + 3*10 + 1 = 431; a shorter reply or another prefix gives 0.
int statusOf(std::string_view reply) {
    if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
    return (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
}

}  // namespace calvenor::test
