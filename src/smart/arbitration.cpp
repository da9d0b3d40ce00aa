// Holds local media while tablet audio plays and gives it back when it stops.
#include "receiver/receiver.hpp"

namespace calvenor {

bool Receiver::beforeAudio(CancelToken&, std::uint64_t) { return true; }
void Receiver::smartTick() {}
bool Receiver::smartEnabled() {
    std::lock_guard lock(mu);
    return cfg.SmartAudio;
}
void Receiver::toggleSmart() {}

}  // namespace calvenor
