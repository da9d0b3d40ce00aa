// When playback attempts run, what the transport state says, and recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "receiver/receiver.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_playback.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using test::Attempt;
using test::eventually;

// Fixture that wires one Receiver to a fake clock, fake stream starts and fake delayed calls, so
// tests decide when attempts succeed, fail or retry by scripting streams and firing timers by
// hand.
class LifecycleTest : public ::testing::Test {
protected:
    // The receiver reads time from the fake clock, so the tests move time only through
    // clock.advance; the seams send every stream start and every delayed call to the fakes.
    LifecycleTest() : rcv(clock) {
        // The settings file lives in the temp dir: the toggle tests read it back, and breakSaving
        // places an obstacle next to it.
        rcv.file = dir.file("receiver.json");
        rcv.cfg.PIN = "1234";
        rcv.cfg.Volume = 70;
        rcv.seams.stream = streams.fn();
        rcv.seams.after = timers.fn();
        // Counts each notification; the toggle tests compare the count before and after a single
        // call.
        rcv.setNotify([this] { ++notified; });
    }
    // A live session: owned, a stream set, playback requested.
    void session(bool withAudioEvent) {
        // Claim, stream URL and audio fields are read and written under mu, so setting up a
        // session takes the lock like the receiver's own Locked methods; a failed ASSERT here only
        // leaves this helper.
        std::lock_guard lock(rcv.mu);
        ASSERT_TRUE(rcv.claimLocked(std::string(64, 'a')));
        rcv.uri = "http://192.168.1.20:8080/master/1/live";
        rcv.audio.requested = true;
        // Without this, lastSignal keeps its initial value; AnEndWithoutAudioEventsEndsTheSession
        // relies on that to see a failure end the session instead of scheduling a retry.
        if (withAudioEvent) rcv.audio.lastSignal = clock.now();
    }
    void reconcile() {
        {
            std::lock_guard lock(rcv.mu);
            rcv.reconcileLocked();
        }
        // update runs after the inner scope has released mu, so it is never called with the lock
        // held.
        rcv.update();
    }
    std::string state() {
        std::lock_guard lock(rcv.mu);
        return rcv.state;
    }
    std::uint64_t generation() {
        std::lock_guard lock(rcv.mu);
        return rcv.generation;
    }
    // A held cancel token marks an attempt in progress; none means no attempt is running.
    bool idle() {
        std::lock_guard lock(rcv.mu);
        return !rcv.cancel;
    }
    // Waits until the current attempt has reported its first buffer.
    void waitPlaying() { ASSERT_TRUE(eventually([&] { return state() == kPlaying; })) << state(); }
    // Saving goes through a file named like the target plus ".tmp"; a directory at that name makes
    // the save fail, which AFailedSaveKeepsThePauseSwitchAndShowsTheError checks.
    void breakSaving() { std::filesystem::create_directory(rcv.file + ".tmp"); }

    test::TempDir dir;
    test::FakeClock clock;
    test::FakeStreams streams;
    test::FakeTimers timers;
    std::atomic<int> notified{0};
    Receiver rcv;  // last: its tasks stop before the fakes go away
};

// A second reconcile while playing must keep the same generation and leave the stream started
// once.
TEST_F(LifecycleTest, PlayRunsOneAttemptAndASecondPlayDoesNotRestartIt) {
    session(true);
    reconcile();
    waitPlaying();
    auto gen = generation();
    EXPECT_EQ(streams.lastUri(), "http://192.168.1.20:8080/master/1/live");
    reconcile();
    EXPECT_EQ(generation(), gen);
    EXPECT_EQ(streams.calls(), 1);
    EXPECT_EQ(state(), kPlaying);
}

// Clearing the request cancels the running attempt and waits for its stream thread to end; a
// repeated reconcile must not bump the generation.
TEST_F(LifecycleTest, PauseCancelsTheAttemptAndASecondPauseChangesNothing) {
    session(true);
    reconcile();
    waitPlaying();
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.requested = false;
    }
    reconcile();
    EXPECT_EQ(state(), kPausedPlayback);
    EXPECT_TRUE(idle());
    ASSERT_TRUE(eventually([&] { return streams.running() == 0; }));
    auto gen = generation();
    reconcile();
    EXPECT_EQ(generation(), gen);
    EXPECT_EQ(state(), kPausedPlayback);
    // A cancelled attempt leaves no error behind.
    EXPECT_EQ(rcv.snapshot().lastError, "");
}

// callStart cancels playback and shows a transition; streamReady then starts a second attempt with
// its own stream call.
TEST_F(LifecycleTest, ACallStopsPlaybackAndStreamReadyStartsANewAttempt) {
    session(true);
    reconcile();
    waitPlaying();
    auto first = generation();
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.phase = audioPhase::callStart;
    }
    reconcile();
    EXPECT_EQ(state(), kTransitioning);
    EXPECT_TRUE(idle());
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.phase = audioPhase::streamReady;
    }
    reconcile();
    waitPlaying();
    // Stopping and starting each bump the generation, so from N it must reach at least N+2.
    EXPECT_GT(generation(), first + 1);
    EXPECT_EQ(streams.calls(), 2);
}

