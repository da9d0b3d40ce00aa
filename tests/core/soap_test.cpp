// SOAP control through the route table: the order of the checks, each action's
// effect on the receiver, and the replies.
#include <gtest/gtest.h>

#include <filesystem>

#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"
#include "server/routes.hpp"
#include "server/soap.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;

// Service types as they appear in SOAPAction headers and as the namespace of each reply.
constexpr const char* kAV = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRC = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr const char* kCM = "urn:schemas-upnp-org:service:ConnectionManager:1";
// The stream sits on the tablet's own host with an explicit port, which the URL checks below
// require.
const std::string kStream = "http://192.168.1.20:8080/master/s1/live";
const std::string kTablet = "192.168.1.20:50000";

// Wraps arguments in a SOAP envelope with InstanceID 0. The action element's name and namespace
// are arbitrary because the action is read from the SOAPAction header.
std::string args(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:Act xmlns:u=\"urn:x\"><InstanceID>0</InstanceID>" +
           inner + "</u:Act></s:Body></s:Envelope>";
}

// The expected reply: an element named after the action plus "Response", in the namespace given by
// typ.
std::string reply(const std::string& typ, const std::string& act, const std::string& body) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
           act + "Response xmlns:u=\"" + typ + "\">" + body + "</u:" + act + "Response></s:Body></s:Envelope>";
}

class SoapTest : public ::testing::Test {
protected:
    SoapTest() : rcv(clock) {
        rcv.file = dir.file("receiver.json");
        rcv.cfg.PIN = "0420";
        // Starts the volume at 70, which the GetVolume replies report.
        rcv.cfg.Volume = 70;
        // A stream that plays until it is stopped, so that a started attempt stays
        // current while a test looks at it.
        rcv.seams.stream = [](CancelToken& ctx, const std::string&, const GainFn&, const BeforeFn&,
                              const StartedFn&) {
            // Waits on the real steady clock, so advancing the fake clock never ends the stream;
            // only cancellation through ctx does.
            ctx.waitUntil(std::chrono::steady_clock::now() + 60s);
            return cancelledError();
        };
    }

