// Cancellation reaches a blocked read and a sleeping waiter, and never waits itself.
#include <gtest/gtest.h>

#include <thread>

#include "base/cancel_token.hpp"
#include "receiver/receiver.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_stream.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, StopLockedWakesAReadBlockedOnTheAttemptsStream) {
    test::FakeClock clock;
    Receiver rcv(clock);
    auto token = CancelToken::make();
    auto [client, server] = test::memoryPair();
    auto id = token->onCancel([s = server.get()] { s->shutdown(); });
    {
        std::lock_guard lock(rcv.mu);
        rcv.cancel = token->canceller();
    }
    Result<std::size_t> got = std::size_t{1};
    std::thread reader([&] {
        std::uint8_t buf[16];
        got = server->readSome(buf, std::chrono::steady_clock::now() + 10s);
    });
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(rcv.mu);
        rcv.stopLocked(kStopped);
        EXPECT_FALSE(rcv.cancel);
    }
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::Closed);
    EXPECT_TRUE(token->cancelled());
    token->forget(id);
}

TEST(CancelToken, LateRegistrationRunsAtOnceAndWaitersWake) {
    auto token = CancelToken::make();
    std::thread waiter([&] { EXPECT_TRUE(token->waitUntil(std::chrono::steady_clock::now() + 10s)); });
    std::this_thread::sleep_for(20ms);
    token->cancel();
    token->cancel();  // a second cancel is harmless
    waiter.join();
    bool ran = false;
    token->onCancel([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(CancelToken::make()->waitUntil(std::chrono::steady_clock::now() + 10ms));
}

}  // namespace
}  // namespace calvenor
