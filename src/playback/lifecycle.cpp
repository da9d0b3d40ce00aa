// When a playback attempt runs, what the transport state says about it, and how a
// failed attempt is retried while the tablet's audio session is alive.
#include <chrono>

#include "receiver/receiver.hpp"

namespace calvenor {
namespace {

constexpr int kMaxRetries = 3;
constexpr std::chrono::milliseconds kRetryStep{750};

}  // namespace

Receiver::~Receiver() {
    {
        std::lock_guard lock(mu);
        stopLocked(kStopped);
    }
    tasks.stop();
}

void Receiver::reconcileLocked() {
    if (wantedLocked()) {
        if (!cancel) playLocked();
        return;
    }
    std::string_view target = kTransitioning;  // requested, but no stream or a call in progress
    if (cfg.ManualPause || !audio.requested) {
        target = kPausedPlayback;
    } else if (audio.recovering) {
        target = kStopped;
    }
    if (cancel || state != target) stopLocked(target);
}

void Receiver::playLocked() {
    stopLocked(kTransitioning);
    lastError.clear();
    auto ctx = CancelToken::make();
    cancel = ctx->canceller();
    std::uint64_t attempt = generation;
    std::string url = uri;
    if (!tasks.spawn([this, ctx, url, attempt] { playbackTask(ctx, url, attempt); })) {
        // No thread for the attempt (the process is out of them, or shutting down):
        // end it as a failed attempt so recovery and the window see it like any other.
        attemptEndedLocked(*ctx, attempt, Error{Code::Unavailable, "Could not start playback"});
    }
}

void Receiver::playbackTask(std::shared_ptr<CancelToken> ctx, std::string url, std::uint64_t attempt) {
    GainFn gainFn = [this] { return gain(); };
    BeforeFn before = [this, ctx, attempt] { return beforeAudio(*ctx, attempt); };
    StartedFn started = [this, ctx, attempt] {
        {
            std::lock_guard lock(mu);
            if (generation == attempt && !ctx->cancelled()) state = kPlaying;
        }
        update();
    };
    Error e = seams.stream ? seams.stream(*ctx, url, gainFn, before, started)
                           : Error{Code::Unavailable, "This build has no audio playback"};
    {
        std::lock_guard lock(mu);
        attemptEndedLocked(*ctx, attempt, e);
    }
    update();
}

void Receiver::attemptEndedLocked(CancelToken& ctx, std::uint64_t attempt, const Error& e) {
    // A stale attempt was already stopped or replaced; its end changes nothing.
    if (generation != attempt) return;
    bool wasCancelled = ctx.cancelled();
    stopLocked(kStopped);
    if (!wasCancelled) lastError = e.sentence;
    if (audio.lastSignal == TimePoint{}) {
        // No audio event in this session: nobody is there to retry for.
        releaseLocked();
        return;
    }
    audio.recovering = true;
    ++audio.retries;
    if (audio.retries <= kMaxRetries) armRetryLocked(kRetryStep * audio.retries, generation);
}

void Receiver::armRetryLocked(std::chrono::milliseconds delay, std::uint64_t remembered) {
    auto fire = [this, remembered] {
        bool acted = false;
        {
            std::lock_guard lock(mu);
            if (generation == remembered && audio.recovering && !audioExpiredLocked()) {
                audio.recovering = false;
                reconcileLocked();
                acted = true;
            }
        }
        // The status word leaves "RECOVERY" here; show it now rather than at the
        // window's next periodic refresh.
        if (acted) update();
    };
    if (seams.after) {
        seams.after(delay, std::move(fire));
        return;
    }
    tasks.spawn([this, delay, fire = std::move(fire)] {
        if (!tasks.sleepFor(delay)) fire();
    });
}

Status Receiver::manualPauseLocked(bool pause) {
    bool old = cfg.ManualPause;
    cfg.ManualPause = pause;
    if (auto st = save(); !st) {
        cfg.ManualPause = old;
        return st;
    }
    if (!pause) {
        // Un-pausing is a request to play, and a fresh start for the retry count.
        audio.requested = true;
        audio.recovering = false;
        audio.retries = 0;
    }
    return {};
}

void Receiver::toggle() {
    {
        std::lock_guard lock(mu);
        if (!uri.empty()) {
            if (auto st = manualPauseLocked(pauseActionLocked()); st) {
                reconcileLocked();
            } else {
                lastError = st.error().sentence;
            }
        }
    }
    update();
}

}  // namespace calvenor