    // One request; every part defaults to a POST to "/av/control" over TLS from the tablet.
    struct Call {
        // Defaults: a POST to /av/control over TLS from the tablet, with no action header, token
        // or body.
        std::string path_ = "/av/control", action_, token_, body_, remote_ = kTablet, method_ = "POST";
        bool tls_ = true;
        // The comma operator assigns first, then returns *this so the setters can chain.
        Call& path(std::string v) { return path_ = std::move(v), *this; }
        Call& action(std::string v) { return action_ = std::move(v), *this; }  // SOAPACTION as sent
        Call& token(std::string v) { return token_ = std::move(v), *this; }
        Call& body(std::string v) { return body_ = std::move(v), *this; }
        Call& remote(std::string v) { return remote_ = std::move(v), *this; }
        Call& method(std::string v) { return method_ = std::move(v), *this; }
        Call& tls(bool v) { return tls_ = v, *this; }
    };
    Response call(const Call& c) {
        Request req;
        req.method = c.method_;
        req.path = c.path_;
        req.target = c.path_;
        // Empty fields are left out entirely, so a test can send no SOAPAction header or no token
        // at all.
        if (!c.action_.empty()) req.headers.emplace_back("SOAPAction", c.action_);
        if (!c.token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.token_);
        req.body = c.body_;
        req.tls = c.tls_;
        req.remoteAddr = c.remote_;
        Response w;
        handler(rcv, req, w);
        return w;
    }
    // The usual form: quoted "<type>#<action>".
    Response act(const std::string& token, const std::string& action, const std::string& body = args(""),
                 const std::string& path = "/av/control", const std::string& typ = kAV) {
        // The usual header form: a quoted "<type>#<action>".
        return call(Call().path(path).action("\"" + typ + "#" + action + "\"").token(token).body(body));
    }
    // An empty CurrentURIMetaData element goes along with the URI.
    Response setUri(const std::string& token, const std::string& uri, const std::string& remote = kTablet) {
        return call(Call().action(std::string("\"") + kAV + "#SetAVTransportURI\"").token(token).body(args("<CurrentURI>" + uri + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")).remote(remote));
    }
    // A paired tablet that owns nothing.
    std::string paired() {
        Request req;
        req.method = "POST";
        req.path = "/pair";
        req.body = "0420";
        req.tls = true;
        req.remoteAddr = kTablet;
        Response w;
        handler(rcv, req, w);
        EXPECT_EQ(w.status, 200) << w.body;
        // releaseLocked is called with rcv.mu held, like every other ...Locked call in these
        // tests.
        std::lock_guard lock(rcv.mu);
        rcv.releaseLocked();  // pairing claimed the receiver; start unowned
        return w.body;
    }

    test::TempDir dir;
    test::FakeClock clock;
    Receiver rcv;
};

void expectError(const Response& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.body, message + "\n");
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff");
}

// On /cm/control, GetProtocolInfo needs no TLS, no token and no private peer, and never parses its
// body. The three headers show the full quoted form, the bare name and stray quotes and spaces all
// accepted.
TEST_F(SoapTest, GetProtocolInfoNeedsNothingOnTheConnectionManagerOnly) {
    const std::string sink =
        "<Source></Source><Sink>http-get:*:audio/L16;rate=44100;channels=2:*,"
        "http-get:*:audio/L16;rate=48000;channels=2:*</Sink>";
    for (std::string action : {std::string("\"") + kCM + "#GetProtocolInfo\"", std::string("GetProtocolInfo"),
                               std::string("  \"\"GetProtocolInfo\"  ")}) {
        auto w = call(Call().path("/cm/control").action(action).body("not even XML").remote("8.8.8.8:1").tls(false));
        EXPECT_EQ(w.status, 200) << action;
        EXPECT_EQ(w.get("Content-Type"), "text/xml; charset=utf-8");
        EXPECT_EQ(w.body, reply(kCM, "GetProtocolInfo", sink));
    }
    // Elsewhere it is an ordinary action: it needs pairing, then is unknown.
    expectError(call(Call().path("/av/control").action("GetProtocolInfo").tls(false)), 401, "Pair first");
    std::string t = paired();
    expectError(act(t, "GetProtocolInfo"), 400, "Unknown action");
    // On /cm/control with AVTransport's type, the header does not name ConnectionManager's
    // GetProtocolInfo, so it is an unknown action.
    expectError(call(Call().path("/cm/control").action(std::string("\"") + kAV + "#GetProtocolInfo\"").token(t)),
                400, "Unknown action");
}

// The order of checks is method (405), then authorization (401), then ownership (423), then the
// action lookup (400).
TEST_F(SoapTest, ChecksComeInTheirOrder) {
    std::string t = paired();
    // 405 before anything else, even for GetProtocolInfo.
    expectError(call(Call().path("/cm/control").action("GetProtocolInfo").method("GET")), 405, "Method");
    // A PUT is refused with 405 even though it carries no SOAPAction header.
    expectError(call(Call().path("/rc/control").method("PUT")), 405, "Method");
    // 401: no TLS, no token, a wrong token; before the body is looked at.
    expectError(call(Call().action("Play").token(t).tls(false)), 401, "Pair first");
    expectError(call(Call().action("Play")), 401, "Pair first");
    expectError(call(Call().action("Play").token(std::string(64, 'f'))), 401, "Pair first");
    // 423 before the action is even looked at, unknown actions included.
    ASSERT_EQ(setUri(t, kStream).status, 200);
    std::string other(64, 'b');
    // Pairs other by storing its hash directly, without a save.
    rcv.cfg.Tokens[hash(other)] = true;
    for (auto a : {"GetVolume", "Nonsense", "Play", "SetAVTransportURI"}) {
        auto w = act(other, a);
        expectError(w, 423, "RECEIVER BUSY");
        EXPECT_EQ(w.get("Retry-After"), "5");
    }
    // Without an owner the unknown action is reached.
    act(t, "Stop");
    expectError(act(other, "Nonsense"), 400, "Unknown action");
}

// An incomplete body is refused even when empty. A body one byte over kSoapBodyLimit is refused,
// and one of exactly the limit is served. GetVolume succeeds on a body of spaces, so this action
// never parses the body. The bare token without "Bearer " is accepted.
TEST_F(SoapTest, ABodyCutShortIsABadRequest) {
    std::string t = paired();
    Request req;
    req.method = "POST";
    req.path = "/rc/control";
    req.headers = {{"SOAPAction", "GetVolume"}, {"Authorization", t}};
    req.tls = true;
    req.remoteAddr = kTablet;
    req.bodyComplete = false;
    Response w;
    handler(rcv, req, w);
    expectError(w, 400, "Bad request");
    req.bodyComplete = true;
    req.body.assign(kSoapBodyLimit + 1, ' ');
    // Resetting w keeps the previous status and headers from leaking into the next check.
    w = {};
    handler(rcv, req, w);
    expectError(w, 400, "Bad request");
    req.body.assign(kSoapBodyLimit, ' ');
    w = {};
    handler(rcv, req, w);
    EXPECT_EQ(w.status, 200) << w.body;
}

// Surrounding blanks and quotes are stripped. A type before '#' must match the service the action
// belongs to, the name is case-sensitive, and an empty type or an empty header is unknown.
TEST_F(SoapTest, ActionNamesFromTheHeader) {
    std::string t = paired();
    const std::string vol = reply(kRC, "GetVolume", "<CurrentVolume>70</CurrentVolume>");
    struct Case {
        std::string header;
        bool ok;
    } cases[] = {
        {std::string("\"") + kRC + "#GetVolume\"", true},
        {std::string(kRC) + "#GetVolume", true},
        {"GetVolume", true},
        {"\"GetVolume\"", true},
        {" \t\"GetVolume\" ", true},
        {std::string("\"") + kAV + "#GetVolume\"", false},  // another service's type
        {"getvolume", false},
        {"#GetVolume", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto w = call(Call().path("/rc/control").action(c.header).token(t));
        if (c.ok) {
            EXPECT_EQ(w.body, vol) << c.header;
        } else {
            expectError(w, 400, "Unknown action");
        }
    }
    // Any control URL serves any action; only the reply's namespace follows the URL.
    EXPECT_EQ(call(Call().path("/cm/control").action("GetVolume").token(t)).body,
              reply(kCM, "GetVolume", "<CurrentVolume>70</CurrentVolume>"));
}

// An accepted URI claims the receiver for 120 seconds, stores the URI, sets mediaCycle to 1 and
// creates a 64-character lowercase hexadecimal epoch.
TEST_F(SoapTest, SetAVTransportURIStartsASessionAndClaimsTheReceiver) {
    std::string t = paired();
    auto w = setUri(t, kStream);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, reply(kAV, "SetAVTransportURI", ""));
    std::string epoch;
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_EQ(rcv.ownerHash, hash(t));
        EXPECT_EQ(rcv.ownerUntil, clock.now() + 120s);
        EXPECT_EQ(rcv.uri, kStream);
        EXPECT_EQ(rcv.mediaCycle, 1u);
        EXPECT_EQ(rcv.audio.epoch.size(), 64u);
        EXPECT_EQ(rcv.audio.epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
        epoch = rcv.audio.epoch;
        // Pretend the session has been running.
        rcv.audio.sequence = 9;
        rcv.audio.requested = true;
        rcv.state = kPlaying;
    }
    // Captured to show that repeating the same URL starts no new attempt.
    const auto gen = rcv.generation;

    // The same URL again: the lease is renewed, nothing else moves.
    clock.advance(30s);
    ASSERT_EQ(setUri(t, kStream).status, 200);
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_EQ(rcv.audio.epoch, epoch);
        EXPECT_EQ(rcv.audio.sequence, 9u);
        EXPECT_TRUE(rcv.audio.requested);
        EXPECT_EQ(rcv.state, kPlaying);
        EXPECT_EQ(rcv.generation, gen);
        EXPECT_EQ(rcv.mediaCycle, 1u);
        EXPECT_EQ(rcv.ownerUntil, clock.now() + 120s);
    }

    // Another URL: playback stops, a new epoch, the request and numbering start over.
    const std::string next = "http://192.168.1.20:8080/master/s2/live";
    ASSERT_EQ(setUri(t, next).status, 200);
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_NE(rcv.audio.epoch, epoch);
        EXPECT_EQ(rcv.audio.epoch.size(), 64u);
        EXPECT_EQ(rcv.audio.sequence, 0u);
        EXPECT_FALSE(rcv.audio.requested);
        EXPECT_EQ(rcv.state, kStopped);
        EXPECT_EQ(rcv.generation, gen + 1);
        EXPECT_EQ(rcv.uri, next);
        EXPECT_EQ(rcv.mediaCycle, 1u) << "a stream was already set";
    }

