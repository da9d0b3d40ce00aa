// Ownership, derived predicates and the user operations of the receiver record.
#include <gtest/gtest.h>

#include <filesystem>

#include "receiver/name.hpp"
#include "receiver/receiver.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;

// Two different 64-character owner hashes.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

class ReceiverTest : public ::testing::Test {
protected:
    // rcv takes the fake clock, so leases and audio expiry follow clock.advance rather than real
    // time.
    ReceiverTest() : rcv(clock) {
        rcv.file = dir.file("receiver.json");
        rcv.cfg.PIN = "1234";
        rcv.cfg.Volume = 70;
    }
    // Puts the record in a live session owned by `who`.
    void ownWithStream(const std::string& who, std::string_view state) {
        // The *Locked members are always called in these tests with rcv.mu held.
        std::lock_guard lock(rcv.mu);
        ASSERT_TRUE(rcv.claimLocked(who));
        rcv.uri = "http://192.168.1.20:8080/pcm";
        rcv.audio.epoch = std::string(64, 'e');
        rcv.audio.requested = true;
        rcv.state = state;
    }
    // Makes every later save fail: a folder stands where the temporary file goes.
    void breakSaving() { std::filesystem::create_directory(rcv.file + ".tmp"); }

    // dir and clock are declared before rcv, so both exist before rcv(clock) and dir.file run in
    // the constructor.
    test::TempDir dir;
    test::FakeClock clock;
    Receiver rcv;
};

// While its state is playing, the owner keeps the record after ten idle minutes; once paused,
// another claim succeeds and must run and clear cancel, bump generation and wipe the session
// fields.
TEST_F(ReceiverTest, PlayingOwnerNeverExpiresButPausedOneDoes) {
    ownWithStream(kA, kPlaying);
    clock.advance(10min);
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_FALSE(rcv.claimLocked(kB));
        EXPECT_TRUE(rcv.busyLocked(kB));
        rcv.state = kPausedPlayback;
        bool cancelled = false;
        rcv.cancel = [&] { cancelled = true; };
        auto gen = rcv.generation;
        EXPECT_TRUE(rcv.claimLocked(kB));
        EXPECT_TRUE(cancelled);
        EXPECT_FALSE(rcv.cancel);
        EXPECT_EQ(rcv.generation, gen + 1);
        EXPECT_EQ(rcv.state, kStopped);
        EXPECT_EQ(rcv.uri, "");
        EXPECT_EQ(rcv.audio.epoch, "");
        EXPECT_FALSE(rcv.audio.requested);
        EXPECT_EQ(rcv.ownerHash, kB);
    }
}

// The owner's own claim at 100 s renews the lease to now plus 120 s; B still sees the record busy
// at exactly 120 s, and 1 ms later the lease has expired and ownerHash is cleared.
TEST_F(ReceiverTest, LeaseRunsExactly120SecondsAndOwnerClaimsRenewIt) {
    ownWithStream(kA, kStopped);
    std::lock_guard lock(rcv.mu);
    clock.advance(100s);
    EXPECT_TRUE(rcv.claimLocked(kA));
    EXPECT_EQ(rcv.ownerUntil, clock.now() + 120s);
    EXPECT_FALSE(rcv.busyLocked(kA));
    clock.advance(120s);
    EXPECT_TRUE(rcv.busyLocked(kB)) << "the lease ends only after its last instant";
    clock.advance(1ms);
    EXPECT_FALSE(rcv.busyLocked(kB));
    EXPECT_EQ(rcv.ownerHash, "");
}

