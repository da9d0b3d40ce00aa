// CPUs other than x86-64: the loop as the compiler vectorises it for the target's
// own baseline.
#include "playback/gain_kernel.hpp"

namespace calvenor::gain {
namespace {

void generic(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint16_t g, std::uint16_t k) {
    scale(in, out, n, g, k);
}

constexpr Variant kOnly[] = {{"generic", generic}};

}  // namespace

std::span<const Variant> variants() { return kOnly; }

}  // namespace calvenor::gain
