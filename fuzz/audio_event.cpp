// The owner's audio-session and transport events: method, headers and body, against a
// receiver with a live session. An input holds one or more requests, separated by
// NUL bytes, each written as
//
//   POST /receiver/audio [seconds to wait first]
//   Authorization: Bearer <token>
//   X-Calv-Stream: <stream URL>
//   X-Calv-Epoch: <epoch>
//
//   <body>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"
#include "server/audio_events.hpp"

using namespace calvenor;

namespace {

// Values the setup in LLVMFuzzerTestOneInput installs: kToken's hash is the owner's and is among
// the paired tokens, kEpoch is the current audio epoch and kStream the URI the session holds.
const std::string kToken(64, 'a');
const std::string kEpoch(64, 'e');
const std::string kStream = "http://192.168.1.20:8080/master/s1/live";

// Time stands still except when a request's wait moves `offset` forward. now() starts 1000 hours
// past its zero and wallNow() at the wall clock's zero, and both move by the same offset.
class StepClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint{} + std::chrono::hours(1000) + offset; }
    WallTime wallNow() const override { return WallTime{} + offset; }
    std::chrono::seconds offset{0};
};

// The manual pause is saved; its file goes to a folder of this process's own,
// removed when the process exits.
struct StateDir {
    // mkdtemp replaces the trailing XXXXXX inside path's own buffer with a unique name and creates
    // the folder. Without that folder there is nowhere to save, so the run aborts.
    StateDir() {
        path = (std::filesystem::temp_directory_path() / "calvenor-fuzz-XXXXXX").string();
        if (!mkdtemp(path.data())) std::abort();
    }
    ~StateDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& stateDir() {
    // A function-local static: the folder is made on first use and shared by every input the
    // process runs.
    static const StateDir dir;
    return dir.path;
}

// Returns the text up to the first newline and moves `s` past it; a last line with no newline
// empties `s`. A trailing CR is dropped, so CR LF and LF inputs read alike.
std::string_view nextLine(std::string_view& s) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

Request parseRequest(std::string_view text, std::chrono::seconds& wait) {
    Request req;
    // Every request arrives over TLS from the host that kStream names.
    req.tls = true;
    req.remoteAddr = "192.168.1.20:50000";
    std::string_view first = nextLine(text);
    auto sp = first.find(' ');
    req.method = first.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : first.substr(sp + 1);
    auto sp2 = rest.find(' ');
    req.path = rest.substr(0, sp2);
    req.target = req.path;
    if (sp2 != std::string_view::npos) {
        int s = 0;
        // Only the first three characters after the path count. Digits build the number and
        // anything else is skipped, so the wait stays within 0 to 999 s; "1x5" gives 15.
        for (char c : rest.substr(sp2 + 1, 3)) s = c >= '0' && c <= '9' ? s * 10 + (c - '0') : s;
        wait = std::chrono::seconds(s);
    }
    while (!text.empty()) {
        std::string_view line = nextLine(text);
        // The first empty line ends the headers, and all the rest of this request is the body.
        if (line.empty()) break;
        auto colon = line.find(':');
        // A line with no colon becomes a header whose name is the whole line and whose value is
        // empty.
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    req.body = text;
    // An oversized body is kept whole but flagged as incomplete.
    req.bodyComplete = req.body.size() <= kEventBodyLimit;
    return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StepClock clock;
    Receiver rcv(clock);
    rcv.file = joinPath(stateDir(), "receiver.json");
    // Playback never starts: each attempt fails at once with Closed, so nothing is fetched.
    rcv.seams.stream = [](CancelToken&, const std::string&, const GainFn&, const BeforeFn&, const StartedFn&) -> Error {
        return fail(Code::Closed, "play", "no stream here").error();
    };
    // Delayed callbacks are dropped, so only the immediate effects of each request and of update()
    // are exercised.
    rcv.seams.after = [](std::chrono::milliseconds, std::function<void()>) {};
    {
        // The session as pairing, SetAVTransportURI and a first event leave it.
        std::lock_guard lock(rcv.mu);
        rcv.cfg.PIN = "0420";
        rcv.cfg.Tokens[hash(kToken)] = true;
        // A second paired token that is not the owner's, so inputs can also act as a paired
        // non-owner.
        rcv.cfg.Tokens[hash(std::string(64, 'b'))] = true;
        rcv.ownerHash = hash(kToken);
        rcv.ownerUntil = clock.now() + kOwnerLease;
        rcv.uri = kStream;
        rcv.audio.epoch = kEpoch;
        rcv.audio.sequence = 1;
        rcv.audio.lastSignal = clock.now();
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // At most 16 requests per input, split at NUL bytes. The clock advances by each request's wait
    // before it is handled, so lease and signal ages grow across a sequence.
    for (int n = 0; n < 16 && !input.empty(); ++n) {
        auto nul = input.find('\0');
        std::string_view one = input.substr(0, nul);
        input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
        std::chrono::seconds wait{0};
        Request req = parseRequest(one, wait);
        clock.offset += wait;
        Response w;
        // One handler serves both paths; the flag is true only for /receiver/transport.
        audioControl(rcv, req, w, req.path == "/receiver/transport");
        rcv.update();
        // A successful POST must always answer with a body; an empty 200 stops the run.
        if (w.status == 200 && req.method == "POST" && w.body.empty()) std::abort();
    }
    return 0;
}