// Four scripted failures: the first attempt plus three retries, each delay 750 ms times the retry
// number (750, 1500, 2250); the fourth failure schedules no timer but leaves recovery on and the
// URL kept.
TEST_F(LifecycleTest, FailedAttemptsRetryAfter750_1500_2250msThenGiveUp) {
    session(true);
    streams.script({Attempt::Fail, Attempt::Fail, Attempt::Fail, Attempt::Fail});
    reconcile();
    // Round i waits for the timer scheduled by failure i+1, checks the stopped-but-recovering
    // state and its error, then fires that timer to start the next attempt.
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return timers.count() == i + 1; })) << i;
        ASSERT_TRUE(eventually([&] { return idle(); }));
        EXPECT_EQ(state(), kStopped);
        {
            std::lock_guard lock(rcv.mu);
            EXPECT_EQ(rcv.actualLocked(), kRecovery);
            EXPECT_EQ(rcv.lastError, "Expected stereo L16 PCM");
        }
        timers.fire(i);
    }
    ASSERT_TRUE(eventually([&] { return streams.calls() == 4 && idle(); }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(rcv.mu);
        return rcv.audio.retries == 4;
    }));
    EXPECT_EQ(timers.delays(), (std::vector<std::chrono::milliseconds>{750ms, 1500ms, 2250ms}));
    EXPECT_EQ(state(), kStopped);
    std::lock_guard lock(rcv.mu);
    EXPECT_TRUE(rcv.audio.recovering);
    EXPECT_EQ(rcv.uri, "http://192.168.1.20:8080/master/1/live");
}

// Three failures then a success leave retries at 4; when that stream ends, no fourth timer is
// scheduled, so the success did not restore the retry budget.
TEST_F(LifecycleTest, ASuccessDoesNotResetTheRetryCount) {
    session(true);
    streams.script({Attempt::Fail, Attempt::Fail, Attempt::Fail, Attempt::Play});
    reconcile();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return timers.count() == i + 1 && idle(); }));
        timers.fire(i);
    }
    waitPlaying();
    streams.endStreams();
    ASSERT_TRUE(eventually([&] { return state() == kStopped && idle(); }));
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.audio.retries, 4);
    EXPECT_EQ(timers.count(), 3u);
    EXPECT_EQ(rcv.lastError, "end of stream");
}

// With no audio event ever seen, a failed attempt drops the stream and the owner instead of
// retrying.
TEST_F(LifecycleTest, AnEndWithoutAudioEventsEndsTheSession) {
    session(false);
    streams.script({Attempt::Fail});
    reconcile();
    ASSERT_TRUE(eventually([&] { return rcv.hasStream() == false; }));
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.state, kStopped);
    EXPECT_EQ(rcv.lastError, "Expected stereo L16 PCM");
    EXPECT_EQ(rcv.ownerHash, "");
    EXPECT_EQ(timers.count(), 0u);
}

