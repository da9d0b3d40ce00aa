// Holding and giving back local media around tablet audio.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "receiver/receiver.hpp"
#include "smart/smart_loop.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_playback.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using test::waitFor;
using Commands = std::vector<std::string>;

class ArbitrationTest : public ::testing::Test {
protected:
    ArbitrationTest() : log(std::make_shared<test::FakeMedia::Log>()), rcv(clock) {
        rcv.file = dir.file("receiver.json");
        rcv.cfg.PIN = "1234";
        rcv.cfg.SmartAudio = true;
        rcv.seams.stream = streams.fn();
        rcv.seams.after = timers.fn();
        rcv.seams.platformMedia = test::FakeMedia::factory(log);
        rcv.setNotify([this] { ++notified; });
    }
    // A new tablet session with a stream set and playback requested.
    void session() {
        std::lock_guard lock(rcv.mu);
        ASSERT_TRUE(rcv.claimLocked(std::string(64, 'a')));
        rcv.uri = "http://192.168.1.20:8080/master/1/live";
        rcv.audio.requested = true;
        rcv.audio.lastSignal = clock.now();
        ++rcv.mediaCycle;
    }
    bool gate() {
        CancelToken ctx;
        std::uint64_t gen = 0;
        {
            std::lock_guard lock(rcv.mu);
            gen = rcv.generation;
        }
        return rcv.beforeAudio(ctx, gen);
    }
    Commands takeCommands() {
        std::lock_guard lock(log->mu);
        Commands out;
        out.swap(log->commands);
        return out;
    }

    test::TempDir dir;
    test::FakeClock clock;
    test::FakeStreams streams;
    test::FakeTimers timers;
    std::shared_ptr<test::FakeMedia::Log> log;
    std::atomic<int> notified{0};
    Receiver rcv;
};

TEST_F(ArbitrationTest, WithTheSwitchOffNothingIsSentAndPlaybackGoesOn) {
    rcv.cfg.SmartAudio = false;
    session();
    EXPECT_TRUE(gate());
    rcv.smartTick();
    EXPECT_EQ(takeCommands(), Commands{});
    EXPECT_EQ(log->made, 0);
}

TEST_F(ArbitrationTest, AStaleOrCancelledAttemptIsRefusedWithoutACommand) {
    session();
    CancelToken cancelled;
    cancelled.cancel();
    std::uint64_t gen = 0;
    {
        std::lock_guard lock(rcv.mu);
        gen = rcv.generation;
    }
    EXPECT_FALSE(rcv.beforeAudio(cancelled, gen));
    CancelToken live;
    EXPECT_FALSE(rcv.beforeAudio(live, gen + 1));
    EXPECT_EQ(takeCommands(), Commands{});
}

TEST_F(ArbitrationTest, ANewSessionRestoresAndResetsOnceThenOnlyHolds) {
    session();
    EXPECT_TRUE(gate());
    EXPECT_EQ(takeCommands(), (Commands{"RESTORE", "RESET", "HOLD"}));
    EXPECT_TRUE(gate());
    EXPECT_EQ(takeCommands(), (Commands{"HOLD"}));
    // The next tablet session starts afresh.
    rcv.stop();
    session();
    EXPECT_TRUE(gate());
    EXPECT_EQ(takeCommands(), (Commands{"RESTORE", "RESET", "HOLD"}));
}

TEST_F(ArbitrationTest, TheTickRestoresUnlessTabletAudioIsWanted) {
    struct Case {
        const char* name;
        std::function<void(Receiver&)> set;
        const char* command;
    };
    const Case cases[] = {
        {"no stream", [](Receiver& r) { r.releaseLocked(); }, "RESTORE"},
        {"call started", [](Receiver& r) { r.audio.phase = audioPhase::callStart; }, "RESTORE"},
        {"call ended", [](Receiver& r) { r.audio.phase = audioPhase::callEnd; }, "RESTORE"},
        {"recovering", [](Receiver& r) { r.audio.recovering = true; }, "RESTORE"},
        {"playing", [](Receiver&) {}, "CHECK"},
        {"paused by the owner", [](Receiver& r) { r.audio.requested = false; }, "CHECK"},
        {"paused by the transport wish", [](Receiver& r) { r.cfg.ManualPause = true; }, "CHECK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rcv.stop();
        session();
        gate();  // makes the controller
        takeCommands();
        {
            std::lock_guard lock(rcv.mu);
            c.set(rcv);
        }
        rcv.smartTick();
        EXPECT_EQ(takeCommands(), Commands{c.command});
    }
}

TEST_F(ArbitrationTest, LocalPlaybackIsShownAndRepaintedOnce) {
    session();
    gate();
    rcv.stop();
    log->answer = true;
    int before = notified;
    rcv.smartTick();
    EXPECT_EQ(notified, before + 1);
    rcv.smartTick();
    EXPECT_EQ(notified, before + 1);
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.actualLocked(), kLocalPlayback);
}