    // After Stop the next URL begins a new stream period.
    ASSERT_EQ(act(t, "Stop").status, 200);
    ASSERT_EQ(setUri(t, next).status, 200);
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.mediaCycle, 2u);
}

TEST_F(SoapTest, SetAVTransportURIRefusalsChangeNothing) {
    std::string t = paired();
    // Refused: no port, a host other than the caller's, https, and an empty URI.
    for (std::string uri : {std::string("http://192.168.1.20/master/x/live"), std::string("http://192.168.1.21:1/master/x/live"),
                            std::string("https://192.168.1.20:1/master/x/live"), std::string("")}) {
        expectError(setUri(t, uri), 400, "Invalid local PCM URL");
    }
    // A URL on the tablet's own address is refused when it asks from elsewhere.
    expectError(setUri(t, kStream, "192.168.1.99:5"), 400, "Invalid local PCM URL");
    // Public peers are refused even for their own address.
    expectError(setUri(t, "http://8.8.8.8:80/master/x/live", "8.8.8.8:5"), 400, "Invalid local PCM URL");
    // A refused URI leaves no URI, no owner, and a mediaCycle of 0.
    std::lock_guard lock(rcv.mu);
    EXPECT_TRUE(rcv.uri.empty());
    EXPECT_TRUE(rcv.ownerHash.empty());
    EXPECT_EQ(rcv.mediaCycle, 0u);
}

