// The receiver driven from every side at once, as the product drives it: a tablet's
// SOAP calls and audio events on connection threads, the window's buttons, the smart
// loop with a real media helper, playback attempts starting, ending and being cut
// off, retry timers, and sessions expiring. It must not deadlock (mediaMu before mu),
// must leave no attempt behind, and must keep the file equal to what it reports.
// Its main use is under ThreadSanitizer, which sees every unguarded access it makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"
#include "receiver/status_line.hpp"
#include "server/routes.hpp"
#include "smart/media_controller.hpp"
#include "smart/smart_loop.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_playback.hpp"
#include "support/helper_path.hpp"
#include "support/temp_dir.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string kTablet = "192.168.1.20:50000";
const std::string kToken(64, 'c');
constexpr const char* kAV = "urn:schemas-upnp-org:service:AVTransport:1";

class Contention : public ::testing::Test {
protected:
    Contention() : rcv(clock) {
        rcv.file = dir.file("receiver.json");
        rcv.cfg.PIN = "0420";
        rcv.cfg.Volume = 70;
        rcv.cfg.SmartAudio = true;
        rcv.cfg.Tokens[hash(kToken)] = true;
        rcv.seams.stream = streams.fn();
        // The real controller and process adapter, with the fake helper behind them,
        // so that its reader thread runs too.
        rcv.seams.platformMedia = [this]() -> std::unique_ptr<localMedia> {
            windowsMedia::Setup setup;
            setup.systemRoot = [] { return std::string("C:\\Windows"); };
            setup.spawn = [](const std::string&, const std::vector<std::string>&) {
                return platform::startProcess(test::testToolPath("fake_media_helper"), {"model"});
            };
            setup.answerTimeout = 5s;
            return std::make_unique<windowsMedia>(clock, std::move(setup));
        };
        rcv.setNotify([this] { ++notified; });
    }

    Response call(std::string method, std::string path, std::string body, Headers extra = {}) {
        Request req;
        req.method = std::move(method);
        req.path = std::move(path);
        req.target = req.path;
        req.headers = std::move(extra);
        req.headers.emplace_back("Authorization", "Bearer " + kToken);
        req.body = std::move(body);
        req.tls = true;
        req.remoteAddr = kTablet;
        Response w;
        handler(rcv, req, w);
        return w;
    }
    Response soap(const std::string& action, const std::string& inner = "") {
        return call("POST", "/av/control", "<s:Envelope><s:Body><u:X>" + inner + "</u:X></s:Body></s:Envelope>",
                    {{"SOAPACTION", std::string("\"") + kAV + "#" + action + "\""}});
    }
    // An audio event or transport wish for whatever session is current.
    void event(const std::string& path, const std::string& word) {
        std::string uri;
        std::string epoch;
        {
            std::lock_guard lock(rcv.mu);
            uri = rcv.uri;
            epoch = rcv.audio.epoch;
        }
        call("POST", path, std::to_string(++sequence) + " " + word, {{"X-Calv-Stream", uri}, {"X-Calv-Epoch", epoch}});
    }

    // Runs `body(i)` on a thread of its own until `limit` rounds or the time is up.
    template <class Body>
    void worker(int limit, Body body) {
        threads.emplace_back([this, limit, body] {
            for (int i = 0; i < limit && Steady::now() < until; ++i) body(i);
            ++finished;
        });
    }

    test::TempDir dir;
    test::FakeClock clock;
    test::FakeStreams streams;
    std::atomic<int> notified{0};
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<int> finished{0};
    Steady::time_point until = Steady::now() + 3s;
    std::vector<std::thread> threads;
    Receiver rcv;  // after the fakes: its tasks stop before they go
};

TEST_F(Contention, EverySideAtOnceLeavesAConsistentReceiver) {
    SmartLoop loop(rcv, 2ms);
    ASSERT_TRUE(loop.start());

    // The tablet's control point.
    worker(400, [this](int i) {
        soap("SetAVTransportURI", "<CurrentURI>http://192.168.1.20:8080/master/s" + std::to_string(i / 40) +
                                      "/live</CurrentURI>");
        soap("Play");
        soap("GetTransportInfo");
        soap("SetVolume", "<DesiredVolume>" + std::to_string(i % 101) + "</DesiredVolume>");
        if (i % 3 == 0) soap("Pause");
        if (i % 25 == 24) soap("Stop");
    });
    // The tablet's audio events and transport wishes; now and then its stream ends.
    worker(400, [this](int i) {
        static constexpr const char* kPhases[] = {"STREAM_READY", "CALL_START", "CALL_END", "STREAM_READY"};
        event("/receiver/audio", kPhases[i % 4]);
        if (i % 7 == 0) event("/receiver/transport", i % 2 ? "PLAY" : "PAUSE");
        if (i % 11 == 0) streams.endStreams();
    });
    // The window: status, buttons, the smart switch, a rename; time passes in jumps
    // that expire the owner's lease and the audio session.
    worker(400, [this](int i) {
        (void)statusLine(rcv);
        (void)rcv.snapshot();
        rcv.volume(i % 101);
        if (i % 5 == 0) rcv.toggle();
        if (i % 10 == 0) {
            ASSERT_TRUE(rcv.rename("Room " + std::to_string(i)));
        }
        if (i % 40 == 20) rcv.toggleSmart();
        if (i % 50 == 49) clock.advance(kOwnerLease + 1s);
    });

    // A lock taken in the wrong order shows as threads that never finish.
    const bool done = test::eventually([&] { return finished.load() == static_cast<int>(threads.size()); }, 120s);
    ASSERT_TRUE(done) << "the workers are stuck: a deadlock";
    for (auto& t : threads) t.join();

    rcv.stop();
    EXPECT_TRUE(test::eventually([&] { return streams.running() == 0; }, 30s)) << "an attempt outlived its stop";
    Config kept;
    {
        std::lock_guard lock(rcv.mu);
        EXPECT_EQ(rcv.state, kStopped);
        EXPECT_FALSE(rcv.cancel);
        kept = rcv.cfg;
    }
    // What the receiver reports is what a restart would load.
    auto text = platform::readWholeFile(rcv.file);
    ASSERT_TRUE(text);
    auto stored = decodeConfig(*text);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Name, kept.Name);
    EXPECT_EQ(stored->SmartAudio, kept.SmartAudio);
    EXPECT_EQ(stored->ManualPause, kept.ManualPause);
    EXPECT_GT(notified.load(), 0);
}

}  // namespace
}  // namespace calvenor
