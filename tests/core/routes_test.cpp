// The route table, the probes and pairing, driven through the handler directly.
#include <gtest/gtest.h>

#include <filesystem>

#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"
#include "server/routes.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;

// Fixture shared by every routes test: a fresh temporary directory, a fake clock and a receiver
// that saves into that directory with the PIN "0420".
class RoutesTest : public ::testing::Test {
protected:
    // rcv is built from clock, so clock must stay declared before rcv; members are constructed in
    // declaration order, and swapping them would hand the receiver a clock that does not exist
    // yet.
    RoutesTest() : rcv(clock) {
        rcv.file = dir.file("receiver.json");
        rcv.cfg.PIN = "0420";
    }

    // Builds a request exactly as the server would and runs handler on it directly. The defaults
    // are TLS on and a private-address peer, so each test only spells out what it changes.
    Response call(std::string method, std::string path, std::string token = "", std::string body = "",
                  bool tls = true, std::string remote = "192.168.1.20:50000") {
        Request req;
        req.method = std::move(method);
        req.path = std::move(path);
        req.target = req.path;
        // The header name is lowercase here, while other tests send "Authorization"; both forms
        // reach the handler.
        if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
        req.body = std::move(body);
        req.tls = tls;
        req.remoteAddr = std::move(remote);
        Response w;
        handler(rcv, req, w);
        return w;
    }
    // The PIN travels as the whole body. A token header, when given, marks the request as a
    // re-pairing.
    Response pairWith(std::string pin, std::string token = "", std::string path = "/pair",
                      std::string remote = "192.168.1.20:50000") {
        return call("POST", std::move(path), std::move(token), std::move(pin), true, std::move(remote));
    }
    // Pairing through /pair also makes the new token the owner, with a 120-second lease, which
    // several tests rely on. EXPECT rather than ASSERT lets the test go on with the error body.
    std::string pairedToken() {
        auto w = pairWith("0420");
        EXPECT_EQ(w.status, 200) << w.body;
        return w.body;
    }
    // A directory sitting at the temporary save path makes the next save fail, which is how
    // FailedSaveDiscardsTheNewToken reaches its 500 replies.
    void breakSaving() { std::filesystem::create_directory(rcv.file + ".tmp"); }

    test::TempDir dir;
    test::FakeClock clock;
    Receiver rcv;
};

// Every error reply has the same shape: the message plus a newline, served as UTF-8 plain text
// with nosniff.
void expectError(const Response& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.body, message + "\n");
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff");
}

// A wrong method, a missing token and a lowercase method all give the same 404 as an unknown path,
// so these routes never answer 405 or 401. "/status/" and "/STATUS" show that paths match exactly.
TEST_F(RoutesTest, UnknownPathsAndFailedConditionsEndIn404) {
    std::string token = pairedToken();
    struct Case {
        std::string method, path, token;
    } cases[] = {
        {"GET", "/status/", token}, {"GET", "/STATUS", token}, {"GET", "/", ""},
        {"POST", "/receiver/mute", token}, {"GET", "/receiver/mute", ""}, {"get", "/receiver/mute", token},
        {"GET", "/nothing-here", token},
    };
    for (const auto& c : cases) expectError(call(c.method, c.path, c.token), 404, "404 page not found");
}

TEST_F(RoutesTest, StatusNeedsTlsAndAPairedTokenThenClaimsTheReceiver) {
    std::string a = pairedToken();
    rcv.stop();  // pairing made `a` the owner; start from an idle receiver
    // A paired token sent without TLS is refused exactly like an unknown one.
    expectError(call("GET", "/status", a, "", false), 401, "Pair first");
    // The token has the right length (64 characters) but was never paired.
    expectError(call("GET", "/status", std::string(64, '0')), 401, "Pair first");
    auto w = call("GET", "/status", a);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "OK");
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.ownerHash, hash(a));
    // The lease runs for 120 seconds from the fake clock's current time.
    EXPECT_EQ(rcv.ownerUntil, clock.now() + 120s);
}