TEST_F(SoapTest, TransportActionsBelongToTheOwner) {
    std::string t = paired();
    // With no owner, every transport action answers 409.
    expectError(act(t, "Play"), 409, "No session");
    expectError(act(t, "Pause"), 409, "No session");
    expectError(act(t, "Stop"), 409, "No session");
    // Owner through /status, no stream yet.
    {
        std::lock_guard lock(rcv.mu);
        // Stands for a tablet that claimed the receiver through /status: it owns the receiver but
        // has no URI, so Play answers 400 "No stream".
        ASSERT_TRUE(rcv.claimLocked(hash(t)));
    }
    expectError(act(t, "Play"), 400, "No stream");

    ASSERT_EQ(setUri(t, kStream).status, 200);
    // Play sets audio.requested and Pause clears it.
    EXPECT_EQ(act(t, "Play").body, reply(kAV, "Play", ""));
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_TRUE(rcv.audio.requested);
    }
    EXPECT_EQ(act(t, "Pause").body, reply(kAV, "Pause", ""));
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_FALSE(rcv.audio.requested);
    }
    auto gen = rcv.generation;
    EXPECT_EQ(act(t, "Stop").body, reply(kAV, "Stop", ""));
    std::lock_guard lock(rcv.mu);
    EXPECT_EQ(rcv.state, kStopped);
    // Stop stops the session, increments generation, releases the owner and clears both the URI
    // and the epoch.
    EXPECT_GT(rcv.generation, gen);
    EXPECT_TRUE(rcv.ownerHash.empty());
    EXPECT_TRUE(rcv.uri.empty());
    EXPECT_TRUE(rcv.audio.epoch.empty());
}

TEST_F(SoapTest, GetActionsReportTheCurrentFields) {
    std::string t = paired();
    const std::string amp = "http://192.168.1.20:8080/master/a&amp;b/live";
    // The character reference in the URI is decoded when stored (&amp; becomes &) and escaped
    // again in every reply.
    ASSERT_EQ(setUri(t, amp).status, 200);
    {
        std::lock_guard lock(rcv.mu);
        ASSERT_EQ(rcv.uri, "http://192.168.1.20:8080/master/a&b/live");
        rcv.state = kPausedPlayback;
    }
    EXPECT_EQ(act(t, "GetTransportInfo").body,
              reply(kAV, "GetTransportInfo",
                    "<CurrentTransportState>PAUSED_PLAYBACK</CurrentTransportState><CurrentTransportStatus>OK"
                    "</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"));
    EXPECT_EQ(act(t, "GetMediaInfo").body,
              reply(kAV, "GetMediaInfo", "<CurrentURI>" + amp + "</CurrentURI><NrTracks>1</NrTracks>"));
    EXPECT_EQ(act(t, "GetPositionInfo").body,
              reply(kAV, "GetPositionInfo",
                    "<Track>1</Track><TrackURI>" + amp + "</TrackURI><RelTime>00:00:00</RelTime>"));
    act(t, "Stop");
    EXPECT_EQ(act(t, "GetTransportInfo").body.find("<CurrentTransportState>STOPPED<") != std::string::npos, true);
    // After Stop the URI is empty, but NrTracks still reads 1.
    EXPECT_EQ(act(t, "GetMediaInfo").body, reply(kAV, "GetMediaInfo", "<CurrentURI></CurrentURI><NrTracks>1</NrTracks>"));
}