// A retry scheduled before a stop, a URL change or a newer attempt must neither start a stream nor
// bump the generation when it fires.
TEST_F(LifecycleTest, ARetryAfterAnythingMovedOnDoesNothing) {
    struct Case {
        const char* name;
        std::function<void(Receiver&)> meanwhile;
        int attemptsStarted = 0;  // by `meanwhile`, on their own threads
    };
    const Case cases[] = {
        {"stop", [](Receiver& r) { r.stop(); }},
        {"new stream URL",
         [](Receiver& r) {
             std::lock_guard lock(r.mu);
             r.stopLocked(kStopped);
             r.uri = "http://192.168.1.20:8080/master/2/live";
         }},
        {"newer attempt",
         [](Receiver& r) {
             std::lock_guard lock(r.mu);
             // Clearing recovering lets reconcile start a fresh attempt, which reaches the stream
             // on its own thread; attemptsStarted counts it.
             r.audio.recovering = false;
             r.reconcileLocked();
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTimers localTimers;
        // A fresh timer fake per case makes fire(0) reach only this case's retry; rcv.stop clears
        // what the previous case left.
        rcv.seams.after = localTimers.fn();
        rcv.stop();
        session(true);
        streams.script({Attempt::Fail});
        int before = streams.calls();
        reconcile();
        ASSERT_TRUE(eventually([&] { return localTimers.count() == 1 && idle(); }));
        c.meanwhile(rcv);
        // An attempt started meanwhile reaches the stream on its own thread: count it
        // in before the retry fires, or its late call would look like the retry's.
        ASSERT_TRUE(eventually([&] { return streams.calls() == before + 1 + c.attemptsStarted; }));
        int callsBeforeFire = streams.calls();
        auto gen = generation();
        localTimers.fire(0);
        EXPECT_EQ(generation(), gen);
        EXPECT_EQ(streams.calls(), callsBeforeFire);
        EXPECT_GE(callsBeforeFire, before + 1);
        // Waiting for every stream thread to end keeps a late call from this case out of the next
        // case's count.
        rcv.stop();
        ASSERT_TRUE(eventually([&] { return streams.running() == 0; }));
    }
}

// The clock moves 25 s past the audio event set by session(true) before the retry fires; the retry
// starts nothing, yet recovery stays on.
TEST_F(LifecycleTest, ARetryIsDroppedOnceTheSessionFellSilent) {
    session(true);
    streams.script({Attempt::Fail});
    reconcile();
    ASSERT_TRUE(eventually([&] { return timers.count() == 1 && idle(); }));
    clock.advance(25s);
    timers.fire(0);
    EXPECT_EQ(streams.calls(), 1);
    std::lock_guard lock(rcv.mu);
    EXPECT_TRUE(rcv.audio.recovering);
}

// With no stream, toggle only notifies: the generation stays and no settings file is written.
TEST_F(LifecycleTest, ToggleWithoutStreamOnlyNotifies) {
    int before = notified;
    auto gen = generation();
    rcv.toggle();
    EXPECT_EQ(notified, before + 1);
    EXPECT_EQ(generation(), gen);
    EXPECT_FALSE(std::filesystem::exists(rcv.file));
}

// Retries and request are set by hand before the second toggle, to show that resuming sets the
// request, clears retries to 0 and saves ManualPause false.
TEST_F(LifecycleTest, TogglePausesAndResumesAndPersistsTheSwitch) {
    session(true);
    reconcile();
    waitPlaying();
    rcv.toggle();
    EXPECT_EQ(state(), kPausedPlayback);
    EXPECT_NE(test::readText(rcv.file).find("\"ManualPause\":true"), std::string::npos);
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.retries = 2;
        rcv.audio.requested = false;
    }
    rcv.toggle();
    waitPlaying();
    EXPECT_NE(test::readText(rcv.file).find("\"ManualPause\":false"), std::string::npos);
    std::lock_guard lock(rcv.mu);
    EXPECT_TRUE(rcv.audio.requested);
    EXPECT_EQ(rcv.audio.retries, 0);
    EXPECT_FALSE(rcv.cfg.ManualPause);
}

// A given-up recovery (recovering, 4 retries) is paused by the first toggle; the second starts
// afresh with both cleared.
TEST_F(LifecycleTest, ToggleAfterRecoveryGaveUpPausesThenStartsAfresh) {
    session(true);
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.recovering = true;
        rcv.audio.retries = 4;
    }
    rcv.toggle();
    EXPECT_EQ(state(), kPausedPlayback);
    rcv.toggle();
    waitPlaying();
    std::lock_guard lock(rcv.mu);
    EXPECT_FALSE(rcv.audio.recovering);
    EXPECT_EQ(rcv.audio.retries, 0);
}

// When saving fails, toggle still notifies, but the switch and the playing state stay as they were
// and the error is recorded.
TEST_F(LifecycleTest, AFailedSaveKeepsThePauseSwitchAndShowsTheError) {
    session(true);
    reconcile();
    waitPlaying();
    breakSaving();
    int before = notified;
    rcv.toggle();
    EXPECT_EQ(notified, before + 1);
    std::lock_guard lock(rcv.mu);
    EXPECT_FALSE(rcv.cfg.ManualPause);
    EXPECT_EQ(rcv.state, kPlaying);
    EXPECT_FALSE(rcv.lastError.empty());
}

// A GateOnly attempt stays blocked until releaseStarted; the pause happens first, so the late
// first buffer must not turn the state back to playing.
TEST_F(LifecycleTest, AFirstBufferReportedAfterAStopLeavesTheStateAlone) {
    session(true);
    streams.script({Attempt::GateOnly});
    reconcile();
    ASSERT_TRUE(eventually([&] { return streams.running() == 1; }));
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.requested = false;
        rcv.reconcileLocked();
    }
    streams.releaseStarted();
    ASSERT_TRUE(eventually([&] { return streams.running() == 0; }));
    EXPECT_EQ(state(), kPausedPlayback);
}

// The stream seam is replaced so the attempt asks the gate and returns only what the gate decides.
TEST_F(LifecycleTest, AGateRefusalIsRecordedAsCancellation) {
    session(true);
    // The gate refuses because the attempt is no longer wanted by the time it asks.
    rcv.seams.stream = [](CancelToken&, const std::string&, const GainFn&, const BeforeFn& before,
                          const StartedFn&) -> Error {
        // An allowed gate gives EndOfStream; a refusal gives the cancellation error, which must be
        // recorded as "context canceled".
        return before() ? Error{Code::EndOfStream, "end of stream"} : cancelledError();
    };
    {
        std::lock_guard lock(rcv.mu);
        // The phase changes in the same locked scope as playLocked, before the lock is released.
        rcv.playLocked();
        // Still current, but no longer wanted: the gate says no.
        rcv.audio.phase = audioPhase::callEnd;
    }
    ASSERT_TRUE(eventually([&] { return idle(); }));
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.lastError, "context canceled");
    EXPECT_TRUE(rcv.audio.recovering);
}

}  // namespace
}  // namespace calvenor