// Calls authorized directly, without going through the route table.
TEST_F(RoutesTest, TokenFormsThatAreAndAreNotAuthorised) {
    std::string a = pairedToken();
    auto with = [&](std::string header) {
        Request req;
        req.method = "GET";
        req.path = "/status";
        req.tls = true;
        req.headers.emplace_back("Authorization", std::move(header));
        return authorized(rcv, req);
    };
    EXPECT_TRUE(with("Bearer " + a));
    EXPECT_TRUE(with(a)) << "the prefix is optional";
    // Only "Bearer " with a capital B and exactly one space is accepted as a prefix. The two cases
    // after it show that a token one character short or one character long fails, so the
    // comparison is not a prefix match.
    EXPECT_FALSE(with("bearer " + a));
    EXPECT_FALSE(with("Bearer " + a.substr(1)));
    EXPECT_FALSE(with("Bearer " + a + "0"));
    EXPECT_FALSE(with("Bearer  " + a));
}

TEST_F(RoutesTest, AvailabilityReportsBusyUntilTheLapsedOwnerIsReleased) {
    // Availability needs TLS but no token. Without TLS it answers 403 rather than 401.
    expectError(call("GET", "/availability", "", "", false), 403, "TLS required");
    auto w = call("GET", "/availability");
    EXPECT_EQ(w.body, "AVAILABLE");
    EXPECT_EQ(w.get("Cache-Control"), "no-store");

    std::string a = pairedToken();  // now the owner
    w = call("GET", "/availability");
    expectError(w, 423, "RECEIVER BUSY");
    EXPECT_EQ(w.get("Retry-After"), "5");
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
    // A request that carries the owner's own token gets AVAILABLE even while the receiver is
    // owned.
    EXPECT_EQ(call("GET", "/availability", a).body, "AVAILABLE") << "the owner itself is not refused";

    // 121 seconds is one second past the 120-second lease. The availability probe itself releases
    // the lapsed owner, which is why ownerHash is empty afterwards.
    clock.advance(121s);
    EXPECT_EQ(call("GET", "/availability").body, "AVAILABLE");
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.ownerHash, "");
}

TEST_F(RoutesTest, SecondTabletIsBusyWhileTheFirstOwns) {
    std::string a = pairedToken();
    // /owner/pair hands out a second token without taking ownership away from a.
    std::string b = call("POST", "/owner/pair", "", "0420").body;
    ASSERT_EQ(b.size(), 64u);
    expectError(call("GET", "/status", b), 423, "RECEIVER BUSY");
    EXPECT_EQ(call("GET", "/status", a).body, "OK");
    clock.advance(121s);
    EXPECT_EQ(call("GET", "/status", b).body, "OK") << "a lapsed lease gives way";
}

// The mute probe answers 409 both to the owner before any stream is set and to a paired non-owner
// while a stream is set; neither case gets 423.
TEST_F(RoutesTest, MuteProbeAnswersOnlyTheOwnerOfALiveStream) {
    std::string a = pairedToken();
    std::string b = call("POST", "/owner/pair", "", "0420").body;
    expectError(call("GET", "/receiver/mute", a), 409, "No session");
    {
        std::lock_guard lock(rcv.mu);
        // Setting the URI under the lock stands in for a live stream.
        rcv.uri = "http://192.168.1.20:8080/pcm";
    }
    auto w = call("GET", "/receiver/mute", a);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "UNMUTED");
    expectError(call("GET", "/receiver/mute", b), 409, "No session");
}

