/*
 * Implements the receiver's state helpers and its simple public entry points. Each public method
 * takes mu, works through the Locked helpers, and calls update only after releasing mu, so the
 * change hook can take mu again. Ownership is a lease held by hash: claiming renews it and
 * expireOwnerLocked drops it. actualLocked turns the stream, pause and call signals into one
 * reported status.
 */
#include "receiver/receiver.hpp"

#include "receiver/identity.hpp"
#include "receiver/name.hpp"

namespace calvenor {

void Receiver::stopLocked(std::string_view newState) {
    // Bumping generation makes any generation value captured before this stop compare unequal.
    ++generation;
    if (cancel) {
        cancel();
        cancel = nullptr;
    }
    state = newState;
}

void Receiver::releaseLocked() {
    ownerHash.clear();
    ownerUntil = TimePoint{};
    uri.clear();
    audio = smartAudio{};
}

void Receiver::expireOwnerLocked() {
    // A playing owner keeps the receiver however old its lease: its audio is proof enough.
    if (!ownerHash.empty() && state != kPlaying && clock.now() > ownerUntil) {
        stopLocked(kStopped);
        releaseLocked();
    }
}

bool Receiver::busyLocked(std::string_view who) {
    expireOwnerLocked();
    // The current owner is not busy to itself, so claimLocked renews its lease.
    return !ownerHash.empty() && ownerHash != who;
}

bool Receiver::claimLocked(std::string_view who) {
    if (busyLocked(who)) return false;
    ownerHash = who;
    ownerUntil = clock.now() + kOwnerLease;
    return true;
}

std::string Receiver::displayNameLocked() const {
    return cfg.Name.empty() ? std::string(kDefaultName) : cfg.Name;
}

bool Receiver::wantedLocked() const {
    return !uri.empty() && audio.requested && !cfg.ManualPause && audio.phase == audioPhase::streamReady &&
           !audio.recovering;
}

bool Receiver::pauseActionLocked() const {
    return !uri.empty() && audio.requested && !cfg.ManualPause;
}

std::string_view Receiver::actualLocked() const {
    // The order decides overlaps: a manual pause during a call reports CALVENOR_PAUSED, not
    // CALL_INTERRUPTION.
    if (uri.empty()) return localRestored ? kLocalPlayback : kDisconnected;
    if (cfg.ManualPause || !audio.requested) return kCalvenorPaused;
    if (audio.phase == audioPhase::callStart) return kCallInterruption;
    if (audio.phase == audioPhase::callEnd) return kWaitingForStream;
    if (audio.recovering) return kRecovery;
    if (state == kPlaying) return kCalvenorActive;
    return kWaitingForStream;
}

bool Receiver::audioExpiredLocked() const {
    // A default lastSignal means no signal has arrived yet, and it never counts as expired.
    return audio.lastSignal != TimePoint{} && clock.now() - audio.lastSignal >= kAudioSilenceLimit;
}

std::string Receiver::displayName() {
    std::lock_guard lock(mu);
    return displayNameLocked();
}

std::string Receiver::pin() {
    std::lock_guard lock(mu);
    return cfg.PIN;
}

std::int64_t Receiver::gain() {
    std::lock_guard lock(mu);
    return cfg.Volume;
}

bool Receiver::hasStream() {
    std::lock_guard lock(mu);
    return !uri.empty();
}

Receiver::Snapshot Receiver::snapshot() {
    std::lock_guard lock(mu);
    return {state, cfg.Volume, lastError};
}

void Receiver::volume(std::int64_t n) {
    {
        std::lock_guard lock(mu);
        // Clamped to 0..100: -5 stores 0 and 150 stores 100.
        cfg.Volume = n < 0 ? 0 : (n > 100 ? 100 : n);
    }
    update();
}

void Receiver::stop() {
    {
        std::lock_guard lock(mu);
        stopLocked(kStopped);
        releaseLocked();
    }
    update();
}

Status Receiver::rename(std::string_view value) {
    auto name = validDisplayName(value);
    if (!name) return fail(Code::Invalid, "Enter a name of up to 40 characters");
    std::lock_guard lock(mu);
    // The old name is restored if saving fails, so the name in memory matches the file.
    std::string old = std::move(cfg.Name);
    cfg.Name = std::move(*name);
    if (auto st = save(); !st) {
        cfg.Name = std::move(old);
        return st;
    }
    return {};
}

Status Receiver::changePIN(std::string_view newPin) {
    if (!validPIN(newPin)) return fail(Code::Invalid, "Use exactly four digits");
    std::lock_guard lock(mu);
    cfg.PIN = newPin;
    cfg.Tokens.clear();  // every paired tablet must pair again
    failures = 0;
    lockedUntil = TimePoint{};
    stopLocked(kStopped);
    releaseLocked();
    // A failed save keeps the new PIN for this run: reverting would re-admit the
    // tablets the user just meant to shut out.
    return save();
}

void Receiver::update() {
    std::function<void()> hook;
    {
        // The hook is copied under notifyMu and run outside it, so a hook that calls setNotify
        // does not deadlock.
        std::lock_guard lock(notifyMu);
        hook = notify;
    }
    if (hook) hook();
}

void Receiver::setNotify(std::function<void()> hook) {
    std::lock_guard lock(notifyMu);
    notify = std::move(hook);
}

}  // namespace calvenor
