// The owner's numbered audio-session events: the order of the checks, the shared
// sequence counter, the epoch, phase changes, transport wishes and expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"
#include "server/audio_events.hpp"
#include "server/routes.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;

// The stream URI that SetUp assigns with SetAVTransportURI, so the paired token owns it; call()
// sends it as the stream header unless a row overrides it.
const std::string kStream = "http://192.168.1.20:8080/master/s1/live";
const std::string kTablet = "192.168.1.20:50000";

// Each test gets a receiver paired to one token, owning kStream, with a known epoch; the stream
// seam and notify hook are replaced so nothing plays and every update is counted.
class AudioEventsTest : public ::testing::Test {
protected:
    AudioEventsTest() : rcv(clock) {
        rcv.file = dir.file("receiver.json");
        rcv.cfg.PIN = "0420";
        // The fake playback attempt blocks on its cancel token for up to 60 s and then reports
        // cancellation, so an attempt started by Play stays running until the receiver stops it.
        rcv.seams.stream = [](CancelToken& ctx, const std::string&, const GainFn&, const BeforeFn&,
                              const StartedFn&) {
            ctx.waitUntil(std::chrono::steady_clock::now() + 60s);
            return cancelledError();
        };
        // Incremented on every notify; ChecksComeInTheirOrder expects exactly one per request,
        // refused or not.
        rcv.setNotify([this] { ++updates; });
    }

    // One request; every part defaults to the owner's valid event on the audio path.
    struct Call {
        // Defaults describe a valid owner's event: a POST to the audio path over TLS from a
        // private address; an empty token_ means the token paired in SetUp.
        std::string path_ = "/receiver/audio", method_ = "POST", body_, token_, remote_ = kTablet;
        // Unset sends kStream and the SetUp epoch; setting "" still sends the header, with an
        // empty value.
        std::optional<std::string> stream_, epoch_;  // the session's own when unset
        bool tls_ = true, complete_ = true;
        // Each setter assigns and then yields *this through the comma operator, so rows can chain
        // several changes.
        Call& path(std::string v) { return path_ = std::move(v), *this; }
        Call& method(std::string v) { return method_ = std::move(v), *this; }
        Call& body(std::string v) { return body_ = std::move(v), *this; }
        Call& token(std::string v) { return token_ = std::move(v), *this; }
        Call& remote(std::string v) { return remote_ = std::move(v), *this; }
        Call& stream(std::string v) { return stream_ = std::move(v), *this; }
        Call& epoch(std::string v) { return epoch_ = std::move(v), *this; }
        Call& tls(bool v) { return tls_ = v, *this; }
        Call& bodyComplete(bool v) { return complete_ = v, *this; }
    };
    // Builds the request so that target equals path; the stream and epoch headers are always
    // added, even when empty.
    Response call(const Call& c) {
        Request req;
        req.method = c.method_;
        req.path = c.path_;
        req.target = c.path_;
        req.body = c.body_;
        req.bodyComplete = c.complete_;
        req.tls = c.tls_;
        req.remoteAddr = c.remote_;
        // An empty token_ falls back to the paired token, so call() cannot send a request without
        // an Authorization header.
        const std::string& tok = c.token_.empty() ? token : c.token_;
        if (!tok.empty()) req.headers.emplace_back("Authorization", "Bearer " + tok);
        req.headers.emplace_back("x-calv-stream", c.stream_.value_or(kStream));
        req.headers.emplace_back("X-CALV-EPOCH", c.epoch_.value_or(epoch));
        Response w;
        handler(rcv, req, w);
        return w;
    }
    Response event(const std::string& body, const std::string& path = "/receiver/audio") {
        return call(Call().path(path).body(body));
    }
    // Sends the bare action name as SOAPACTION with the paired token; inner is spliced unescaped
    // into a fixed envelope.
    Response soap(const std::string& action, const std::string& inner = "") {
        Request req;
        req.method = "POST";
        req.path = "/av/control";
        req.target = req.path;
        req.headers = {{"SOAPACTION", action}, {"Authorization", "Bearer " + token}};
        req.body = "<s:Envelope><s:Body><u:X>" + inner + "</u:X></s:Body></s:Envelope>";
        req.tls = true;
        req.remoteAddr = kTablet;
        Response w;
        handler(rcv, req, w);
        return w;
    }
    // Order matters: pairing with the PIN set in the constructor returns the token as the body,
    // setting the URI makes that token the owner of kStream, and only then does GET return the
    // 64-character epoch; without an owned stream, GET is refused with Wrong stream, as the expiry
    // test shows.
    void SetUp() override {
        Request req;
        req.method = "POST";
        req.path = "/pair";
        req.body = "0420";
        req.tls = true;
        req.remoteAddr = kTablet;
        Response w;
        handler(rcv, req, w);
        ASSERT_EQ(w.status, 200);
        token = w.body;
        ASSERT_EQ(soap("SetAVTransportURI", "<CurrentURI>" + kStream + "</CurrentURI>").status, 200);
        auto got = call(Call().method("GET"));
        ASSERT_EQ(got.status, 200) << got.body;
        epoch = got.body;
        ASSERT_EQ(epoch.size(), 64u);
    }
    // Reads the counter shared by both event paths under rcv.mu, the lock the receiver's own state
    // is read under throughout these tests.
    std::uint64_t sequence() {
        std::lock_guard lock(rcv.mu);
        return rcv.audio.sequence;
    }