// The checks run in this order: method (405), transport (403), body (400), then the PIN comparison
// (401). Only that last step counts as a failure.
TEST_F(RoutesTest, PairingChecksMethodTransportAndBodyBeforeCounting) {
    for (const char* path : {"/pair", "/owner/pair"}) {
        expectError(call("GET", path, "", "0420"), 405, "Method");
        // GET without TLS still gets 405, so the method is checked before TLS.
        expectError(call("GET", path, "", "0420", false), 405, "Method");
    }
    expectError(call("POST", "/pair", "", "0420", false), 403, "TLS required");
    expectError(call("POST", "/owner/pair", "", "0420", false), 403, "Private TLS network required");
    expectError(pairWith("0420", "", "/owner/pair", "8.8.8.8:5000"), 403, "Private TLS network required");
    // For /pair, 64 characters are compared (401 below) and 65 are refused unread. For /owner/pair
    // the limit is 32: 33 characters are refused and 32 are compared.
    expectError(pairWith(std::string(65, '0')), 400, "Invalid");
    Request cut;  // a body that stopped arriving is unreadable, not a short PIN
    cut.method = "POST";
    cut.path = "/pair";
    cut.tls = true;
    cut.body = "04";
    cut.bodyComplete = false;
    Response w;
    handler(rcv, cut, w);
    expectError(w, 400, "Invalid");
    expectError(pairWith(std::string(33, '0'), "", "/owner/pair"), 400, "Invalid");
    expectError(pairWith(std::string(64, '0')), 401, "Wrong PIN");
    expectError(pairWith(std::string(32, '0'), "", "/owner/pair"), 401, "Wrong PIN");
    std::lock_guard lock(rcv.mu);
    // Only the 64-zero and 32-zero bodies reached the comparison, so the count is 2.
    EXPECT_EQ(rcv.failures, 2) << "only the two compared bodies counted";
}

TEST_F(RoutesTest, ThePinMustMatchByteForByte) {
    // No trimming and no prefix match: a trailing newline, a space on either side, a shorter
    // string and a longer one are all wrong.
    for (const char* body : {"0420\n", " 0420", "0420 ", "042", "4200"}) {
        expectError(pairWith(body), 401, "Wrong PIN");
        std::lock_guard lock(rcv.mu);
        // Resetting the count after each attempt keeps these five wrong PINs from reaching the
        // lock-out.
        rcv.failures = 0;
    }
}

TEST_F(RoutesTest, FiveWrongPinsLockBothEndpointsForSixtySeconds) {
    // Failures from both endpoints add to one count, so the fifth wrong PIN on the next line
    // reaches the limit.
    for (int i = 0; i < 4; ++i) expectError(pairWith("1111", "", i % 2 ? "/pair" : "/owner/pair"), 401, "Wrong PIN");
    expectError(pairWith("1111"), 401, "Wrong PIN");
    // Once locked, even the correct PIN is refused without being compared.
    expectError(pairWith("0420"), 429, "Too many attempts. Try in 60 seconds.");
    expectError(pairWith("0420", "", "/owner/pair"), 429, "Too many attempts. Try in 60 seconds.");
    clock.advance(59s);
    // At 59 seconds the lock still holds; at exactly 60 seconds it has ended.
    expectError(pairWith("1111"), 429, "Too many attempts. Try in 60 seconds.");
    clock.advance(1s);
    expectError(pairWith("1111"), 401, "Wrong PIN");
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_EQ(rcv.failures, 1) << "a new count starts after the lock-out";
    }
    EXPECT_EQ(pairWith("0420").status, 200);
}

// After 4 wrong PINs the correct one resets the count even though the reply is 423. The next 4
// wrong PINs then leave the count at 4, one below the limit.
TEST_F(RoutesTest, ACorrectPinResetsTheCountEvenWhenRefusedAsBusy) {
    pairedToken();  // owner
    for (int i = 0; i < 4; ++i) pairWith("1111");
    // /pair with the right PIN is refused as busy while a owns the receiver.
    expectError(pairWith("0420"), 423, "RECEIVER BUSY");
    for (int i = 0; i < 4; ++i) expectError(pairWith("1111"), 401, "Wrong PIN");
    // /owner/pair does not check ownership, so it succeeds here.
    EXPECT_EQ(pairWith("0420", "", "/owner/pair").status, 200) << "no lock-out after 4 + correct + 4";
}

