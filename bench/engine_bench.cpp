// The engine's start (from the call to the first block handed to the device, with
// the stream's data already there) on the software sink and on PulseAudio, and the
// CPU that 30 s of playback through PulseAudio costs this process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "platform/wave_out.hpp"
#include "playback/pcm_engine.hpp"
#include "support/software_sink.hpp"

namespace {

using namespace calvenor;
using Clock = std::chrono::steady_clock;

// Data that is there at once: `bytes` of a 440 Hz tone, then the end of the stream.
class ReadySource final : public ByteSource {
public:
    explicit ReadySource(std::size_t bytes) : left_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        std::size_t n = std::min(buf.size(), left_) & ~std::size_t{3};
        for (std::size_t i = 0; i < n; i += 4, ++frame_) {
            auto v = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(static_cast<double>(frame_) * 2 * 3.14159265358979 * 440 / 48000)));
            auto w = static_cast<std::uint16_t>(v);
            buf[i] = buf[i + 2] = static_cast<std::uint8_t>(w >> 8);
            buf[i + 1] = buf[i + 3] = static_cast<std::uint8_t>(w & 0xff);
        }
        left_ -= n;
        return n;
    }

private:
    std::size_t left_;
    std::uint64_t frame_ = 0;
};

// Passes everything to the real device and notes when the first block went out.
class TimedOutput final : public platform::WaveOutput {
public:
    explicit TimedOutput(platform::WaveOutput& inner) : inner_(inner) {}
    int open(const platform::waveFormat& f) override { return inner_.open(f); }
    void* allocBlock(std::size_t bytes) override { return inner_.allocBlock(bytes); }
    void freeBlock(void* b) override { inner_.freeBlock(b); }
    int prepare(platform::waveHeader* h) override { return inner_.prepare(h); }
    int write(platform::waveHeader* h) override {
        int r = inner_.write(h);
        if (!first) first = Clock::now();
        return r;
    }
    void reset() override { inner_.reset(); }
    void unprepare(platform::waveHeader* h) override { inner_.unprepare(h); }
    void close() override { inner_.close(); }
    std::optional<Clock::time_point> first;

private:
    platform::WaveOutput& inner_;
};

Error playOnce(platform::WaveOutput& out, std::size_t bytes) {
    auto ctx = CancelToken::make();
    ReadySource src(bytes);
    return audioPCM(*ctx, src, 48000, [] { return std::int64_t{80}; }, [] { return true; }, [] {}, out);
}

void BM_StartToFirstBlock_SoftwareSink(benchmark::State& state) {
    for (auto _ : state) {
        test::SoftwareSink sink;
        auto t0 = Clock::now();
        playOnce(sink, 7680);
        auto first = sink.inspect([](const test::SoftwareSink& s) { return s.firstWrite(); });
        state.SetIterationTime(std::chrono::duration<double>(*first - t0).count());
    }
}
BENCHMARK(BM_StartToFirstBlock_SoftwareSink)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_StartToFirstBlock_PulseAudio(benchmark::State& state) {
    for (auto _ : state) {
        auto device = platform::makeWaveOutput();
        TimedOutput out(*device);
        auto t0 = Clock::now();
        Error err = playOnce(out, 7680);
        if (!out.first) {
            state.SkipWithError(("no PulseAudio server: " + err.sentence).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*out.first - t0).count());
    }
}
BENCHMARK(BM_StartToFirstBlock_PulseAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// 30 s of a 48 kHz tone into the server; cpu_percent is of one core.
void BM_Play30sPulseAudio(benchmark::State& state) {
    for (auto _ : state) {
        auto out = platform::makeWaveOutput();
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        Error err = playOnce(*out, 48000 * 4 * 30);
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpuSeconds() - c0;
        if (err.code != Code::EndOfStream) {
            state.SkipWithError(err.sentence.c_str());
            return;
        }
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["wall_s"] = wall;
    }
}
BENCHMARK(BM_Play30sPulseAudio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