    // dir and clock are declared before rcv, so they are built before it (rcv takes clock) and
    // destroyed after it.
    test::TempDir dir;
    test::FakeClock clock;
    Receiver rcv;
    std::string token, epoch;
    std::atomic<int> updates{0};
};

// Refusals are plain-text bodies ending in one newline.
void expectError(const Response& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.body, message + "\n");
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(AudioEventsTest, GetReturnsTheEpochWithoutNeedingIt) {
    // The empty epoch header shows that GET is answered without checking the epoch.
    auto w = call(Call().method("GET").epoch(""));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, epoch);
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(AudioEventsTest, ChecksComeInTheirOrder) {
    // The stranger's hash is never put in Tokens; other's is, but SetUp gave ownership of kStream
    // only to the paired token.
    const std::string stranger(64, 'e');  // never paired
    const std::string other(64, 'd');     // paired, owns nothing
    rcv.cfg.Tokens[hash(other)] = true;
    // "1 " plus 63 characters is 65 bytes, one over the limit.
    const std::string tooLong = "1 " + std::string(63, 'A');
    struct Case {
        const char* what;
        Call c;
        int status;
        const char* message;
        bool noStore;
    } cases[] = {
        // Each row breaks one rule and every later one: the earliest must answer.
        {"plain port", Call().body("x").token(stranger).tls(false), 403, "Private TLS network required", false},
        {"public peer", Call().body("x").token(stranger).remote("8.8.8.8:1"), 403, "Private TLS network required",
         false},
        {"IPv6 public peer", Call().body("x").remote("[2001:db8::1]:1"), 403, "Private TLS network required", false},
        {"PUT", Call().method("PUT").token(stranger), 405, "Method", false},
        {"GET on transport, unpaired", Call().path("/receiver/transport").method("GET").token(stranger), 405,
         "Method", false},
        {"body over 64 bytes, unpaired", Call().body(tooLong).token(stranger), 400, "Invalid event", false},
        {"body cut short", Call().body("1 CALL_END").token(stranger).bodyComplete(false), 400, "Invalid event",
         false},
        {"unpaired", Call().body("x").token(stranger).stream("nope"), 401, "Pair first", false},
        {"paired, not the owner", Call().body("x").token(other).epoch("x"), 409, "Wrong stream", false},
        {"other stream", Call().body("x").stream(kStream + "?").epoch("x"), 409, "Wrong stream", false},
        {"no stream header", Call().body("x").stream("").epoch("x"), 409, "Wrong stream", false},
        {"wrong epoch", Call().body("x").epoch(epoch.substr(1) + "0"), 409, "Wrong session", true},
        {"no epoch", Call().body("1 CALL_END").epoch(""), 409, "Wrong session", true},
        {"one word", Call().body("1"), 400, "Invalid event", true},
        {"three words", Call().body("1 CALL_END x"), 400, "Invalid event", true},
        {"unknown call word", Call().body("1 PLAY"), 400, "Invalid event", true},
        {"unknown transport word", Call().path("/receiver/transport").body("1 CALL_START"), 400, "Invalid transport",
         true},
    };
    // The order runs: private TLS network, method (only GET on the audio path or POST), body size
    // and completeness, pairing, stream ownership, epoch, event syntax, transport word. Only
    // refusals from the epoch check onward carry no-store.
    for (const auto& row : cases) {
        int before = updates;
        auto w = call(row.c);
        expectError(w, row.status, row.message);
        EXPECT_EQ(w.get("Cache-Control"), row.noStore ? "no-store" : "") << row.what;
        EXPECT_EQ(updates, before + 1) << row.what << ": every request ends with update";
    }
    // Refusals leave the counter at 0 and lastSignal at its default, so a refused number can still
    // be used later.
    EXPECT_EQ(sequence(), 0u) << "no refusal consumed a number";
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.audio.lastSignal, TimePoint{});
}