TEST_F(RoutesTest, OwnerPairingLeavesTheOwnerAlone) {
    std::string a = pairedToken();
    // Loopback and, on the next pairing, link-local peers count as the private network for
    // /owner/pair.
    auto w = pairWith("0420", "", "/owner/pair", "127.0.0.1:40000");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
    EXPECT_NE(w.body, a);
    EXPECT_EQ(pairWith("0420", "", "/owner/pair", "169.254.3.4:40000").status, 200);
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.ownerHash, hash(a));
    // Three tokens are stored: a plus the two owner pairings. None of the owner pairings changed
    // ownerHash.
    EXPECT_EQ(rcv.cfg.Tokens.size(), 3u);
}

TEST_F(RoutesTest, RePairingEchoesTheStoredTokenEvenAtTheCap) {
    std::string a = pairedToken();
    {
        std::lock_guard lock(rcv.mu);
        // Adds hashes of "0", "1" and so on until 128 tokens are stored; starting from a's entry,
        // that adds 127.
        for (int i = 0; rcv.cfg.Tokens.size() < 128; ++i) rcv.cfg.Tokens[hash(std::to_string(i))] = true;
    }
    std::string before = test::readText(rcv.file);
    // Re-pairing with a token that is already stored returns that same token, even with the table
    // full.
    auto again = pairWith("0420", a);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, a);
    Request req;  // the bare token without "Bearer " is echoed as sent
    req.method = "POST";
    req.path = "/pair";
    req.tls = true;
    req.body = "0420";
    req.headers.emplace_back("Authorization", a);
    Response w;
    handler(rcv, req, w);
    EXPECT_EQ(w.body, a);
    // The file's bytes are unchanged, so the echo path writes nothing.
    EXPECT_EQ(test::readText(rcv.file), before) << "re-pairing saves nothing";
    rcv.stop();  // a new tablet would otherwise meet the owner's busy reply first
    // Without a stored token the full table refuses new pairings, and the two endpoints give
    // different advice.
    expectError(pairWith("0420", ""), 409, "Reset PIN locally to clear paired devices");
    expectError(pairWith("0420", "", "/owner/pair"), 409, "Change PIN locally to clear paired devices");
}

TEST_F(RoutesTest, NewTokenIsStoredOnlyAsItsHash) {
    std::string t = pairedToken();
    EXPECT_EQ(t.size(), 64u);
    std::string file = test::readText(rcv.file);
    // The file holds only the hash; the plain token never appears in it.
    EXPECT_EQ(file.find(t), std::string::npos);
    EXPECT_NE(file.find(hash(t)), std::string::npos);
}

// When the save fails, the new token is neither kept in memory nor made the owner. The two
// endpoints report the failure with different messages.
TEST_F(RoutesTest, FailedSaveDiscardsTheNewToken) {
    breakSaving();
    expectError(pairWith("0420"), 500, "Cannot save pairing");
    expectError(pairWith("0420", "", "/owner/pair"), 500, "Save failed");
    std::lock_guard lock(rcv.mu);
    EXPECT_TRUE(rcv.cfg.Tokens.empty());
    EXPECT_EQ(rcv.ownerHash, "");
}

TEST(OwnerLan, PrivateLinkLocalAndLoopbackPeersOnly) {
    struct Case {
        const char* remote;
        bool want;
    } cases[] = {
        {"10.1.2.3:1", true},        {"172.16.0.1:1", true},     {"172.31.255.255:1", true},
        {"172.32.0.1:1", false},     {"192.168.0.9:1", true},    {"169.254.7.7:1", true},
        {"127.0.0.1:1", true},       {"8.8.8.8:1", false},       {"[::1]:1", true},
        {"[fd00::1]:1", true},       {"[fe80::1]:1", true},      {"[2001:db8::1]:1", false},
        {"[::ffff:192.168.1.2]:1", true}, {"[::ffff:8.8.8.8]:1", false}, {"192.168.1.2", false},
        {"garbage:1", false},        {"[fe80::1%eth0]:1", false}, {"010.0.0.1:1", false},
    };
    for (const auto& c : cases) {
        Request req;
        req.remoteAddr = c.remote;
        EXPECT_EQ(ownerLAN(req), c.want) << c.remote;
    }
}

}  // namespace
}  // namespace calvenor
