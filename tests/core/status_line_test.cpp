// The status line and the address line the user reads.
#include <gtest/gtest.h>

#include "receiver/status_line.hpp"
#include "support/fake_clock.hpp"

namespace calvenor {
namespace {

// The prefix defaults to 24; -1 stands for an entry without a mask.
platform::InterfaceAddress entry(std::vector<std::uint8_t> addr, int prefix = 24) {
    platform::InterfaceAddress a;
    a.address = std::move(addr);
    a.prefixLength = prefix;
    return a;
}

TEST(AddressLine, KeepsOnlyPrivateIPv4InListingOrder) {
    const std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 9, 8, 7};
    const std::vector<std::uint8_t> v6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        std::vector<platform::InterfaceAddress> list;
        std::string want;
    } cases[] = {
        {{entry({127, 0, 0, 1}, 8), entry({169, 254, 1, 2}, 16)}, "No private IPv4"},
        {{entry({192, 168, 1, 5}), entry({10, 0, 0, 2}, 8)}, "192.168.1.5 / 10.0.0.2"},
        {{entry({172, 31, 0, 1}), entry({172, 32, 0, 1})}, "172.31.0.1"},
        {{entry(v6, 64), entry(mapped, 8)}, "10.9.8.7"},
        {{entry({192, 168, 1, 5}, -1)}, "No private IPv4"},  // an entry without a mask
        {{}, "No private IPv4"},
    };
    for (const auto& c : cases) EXPECT_EQ(privateIPv4Text(c.list), c.want);
}

// An error outranks the rest. With no uri the waiting text shows; with a uri and audio requested,
// WAITING FOR STREAM shows; a lastError then replaces both.
TEST(StatusLine, ErrorThenConnectionThenTheStatusWord) {
    test::FakeClock clock;
    Receiver rcv(clock);
    EXPECT_EQ(statusLine(rcv), "Waiting for tablet connection");
    {
        // Receiver fields are written under rcv.mu, the same lock statusLine's readers are
        // expected to share.
        std::lock_guard lock(rcv.mu);
        rcv.uri = "http://192.168.1.20/pcm";
        rcv.audio.requested = true;
    }
    EXPECT_EQ(statusLine(rcv), "WAITING FOR STREAM");
    {
        std::lock_guard lock(rcv.mu);
        rcv.lastError = "Audio write: 5";
    }
    EXPECT_EQ(statusLine(rcv), "Audio error - retry connection");
}

}  // namespace
}  // namespace calvenor