// A number is one to eighteen decimal digits with no sign and no leading zero, and is never zero;
// exactly one space separates it from an upper-case word, with nothing else around them.
TEST_F(AudioEventsTest, SequenceNumbers) {
    struct Case {
        std::string body;
        int status;
        const char* reply;  // the error message, or nullptr for an accepted event
    } steps[] = {
        {"0 STREAM_READY", 400, "Invalid event"},
        {"01 STREAM_READY", 400, "Invalid event"},
        {"+1 STREAM_READY", 400, "Invalid event"},
        {"-1 STREAM_READY", 400, "Invalid event"},
        {"1 stream_ready", 400, "Invalid event"},
        {"1  STREAM_READY", 400, "Invalid event"},   // two spaces
        {"1 STREAM_READY ", 400, "Invalid event"},   // trailing space
        {" 1 STREAM_READY", 400, "Invalid event"},   // leading space
        {"1 STREAM_READY\n", 400, "Invalid event"},  // a line end
        {"1\tSTREAM_READY", 400, "Invalid event"},
        {"1000000000000000000 STREAM_READY", 400, "Invalid event"},  // 19 digits
        {"5 STREAM_READY", 200, nullptr},             // the first may carry any number
        {"5 CALL_START", 409, "Old event"},
        {"4 CALL_START", 409, "Old event"},
        {"6 CALL_START", 200, nullptr},
        {"999999999999999999 CALL_END", 200, nullptr},  // 18 digits
        {"999999999999999999 CALL_END", 409, "Old event"},
    };
    // Once the first event (5) is accepted, each later one must exceed the last accepted: 5 and 4
    // are Old, 6 passes, and 999999999999999999, the largest 18-digit value, is accepted once and
    // then Old.
    for (const auto& s : steps) {
        auto w = event(s.body);
        if (s.reply) {
            expectError(w, s.status, s.reply);
        } else {
            EXPECT_EQ(w.status, 200) << s.body << ": " << w.body;
        }
    }
    // The syntax refusals at the top never touched the counter; it ends at the last accepted
    // number.
    EXPECT_EQ(sequence(), 999999999999999999u);
}

