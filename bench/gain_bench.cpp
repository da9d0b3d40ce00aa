// The software volume on one 40 ms block at 48000 Hz, as a multiple of memcpy of
// the same 7680 bytes. Both are timed in alternating batches within one run, so a
// busy machine slows both alike and the ratio (x_memcpy) stays meaningful.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "playback/pcm_gain.hpp"

namespace {

constexpr std::size_t kBlock = 7680;
constexpr int kBatch = 200;

void BM_GainVsMemcpy(benchmark::State& state) {
    const std::int64_t gain = state.range(0);
    std::vector<std::uint8_t> in(kBlock), out(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) in[i] = static_cast<std::uint8_t>(i * 131 + 7);
    using Clock = std::chrono::steady_clock;
    Clock::duration gainTime{}, copyTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            calvenor::applyGain(in.data(), out.data(), kBlock, gain);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(out.data(), in.data(), kBlock);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        gainTime += t1 - t0;
        copyTime += t2 - t1;
    }
    state.counters["x_memcpy"] = std::chrono::duration<double>(gainTime) / std::chrono::duration<double>(copyTime);
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["gain_ns"] = std::chrono::duration<double, std::nano>(gainTime).count() / calls;
    state.counters["memcpy_ns"] = std::chrono::duration<double, std::nano>(copyTime).count() / calls;
}
// One iteration is a batch of each; read the counters, not the time column.
BENCHMARK(BM_GainVsMemcpy)->Arg(100)->Arg(50)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
