// Cancellation reaches a blocked read and a sleeping waiter, and never waits itself.
#include <gtest/gtest.h>

#include <atomic>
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
    auto pipe = std::make_shared<test::MemoryPipe>();
    auto server = std::make_unique<test::MemoryStream>(pipe, true);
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
    ASSERT_TRUE(pipe->waitForBlockedReader());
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
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_TRUE(token->waitUntil(std::chrono::steady_clock::now() + 10s));
        woke = true;
    });
    // Whether the waiter is already asleep or not yet, it must come back at the cancel
    // and not before: nothing else ends its wait within the 10 s.
    EXPECT_FALSE(woke.load());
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