// The rows follow precedence: with no URI, localRestored decides between local playback and
// disconnected; with a URI, manual pause or an unrequested stream gives paused before any phase is
// looked at, then callStart, callEnd, recovering and a transitioning state are checked in turn.
TEST_F(ReceiverTest, ActualPicksTheFirstMatchingStatusWord) {
    struct Case {
        bool uri, localRestored, manualPause, requested;
        audioPhase phase;
        bool recovering;
        std::string_view state, want;
    } cases[] = {
        {false, true, true, true, audioPhase::callStart, true, kPlaying, kLocalPlayback},
        {false, false, false, true, audioPhase::streamReady, false, kPlaying, kDisconnected},
        {true, true, true, true, audioPhase::callStart, true, kPlaying, kCalvenorPaused},
        {true, false, false, false, audioPhase::streamReady, false, kPlaying, kCalvenorPaused},
        {true, false, false, true, audioPhase::callStart, true, kStopped, kCallInterruption},
        {true, false, false, true, audioPhase::callEnd, true, kPlaying, kWaitingForStream},
        {true, false, false, true, audioPhase::streamReady, true, kPlaying, kRecovery},
        {true, false, false, true, audioPhase::streamReady, false, kPlaying, kCalvenorActive},
        {true, false, false, true, audioPhase::streamReady, false, kTransitioning, kWaitingForStream},
    };
    for (const auto& c : cases) {
        std::lock_guard lock(rcv.mu);
        rcv.uri = c.uri ? "http://10.0.0.2/x" : "";
        rcv.localRestored = c.localRestored;
        rcv.cfg.ManualPause = c.manualPause;
        rcv.audio.requested = c.requested;
        rcv.audio.phase = c.phase;
        rcv.audio.recovering = c.recovering;
        rcv.state = c.state;
        EXPECT_EQ(rcv.actualLocked(), c.want) << c.want;
        // wanted holds only when a stream is present and requested, not manually paused, ready and
        // not recovering, whatever the state word.
        bool wanted = c.uri && c.requested && !c.manualPause && c.phase == audioPhase::streamReady && !c.recovering;
        EXPECT_EQ(rcv.wantedLocked(), wanted) << c.want;
        EXPECT_EQ(rcv.pauseActionLocked(), c.uri && c.requested && !c.manualPause) << c.want;
    }
}

// A lastSignal that was never set never counts as expired, even after an hour; from the last
// signal, 24.9 s is still live and exactly 25 s is expired.
TEST_F(ReceiverTest, AudioExpiresAt25SecondsOfSilence) {
    std::lock_guard lock(rcv.mu);
    clock.advance(1h);
    EXPECT_FALSE(rcv.audioExpiredLocked()) << "no event ever accepted";
    rcv.audio.lastSignal = clock.now();
    clock.advance(24900ms);
    EXPECT_FALSE(rcv.audioExpiredLocked());
    clock.advance(100ms);
    EXPECT_TRUE(rcv.audioExpiredLocked());
}