TEST_F(ArbitrationTest, SwitchingOffGivesBackAndDropsTheController) {
    session();
    gate();
    takeCommands();
    rcv.toggleSmart();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(log->mu);
        return log->closes == 1;
    }));
    EXPECT_EQ(takeCommands(), Commands{"RESTORE"});
    {
        std::lock_guard lock(rcv.mediaMu);
        EXPECT_EQ(rcv.media, nullptr);
        EXPECT_EQ(rcv.mediaCycleSeen, 0u);
    }
    EXPECT_TRUE(rcv.smartEnabled() == false);
    EXPECT_NE(test::readText(rcv.file).find("\"SmartAudio\":false"), std::string::npos);
    rcv.smartTick();
    EXPECT_EQ(takeCommands(), Commands{});
    // Switching on again touches nothing until the next playback start.
    rcv.toggleSmart();
    ASSERT_TRUE(waitFor([&] { return rcv.smartEnabled(); }));
    rcv.smartTick();
    EXPECT_EQ(takeCommands(), Commands{});
    EXPECT_TRUE(gate());
    EXPECT_EQ(takeCommands(), (Commands{"RESTORE", "RESET", "HOLD"}));
    EXPECT_EQ(log->made, 2);
}

TEST_F(ArbitrationTest, AFailedSaveKeepsTheSwitchAndShowsTheError) {
    std::filesystem::create_directory(rcv.file + ".tmp");
    int before = notified;
    rcv.toggleSmart();
    EXPECT_TRUE(rcv.smartEnabled());
    EXPECT_FALSE(rcv.snapshot().lastError.empty());
    EXPECT_GE(notified, before + 1);
}

TEST_F(ArbitrationTest, ASilentSessionEndsAfter25sWithOrWithoutController) {
    for (bool withController : {false, true}) {
        SCOPED_TRACE(withController);
        rcv.stop();
        session();
        if (withController) gate();
        clock.advance(24900ms);
        rcv.smartTick();
        EXPECT_TRUE(rcv.hasStream());
        clock.advance(100ms);
        int before = notified;
        rcv.smartTick();
        EXPECT_FALSE(rcv.hasStream());
        EXPECT_EQ(notified, before + 1);
        std::lock_guard lock(rcv.mu);
        EXPECT_EQ(rcv.state, kStopped);
        EXPECT_EQ(rcv.ownerHash, "");
    }
}

TEST_F(ArbitrationTest, PlaybackHoldsLocalMediaBeforeItsFirstBuffer) {
    session();
    {
        std::lock_guard lock(rcv.mu);
        rcv.reconcileLocked();
    }
    ASSERT_TRUE(waitFor([&] { return rcv.snapshot().state == kPlaying; }));
    EXPECT_EQ(takeCommands(), (Commands{"RESTORE", "RESET", "HOLD"}));
    // A call gives local media back at the next tick; the call's end and a ready
    // stream hold it again, without a reset.
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.phase = audioPhase::callStart;
        rcv.reconcileLocked();
    }
    rcv.smartTick();
    EXPECT_EQ(takeCommands(), Commands{"RESTORE"});
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.phase = audioPhase::streamReady;
        rcv.reconcileLocked();
    }
    ASSERT_TRUE(waitFor([&] { return rcv.snapshot().state == kPlaying; }));
    EXPECT_EQ(takeCommands(), Commands{"HOLD"});
}

TEST(SmartLoop, TicksUntilStopped) {
    std::atomic<int> ticks{0};
    SmartLoop loop([&] { ++ticks; }, 5ms);
    ASSERT_TRUE(loop.start());
    EXPECT_TRUE(waitFor([&] { return ticks >= 3; }));
}

}  // namespace
}  // namespace calvenor
