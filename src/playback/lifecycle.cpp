// When a playback attempt runs, and what the transport state says about it.
#include "receiver/receiver.hpp"

namespace calvenor {

Receiver::~Receiver() {
    {
        std::lock_guard lock(mu);
        stopLocked(kStopped);
    }
    tasks.stop();
}

void Receiver::reconcileLocked() {}
void Receiver::playLocked() {}
Status Receiver::manualPauseLocked(bool) { return {}; }
void Receiver::toggle() {}
void Receiver::playbackTask(std::shared_ptr<CancelToken>, std::string, std::uint64_t) {}
void Receiver::armRetryLocked(std::chrono::milliseconds, std::uint64_t) {}

}  // namespace calvenor
