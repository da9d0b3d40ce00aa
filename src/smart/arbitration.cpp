// Holds local media while tablet audio plays and gives it back when tablet audio is
// no longer wanted. The controller may take seconds to answer, so it is only ever
// driven under mediaMu with mu released.
#include "receiver/receiver.hpp"

namespace calvenor {

bool Receiver::beforeAudio(CancelToken& ctx, std::uint64_t attemptGeneration) {
    std::lock_guard mediaLock(mediaMu);
    std::uint64_t cycle = 0;
    bool smart = false;
    bool valid = false;
    {
        std::lock_guard lock(mu);
        cycle = mediaCycle;
        smart = cfg.SmartAudio;
        valid = generation == attemptGeneration && wantedLocked();
    }
    if (!valid || ctx.cancelled()) return false;
    if (smart) {
        if (!media && seams.platformMedia) media = seams.platformMedia();
        if (media) {
            // A new tablet session: give back what an earlier one held, then forget it.
            if (cycle != mediaCycleSeen) {
                media->step("RESTORE");
                media->step("RESET");
                mediaCycleSeen = cycle;
            }
            // The answer does not matter: a failing controller never stops playback.
            media->step("HOLD");
        }
    }
    return !ctx.cancelled();
}

void Receiver::smartTick() {
    std::lock_guard mediaLock(mediaMu);
    bool expired = false;
    bool smart = false;
    bool restore = true;
    {
        std::lock_guard lock(mu);
        expired = audioExpiredLocked();
        if (expired) {
            stopLocked(kStopped);
            releaseLocked();
        }
        smart = cfg.SmartAudio;
        // A paused tablet stream keeps local media held; only a stream that is gone,
        // a call or recovery gives it back.
        restore = !(smart && !uri.empty() && audio.phase == audioPhase::streamReady && !audio.recovering);
    }
    if (!media) {
        if (expired) update();
        return;
    }
    bool local = media->step(restore ? "RESTORE" : "CHECK");
    if (!smart) {
        media->close();
        media.reset();
        mediaCycleSeen = 0;
    }
    bool differed = false;
    {
        std::lock_guard lock(mu);
        differed = localRestored != local;
        localRestored = local;
    }
    if (differed || expired) update();
}

bool Receiver::smartEnabled() {
    std::lock_guard lock(mu);
    return cfg.SmartAudio;
}

void Receiver::toggleSmart() {
    {
        std::lock_guard lock(mu);
        bool old = cfg.SmartAudio;
        cfg.SmartAudio = !old;
        if (auto st = save(); !st) {
            cfg.SmartAudio = old;
            lastError = st.error().sentence;
        }
    }
    // Switching off should give local media back now, not at the next tick.
    tasks.spawn([this] { smartTick(); });
    update();
}

}  // namespace calvenor
