// The software volume on one 40 ms block at 48000 Hz, as a multiple of memcpy of
// the same 7680 bytes. Both are timed in alternating batches within one run and
// each keeps its fastest batch, so other work on the machine (which only ever adds
// time) drops out of the ratio (x_memcpy). Every instruction-set variant the CPU
// has is shown; applyGain itself runs the first (widest) one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "playback/gain_kernel.hpp"
#include "playback/pcm_gain.hpp"

namespace {

constexpr std::size_t kBlock = 7680;
constexpr int kBatch = 100;

template <class Fn>
std::chrono::nanoseconds batch(Fn&& fn, std::vector<std::uint8_t>& out) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
        fn();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::steady_clock::now() - t0;
}

void gainVsMemcpy(benchmark::State& state, calvenor::gain::Kernel kernel) {
    const auto g = static_cast<std::uint16_t>(state.range(0));
    const std::uint16_t k = calvenor::gain::multiplierFor(g);
    std::vector<std::uint8_t> in(kBlock), out(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) in[i] = static_cast<std::uint8_t>(i * 131 + 7);
    auto bestGain = std::chrono::nanoseconds::max(), bestCopy = bestGain;
    for (auto _ : state) {
        bestGain = std::min(bestGain, batch([&] { kernel(in.data(), out.data(), kBlock / 2, g, k); }, out));
        bestCopy = std::min(bestCopy, batch([&] { std::memcpy(out.data(), in.data(), kBlock); }, out));
    }
    state.counters["x_memcpy"] = static_cast<double>(bestGain.count()) / static_cast<double>(bestCopy.count());
    state.counters["gain_ns"] = static_cast<double>(bestGain.count()) / kBatch;
    state.counters["memcpy_ns"] = static_cast<double>(bestCopy.count()) / kBatch;
}

// One iteration is a batch of each; read the counters, not the time column.
const bool registered = [] {
    for (const auto& v : calvenor::gain::variants()) {
        auto* b = benchmark::RegisterBenchmark((std::string("GainVsMemcpy/") + v.name).c_str(), gainVsMemcpy, v.run);
        b->Arg(100)->Arg(70)->Arg(1)->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
