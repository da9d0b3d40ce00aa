/*
 * Blocking IPv4 TCP client to the loopback address, written straight against sockets, with the
 * Windows and POSIX differences kept in the small helpers of the unnamed namespace. connect
 * creates the socket, sets a receive timeout and connects. The TestClient owns the handle in s_,
 * which holds -1 once closed or moved from, and close or the destructor releases it. The receive
 * timeout turns a silent peer into a failed receive.
 */
#include "test_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <utility>

namespace calvenor::test {
namespace {

// POSIX keeps only whole seconds of this: 5000 ms becomes a timeval of 5 s and 0 µs.
constexpr int kReceiveTimeoutMs = 5000;

#ifdef _WIN32
using Native = SOCKET;
Native native(std::intptr_t s) { return static_cast<SOCKET>(s); }
void closeNative(std::intptr_t s) { ::closesocket(native(s)); }
// send and recv take an int length on Windows, so longer buffers are capped at INT_MAX and
// sendAll's loop sends the rest.
int lengthOf(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }
// WSAStartup runs once per process under call_once; every later call returns the cached result.
bool startNetworking() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data{};
        ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}
void setReceiveTimeout(Native s) {
    const DWORD ms = kReceiveTimeoutMs;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
constexpr int kShutdownSend = SD_SEND;
#else
using Native = int;
Native native(std::intptr_t s) { return static_cast<int>(s); }
void closeNative(std::intptr_t s) { ::close(native(s)); }
std::size_t lengthOf(std::size_t n) { return n; }
bool startNetworking() { return true; }
void setReceiveTimeout(Native s) {
    const timeval tv{kReceiveTimeoutMs / 1000, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
constexpr int kShutdownSend = SHUT_WR;
#endif

}  // namespace

std::optional<TestClient> TestClient::connect(std::uint16_t port) {
    if (!startNetworking()) {
        return std::nullopt;
    }
    const Native s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Wrapped before the checks so every early return below closes the socket through the
    // destructor; a failed socket() shows as -1 in s_ on both systems.
    TestClient client(static_cast<std::intptr_t>(s));
    if (client.s_ == -1) {
        return std::nullopt;
    }
    setReceiveTimeout(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::nullopt;
    }
    return client;
}

TestClient::TestClient(TestClient&& other) noexcept : s_(std::exchange(other.s_, -1)) {}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
    if (this != &other) {
        // The socket held so far is closed before taking over the other one, which is left at -1
        // so its destructor does nothing.
        close();
        s_ = std::exchange(other.s_, -1);
    }
    return *this;
}

TestClient::~TestClient() { close(); }

bool TestClient::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(native(s_), bytes.data(), lengthOf(bytes.size()), 0);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> TestClient::receiveSome(std::size_t max) {
    std::string buf(max, '\0');
    // n is 0 at end of stream and negative on error or when the receive timeout expires.
    const auto n = ::recv(native(s_), buf.data(), lengthOf(max), 0);
    if (n < 0) {
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string TestClient::receiveExactly(std::size_t n) {
    std::string out;
    while (out.size() < n) {
        const auto piece = receiveSome(n - out.size());
        if (!piece || piece->empty()) {
            break;
        }
        out += *piece;
    }
    return out;
}

void TestClient::shutdownSend() { ::shutdown(native(s_), kShutdownSend); }

void TestClient::close() {
    if (s_ != -1) {
        closeNative(std::exchange(s_, -1));
    }
}

std::uint16_t TestClient::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(native(s_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

}  // namespace calvenor::test