// After audio event 5, transport numbers 3 and 5 are Old; transport 6 is then accepted, which
// makes audio 6 Old.
TEST_F(AudioEventsTest, BothPathsShareOneCounter) {
    ASSERT_EQ(event("5 CALL_START").status, 200);
    expectError(event("3 PLAY", "/receiver/transport"), 409, "Old event");
    expectError(event("5 PLAY", "/receiver/transport"), 409, "Old event");
    // Transport words are exact, and a line end after one is no word at all.
    expectError(event("6 play", "/receiver/transport"), 400, "Invalid transport");
    // The line end stays part of the word, so it fails the transport-word check; extra spaces
    // break the number-and-word split and fail the general event check.
    expectError(event("6 PLAY\n", "/receiver/transport"), 400, "Invalid transport");
    expectError(event("6  PLAY", "/receiver/transport"), 400, "Invalid event");
    expectError(event("6 PLAY ", "/receiver/transport"), 400, "Invalid event");
    EXPECT_EQ(event("6 PLAY", "/receiver/transport").status, 200);
    expectError(event("6 CALL_END"), 409, "Old event");
    EXPECT_EQ(sequence(), 6u);
}

// At 50 s, an accepted event sets lastSignal to now and extends the owner's lease to now plus 120
// s.
TEST_F(AudioEventsTest, AcceptedEventsRenewLivenessAndTheLease) {
    clock.advance(50s);
    ASSERT_EQ(event("1 STREAM_READY").status, 200);
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.audio.lastSignal, clock.now());
    EXPECT_EQ(rcv.ownerUntil, clock.now() + 120s);
    EXPECT_EQ(rcv.audio.sequence, 1u);
}

// recovering and retries survive an event that repeats the current phase and are reset by any
// event that changes it; the phase after SetUp is the one STREAM_READY names.
TEST_F(AudioEventsTest, APhaseChangeStartsRecoveryAfresh) {
    auto setRecovery = [&] {
        std::lock_guard lock(rcv.mu);
        rcv.audio.recovering = true;
        rcv.audio.retries = 2;
    };
    auto recovery = [&] {
        std::lock_guard lock(rcv.mu);
        return std::pair(rcv.audio.recovering, rcv.audio.retries);
    };
    setRecovery();
    ASSERT_EQ(event("1 STREAM_READY").status, 200);  // already the phase: kept
    EXPECT_EQ(recovery(), std::pair(true, 2));
    // With no Play requested, CALL_START answers CALVENOR_PAUSED.
    ASSERT_EQ(event("2 CALL_START").body, "CALVENOR_PAUSED");  // nothing requested yet
    EXPECT_EQ(recovery(), std::pair(false, 0));
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_EQ(rcv.audio.phase, audioPhase::callStart);
    }
    setRecovery();
    ASSERT_EQ(event("3 CALL_END").status, 200);
    EXPECT_EQ(recovery(), std::pair(false, 0));
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.audio.phase, audioPhase::callEnd);
}

// After a SOAP Play, CALL_START answers CALL_INTERRUPTION and CALL_END answers WAITING_FOR_STREAM;
// the reply reflects the state after the event has been applied.
TEST_F(AudioEventsTest, TheReplyIsTheStatusWordAfterReconciling) {
    ASSERT_EQ(soap("Play").status, 200);
    auto w = event("1 CALL_START");
    EXPECT_EQ(w.body, "CALL_INTERRUPTION");
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(event("2 CALL_END").body, "WAITING_FOR_STREAM");
    ASSERT_EQ(event("3 STREAM_READY").status, 200);
    {
        std::lock_guard lock(rcv.mu);
        rcv.audio.recovering = true;
    }
    // The same phase again keeps the recovery, which the status word reports.
    EXPECT_EQ(event("4 STREAM_READY").body, "RECOVERY");
}

// 24.9 s between events keeps the session alive; exactly 25 s after the last accepted event, the
// next event is refused and the receiver stops.
TEST_F(AudioEventsTest, TheSessionExpiresTwentyFiveSecondsAfterTheLastEvent) {
    ASSERT_EQ(event("1 STREAM_READY").status, 200);
    clock.advance(24900ms);
    ASSERT_EQ(event("2 STREAM_READY").status, 200);
    clock.advance(25s);
    const auto gen = rcv.generation;
    expectError(event("3 STREAM_READY"), 409, "Session expired");
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_EQ(rcv.state, kStopped);
        // The stop raises the generation and clears the URI, the owner and the epoch.
        EXPECT_GT(rcv.generation, gen);
        EXPECT_TRUE(rcv.uri.empty());
        EXPECT_TRUE(rcv.ownerHash.empty());
        EXPECT_TRUE(rcv.audio.epoch.empty());
    }
    // With no stream owned any more, both events and GET fail at the stream check, before the
    // epoch check is reached.
    expectError(event("4 STREAM_READY"), 409, "Wrong stream");
    expectError(call(Call().method("GET")), 409, "Wrong stream");
}

