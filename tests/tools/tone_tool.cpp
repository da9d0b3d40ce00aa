// Plays audio through the PCM engine and this OS's real wave output, for the tests
// that record what comes out of a PulseAudio null sink.
//   tone_tool [--rate HZ] [--gain PERCENT] [--ms DURATION] [--cancel-after MS] [--freq HZ] [--stdin] [--live]
// Plays a sine tone at half of full scale (or big-endian L16 stereo read from stdin)
// all there at once, or with --live each 40 ms of it when it is due, as a tablet sends it,
// for DURATION ms of audio (whole 40 ms buffers), or until --cancel-after ms after the first buffer was
// queued. Prints the engine's result and exits 0 when it is the expected one (the
// end of the stream, or the cancellation that was asked for).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/wave_out.hpp"
#include "playback/pcm_engine.hpp"

namespace {

using namespace calvenor;

class ToneSource final : public ByteSource {
public:
    ToneSource(int rate, double freq, std::size_t bytes, bool live)
        : rate_(rate), freq_(freq), left_(bytes), live_(live) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (live_) std::this_thread::sleep_until(start_ + std::chrono::microseconds(frame_ * 1'000'000 / rate_));
        std::size_t n = std::min(buf.size(), left_) & ~std::size_t{3};
        for (std::size_t i = 0; i < n; i += 4, ++frame_) {
            double v = 16384.0 * std::sin(2.0 * 3.141592653589793 * freq_ * static_cast<double>(frame_) / rate_);
            auto w = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
            buf[i] = buf[i + 2] = static_cast<std::uint8_t>(w >> 8);
            buf[i + 1] = buf[i + 3] = static_cast<std::uint8_t>(w & 0xff);
        }
        left_ -= n;
        return n;
    }

private:
    int rate_;
    double freq_;
    std::size_t left_;
    bool live_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::uint64_t frame_ = 0;
};

class StdinSource final : public ByteSource {
public:
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
        if (n == 0 && std::ferror(stdin)) return fail(Code::Io, "read stdin");
        return n;
    }
};

int usage() {
    std::fputs("usage: tone_tool [--rate HZ] [--gain PERCENT] [--ms DURATION] [--cancel-after MS] [--freq HZ] [--stdin] [--live]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rate = 48000;
    std::int64_t gain = 100;
    long ms = 2000;
    std::optional<long> cancelAfter;
    double freq = 440.0;
    bool fromStdin = false;
    bool live = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--stdin") {
            fromStdin = true;
        } else if (a == "--live") {
            live = true;
        } else if (a == "--rate" && hasValue) {
            rate = std::atoi(argv[++i]);
        } else if (a == "--gain" && hasValue) {
            gain = std::atoll(argv[++i]);
        } else if (a == "--ms" && hasValue) {
            ms = std::atol(argv[++i]);
        } else if (a == "--cancel-after" && hasValue) {
            cancelAfter = std::atol(argv[++i]);
        } else if (a == "--freq" && hasValue) {
            freq = std::atof(argv[++i]);
        } else {
            return usage();
        }
    }
    if (fromStdin) std::freopen(nullptr, "rb", stdin);

    auto ctx = CancelToken::make();
    std::thread canceller;
    auto started = [&] {
        if (!cancelAfter) return;
        canceller = std::thread([&, at = std::chrono::steady_clock::now() + std::chrono::milliseconds(*cancelAfter)] {
            std::this_thread::sleep_until(at);
            ctx->cancel();
        });
    };
    // Whole 40 ms buffers, so that the tone ends as a regular end of stream.
    ToneSource tone(rate, freq, static_cast<std::size_t>(rate) * 4 / 25 * static_cast<std::size_t>(ms / 40),
                    live);
    StdinSource input;
    ByteSource& src = fromStdin ? static_cast<ByteSource&>(input) : tone;
    auto out = platform::makeWaveOutput();
    auto t0 = std::chrono::steady_clock::now();
    Error err = audioPCM(*ctx, src, rate, [&] { return gain; }, [] { return true; }, started, *out);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    out = nullptr;  // closes the device before the canceller goes
    if (canceller.joinable()) canceller.join();
    std::printf("%s after %lld ms\n", err.sentence.c_str(), static_cast<long long>(took.count()));
    Code want = cancelAfter ? Code::Cancelled : Code::EndOfStream;
    return err.code == want ? 0 : 1;
}
