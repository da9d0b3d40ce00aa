#pragma once
// The far end of a connection for socket tests: a plain blocking TCP client on
// 127.0.0.1, written against the OS directly so that it does not share code
// (or faults) with the adapter under test. Every receive gives up after a few
// seconds, so a broken adapter fails a test instead of hanging it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calvenor::test {

class TestClient {
public:
    // nullopt if the connection fails.
    static std::optional<TestClient> connect(std::uint16_t port);

    TestClient(TestClient&& other) noexcept;
    TestClient& operator=(TestClient&& other) noexcept;
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    ~TestClient();

    bool sendAll(std::string_view bytes);
    // Up to `max` bytes; "" at end of stream; nullopt on error or when nothing
    // arrives for a few seconds.
    std::optional<std::string> receiveSome(std::size_t max = 64 * 1024);
    // Exactly `n` bytes, or what came before end of stream, error or stall.
    std::string receiveExactly(std::size_t n);
    // Sends FIN; the socket can still receive.
    void shutdownSend();
    void close();
    std::uint16_t localPort() const;

private:
    explicit TestClient(std::intptr_t s) : s_(s) {}

    std::intptr_t s_;  // int on Linux, SOCKET on Windows; -1 when closed
};

}  // namespace calvenor::test