// lastSignal is still unset because no event has been accepted, so 100 s (well past 25 s) leaves
// both the epoch and the first event valid.
TEST_F(AudioEventsTest, ASessionWithoutEventsDoesNotExpireThisWay) {
    clock.advance(100s);
    EXPECT_EQ(call(Call().method("GET")).body, epoch);
    EXPECT_EQ(event("1 STREAM_READY").status, 200);
}

// A new URI brings a new epoch and resets the numbering: the old epoch is refused, GET gives a
// different one, and 1 is accepted after 7.
TEST_F(AudioEventsTest, ANewStreamEndsTheOldEpochAndNumbering) {
    ASSERT_EQ(event("7 STREAM_READY").status, 200);
    const std::string next = "http://192.168.1.20:8080/master/s2/live";
    ASSERT_EQ(soap("SetAVTransportURI", "<CurrentURI>" + next + "</CurrentURI>").status, 200);
    expectError(call(Call().body("8 STREAM_READY").stream(next)), 409, "Wrong session");
    auto fresh = call(Call().method("GET").stream(next));
    ASSERT_EQ(fresh.status, 200);
    EXPECT_NE(fresh.body, epoch);
    EXPECT_EQ(call(Call().body("1 STREAM_READY").stream(next).epoch(fresh.body)).status, 200);
}

// PAUSE sets ManualPause and saves it to the file before answering CALVENOR_PAUSED; PLAY clears it
// and marks playback as requested.
TEST_F(AudioEventsTest, TransportWishesAreStoredThroughTheManualPause) {
    auto w = event("1 PAUSE", "/receiver/transport");
    EXPECT_EQ(w.body, "CALVENOR_PAUSED");
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_TRUE(rcv.cfg.ManualPause);
    }
    EXPECT_TRUE(std::filesystem::exists(rcv.file)) << "the wish is saved";
    ASSERT_EQ(event("2 PLAY", "/receiver/transport").status, 200);
    std::lock_guard lock(rcv.mu);
    EXPECT_FALSE(rcv.cfg.ManualPause);
    EXPECT_TRUE(rcv.audio.requested) << "un-pausing is a request to play";
}

// A failed save is refused with 500 and changes nothing: ManualPause, the counter and lastSignal
// stay as they were, so number 4 is accepted afterwards.
TEST_F(AudioEventsTest, AWishThatCannotBeSavedKeepsItsNumber) {
    std::filesystem::create_directory(rcv.file + ".tmp");  // the save's temporary file cannot be made
    auto w = event("4 PAUSE", "/receiver/transport");
    expectError(w, 500, "Unable to save transport preference");
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_FALSE(rcv.cfg.ManualPause);
        EXPECT_EQ(rcv.audio.sequence, 0u);
        EXPECT_EQ(rcv.audio.lastSignal, TimePoint{});
    }
    EXPECT_EQ(event("4 STREAM_READY").status, 200);
}

// parseSequence accepts only 1 through 999999999999999999 written in plain digits; hex, signs,
// padding, trailing letters, zero and 19 digits all give an empty result.
TEST(ParseSequence, Table) {
    EXPECT_EQ(parseSequence("1"), 1u);
    EXPECT_EQ(parseSequence("999999999999999999"), 999999999999999999u);
    for (auto bad : {"", "0", "00", "01", "+1", "-1", " 1", "1 ", "1a", "0x1", "1000000000000000000"}) {
        EXPECT_FALSE(parseSequence(bad)) << bad;
    }
}

}  // namespace
}  // namespace calvenor
