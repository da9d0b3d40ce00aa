// x86-64: the same loop compiled for SSE2 (every x86-64 CPU), AVX2 and AVX-512BW.
// The wider sets are asked of the CPU at run time, so one binary runs everywhere
// and uses what the machine has.
#include "playback/gain_kernel.hpp"

#include <array>

namespace calvenor::gain {
namespace {

void baseline(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint16_t g, std::uint16_t k) {
    scale<false>(in, out, n, g, k);
}

[[gnu::target("avx2")]] void avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint16_t g,
                                  std::uint16_t k) {
    scale(in, out, n, g, k);
}

[[gnu::target("avx512bw")]] void avx512bw(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                          std::uint16_t g, std::uint16_t k) {
    scale(in, out, n, g, k);
}

struct Table {
    std::array<Variant, 3> v{};
    std::size_t n = 0;
};

Table detect() {
    __builtin_cpu_init();
    Table t;
    if (__builtin_cpu_supports("avx512bw")) t.v[t.n++] = {"avx512bw", avx512bw};
    if (__builtin_cpu_supports("avx2")) t.v[t.n++] = {"avx2", avx2};
    t.v[t.n++] = {"sse2", baseline};
    return t;
}

}  // namespace

std::span<const Variant> variants() {
    static const Table table = detect();
    return {table.v.data(), table.n};
}

}  // namespace calvenor::gain