// The limit is 40 code points, not bytes, so 40 three-byte characters (120 bytes) pass;
// surrounding whitespace, including U+00A0 and U+0085, is trimmed, but a control character inside
// the name, or a name that is empty after trimming, is refused.
TEST_F(ReceiverTest, RenameTrimsAndEnforcesTheRules) {
    std::string kanji40;
    for (int i = 0; i < 40; ++i) kanji40 += "\xE6\x97\xA5";  // 40 code points, 120 bytes
    struct Case {
        std::string input;
        std::optional<std::string> stored;
    } cases[] = {
        {"  Living room \t", "Living room"},
        {"\xC2\xA0" "Den" "\xC2\x85", "Den"},                                       // U+00A0 and U+0085 trim too
        {std::string(40, 'x'), std::string(40, 'x')},
        {std::string(41, 'x'), std::nullopt},
        {kanji40, kanji40},
        {kanji40 + "\xE6\x97\xA5", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\xC2\x85" "b", std::nullopt},
        {"a\x7f", std::nullopt},
        {"     ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string before = rcv.displayName();
        auto st = rcv.rename(c.input);
        if (c.stored) {
            ASSERT_TRUE(st) << c.input << ": " << st.error().sentence;
            EXPECT_EQ(rcv.displayName(), *c.stored);
        } else {
            ASSERT_FALSE(st) << c.input;
            EXPECT_EQ(st.error().sentence, "Enter a name of up to 40 characters");
            // A refused name leaves the stored one unchanged.
            EXPECT_EQ(rcv.displayName(), before);
        }
    }
}

// When saving fails, the rename is undone and the name from before stays.
TEST_F(ReceiverTest, RenameRollsBackWhenSavingFails) {
    ASSERT_TRUE(rcv.rename("Office"));
    breakSaving();
    EXPECT_FALSE(rcv.rename("Attic"));
    EXPECT_EQ(rcv.displayName(), "Office");
}

TEST_F(ReceiverTest, DefaultDisplayName) { EXPECT_EQ(rcv.displayName(), "CALVENOR Receiver"); }

// A PIN change also clears the paired tokens, the failure count and the lockout, ends the owner's
// session and bumps generation.
TEST_F(ReceiverTest, PinChangeRevokesPairingsAndEndsTheSession) {
    ownWithStream(kA, kPlaying);
    {
        std::lock_guard lock(rcv.mu);
        rcv.cfg.Tokens[kA] = true;
        rcv.failures = 3;
        rcv.lockedUntil = clock.now() + 60s;
    }
    auto gen = rcv.generation;
    ASSERT_TRUE(rcv.changePIN("0000"));
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.cfg.PIN, "0000");
    EXPECT_TRUE(rcv.cfg.Tokens.empty());
    EXPECT_EQ(rcv.failures, 0);
    EXPECT_EQ(rcv.lockedUntil, TimePoint{});
    EXPECT_EQ(rcv.state, kStopped);
    EXPECT_EQ(rcv.ownerHash, "");
    EXPECT_EQ(rcv.uri, "");
    EXPECT_EQ(rcv.generation, gen + 1);
}

// Unlike rename, a failed save here keeps the new PIN in memory, with the tokens already cleared;
// only input that is not exactly four ASCII digits leaves everything unchanged.
TEST_F(ReceiverTest, InvalidPinChangesNothingAndFailedSaveKeepsTheNewPin) {
    {
        std::lock_guard lock(rcv.mu);
        rcv.cfg.Tokens[kA] = true;
    }
    for (const char* bad : {"12", "12345", "12a4", "\xD9\xA1\xD9\xA2"}) {
        auto st = rcv.changePIN(bad);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().sentence, "Use exactly four digits");
    }
    EXPECT_EQ(rcv.pin(), "1234");
    breakSaving();
    EXPECT_FALSE(rcv.changePIN("9999"));
    EXPECT_EQ(rcv.pin(), "9999");
    std::lock_guard lock(rcv.mu);
    EXPECT_TRUE(rcv.cfg.Tokens.empty());
}

// Volume clamps to the range 0 to 100, calls the notify hook on each change and writes no file.
TEST_F(ReceiverTest, VolumeClampsWithoutSavingAndNotifies) {
    int calls = 0;
    rcv.setNotify([&] { ++calls; });
    rcv.volume(150);
    EXPECT_EQ(rcv.gain(), 100);
    rcv.volume(-5);
    EXPECT_EQ(rcv.gain(), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(std::filesystem::exists(rcv.file));
}

// stop must release rcv.mu before calling the notify hook, or try_lock inside the hook would fail.
TEST_F(ReceiverTest, StopEndsPlaybackReleasesAndNotifiesWithoutLocksHeld) {
    ownWithStream(kA, kPlaying);
    bool lockFree = false;
    rcv.setNotify([&] {
        // The hook must be able to run while nobody holds the receiver's locks.
        lockFree = rcv.mu.try_lock();
        if (lockFree) rcv.mu.unlock();
    });
    rcv.stop();
    EXPECT_TRUE(lockFree);
    auto snap = rcv.snapshot();
    EXPECT_EQ(snap.state, kStopped);
    EXPECT_FALSE(rcv.hasStream());
}

}  // namespace
}  // namespace calvenor
