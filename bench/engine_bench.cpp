// The engine's start (from the call to the first block handed to the device, with
// the stream's data already there) on the software sink and on PulseAudio, and the
// CPU that 30 s of playback through PulseAudio costs this process, from a source
// with everything ready and from one that brings its blocks in real time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/wave_out.hpp"
#include "playback/pcm_engine.hpp"
#include "support/software_sink.hpp"

namespace {

using namespace calvenor;
using Clock = std::chrono::steady_clock;

// Data that is there at once: `bytes` of a 440 Hz tone, then the end of the stream.
// One second of it holds 440 whole periods, so it is made once and repeated, and
// what the benchmark times is the engine, not the sine.
class ReadySource final : public ByteSource {
public:
    explicit ReadySource(std::size_t bytes) : left_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        static const std::vector<std::uint8_t> second = [] {
            std::vector<std::uint8_t> v(48000 * 4);
            for (std::size_t f = 0; f < 48000; ++f) {
                auto w = static_cast<std::uint16_t>(static_cast<std::int16_t>(
                    std::lround(8000.0 * std::sin(static_cast<double>(f) * 2 * 3.14159265358979 * 440 / 48000))));
                v[4 * f] = v[4 * f + 2] = static_cast<std::uint8_t>(w >> 8);
                v[4 * f + 1] = v[4 * f + 3] = static_cast<std::uint8_t>(w & 0xff);
            }
            return v;
        }();
        std::size_t n = std::min(buf.size(), left_) & ~std::size_t{3};
        for (std::size_t i = 0; i < n;) {
            std::size_t run = std::min(n - i, second.size() - at_);
            std::memcpy(buf.data() + i, second.data() + at_, run);
            i += run;
            at_ = (at_ + run) % second.size();
        }
        left_ -= n;
        return n;
    }

private:
    std::size_t left_;
    std::size_t at_ = 0;
};

// The same tone arriving as a live source sends it: each 40 ms block when it is due.
class LiveSource final : public ByteSource {
public:
    explicit LiveSource(std::size_t bytes) : tone_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto due = start_ + std::chrono::microseconds(sent_ * 1'000'000 / (48000 * 4));
        std::this_thread::sleep_until(due);
        auto n = tone_.read(buf);
        if (n) sent_ += *n;
        return n;
    }

private:
    ReadySource tone_;
    Clock::time_point start_ = Clock::now();
    std::uint64_t sent_ = 0;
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

Error playFrom(ByteSource& src, platform::WaveOutput& out) {
    auto ctx = CancelToken::make();
    return audioPCM(*ctx, src, 48000, [] { return std::int64_t{80}; }, [] { return true; }, [] {}, out);
}

Error playOnce(platform::WaveOutput& out, std::size_t bytes) {
    ReadySource src(bytes);
    return playFrom(src, out);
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

// 30 s of a 48 kHz tone into the server; cpu_percent is of one core. "ready" has
// the whole stream there at once, so the ring is always full and the engine waits
// on the device; "live" brings each block when it is due, as the tablet does.
template <class Source>
void BM_Play30sPulseAudio(benchmark::State& state) {
    for (auto _ : state) {
        auto out = platform::makeWaveOutput();
        Source src(48000 * 4 * 30);
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        Error err = playFrom(src, *out);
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
BENCHMARK(BM_Play30sPulseAudio<ReadySource>)->Name("BM_Play30sPulseAudio/ready")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Play30sPulseAudio<LiveSource>)->Name("BM_Play30sPulseAudio/live")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