// Accepted: an optional sign, then decimal digits, with leading zeros allowed, −0 counted as 0,
// and a range of 0..100. Blanks, fractions, hexadecimal, a lone sign, an empty or missing element,
// and overflow are all refused. Numeric character references are decoded first, so &#x35;&#x30; is
// read as 50.
TEST_F(SoapTest, SetVolumeParsesAnOptionalSignAndDigitsOnly) {
    std::string t = paired();
    const auto savedAt = std::filesystem::last_write_time(rcv.file);
    struct Case {
        std::string arg;  // the whole DesiredVolume element, or nothing
        int want;         // -1: refused
    } cases[] = {
        {"<DesiredVolume>0</DesiredVolume>", 0},       {"<DesiredVolume>100</DesiredVolume>", 100},
        {"<DesiredVolume>+50</DesiredVolume>", 50},    {"<DesiredVolume>-0</DesiredVolume>", 0},
        {"<DesiredVolume>007</DesiredVolume>", 7},     {"<DesiredVolume>101</DesiredVolume>", -1},
        {"<DesiredVolume>-1</DesiredVolume>", -1},     {"<DesiredVolume></DesiredVolume>", -1},
        {"", -1},                                      {"<DesiredVolume> 50</DesiredVolume>", -1},
        {"<DesiredVolume>50 </DesiredVolume>", -1},    {"<DesiredVolume>5.0</DesiredVolume>", -1},
        {"<DesiredVolume>+</DesiredVolume>", -1},      {"<DesiredVolume>0x10</DesiredVolume>", -1},
        {"<DesiredVolume>99999999999999999999</DesiredVolume>", -1},
        {"<DesiredVolume>&#x35;&#x30;</DesiredVolume>", 50},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(rcv.mu);
            // Resetting to 33 before each case shows that a refused value leaves the volume
            // unchanged.
            rcv.cfg.Volume = 33;
        }
        auto w = act(t, "SetVolume", args(c.arg), "/rc/control", kRC);
        if (c.want < 0) {
            expectError(w, 400, "Invalid volume");
            EXPECT_EQ(rcv.gain(), 33) << c.arg;
        } else {
            EXPECT_EQ(w.body, reply(kRC, "SetVolume", "")) << c.arg;
            EXPECT_EQ(rcv.gain(), c.want) << c.arg;
        }
    }
    // SetVolume changes the volume in memory only; the file's write time stays the same.
    EXPECT_EQ(std::filesystem::last_write_time(rcv.file), savedAt) << "the volume is not saved by itself";
}

TEST_F(SoapTest, EveryAcceptedActionRenewsTheLeaseAndALapsedOwnerMakesWay) {
    std::string t = paired();
    ASSERT_EQ(setUri(t, kStream).status, 200);
    clock.advance(100s);
    // At 100 seconds into the 120-second lease, any accepted action moves the lease end to now +
    // 120 seconds.
    ASSERT_EQ(act(t, "GetVolume", args(""), "/rc/control", kRC).status, 200);
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_EQ(rcv.ownerUntil, clock.now() + 120s) << "any accepted action renews the lease";
    }
    // A lapsed lease of an owner that is not playing: another tablet may take over.
    std::string other(64, 'c');
    rcv.cfg.Tokens[hash(other)] = true;
    clock.advance(121s);
    // 121 seconds later the lease has lapsed. Another paired token is then served, and the old
    // owner is released along with its URI.
    EXPECT_EQ(act(other, "GetVolume", args(""), "/rc/control", kRC).status, 200);
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_TRUE(rcv.ownerHash.empty());
        EXPECT_TRUE(rcv.uri.empty());
    }
    // A token unpaired (as by a PIN change) is refused.
    rcv.cfg.Tokens[hash(other)] = false;
    expectError(act(other, "GetVolume"), 401, "Pair first");
}

// The whole int64 range is accepted exactly. One past the maximum, a doubled sign and an
// underscore separator each give no value.
TEST(ParseDecimal, Limits) {
    EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(parseDecimal("9223372036854775808"));
    EXPECT_FALSE(parseDecimal("--1"));
    EXPECT_FALSE(parseDecimal("1_000"));
}

}  // namespace
}  // namespace calvenor
