#pragma once
// The one run-time record of the receiver: configuration, transport state,
// ownership, the owner's audio-session signals and the change hook.
//
// Locking: `mu` guards the configuration and the session state; `mediaMu` is taken
// before `mu` and never while `mu` is held; `notifyMu` guards only `notify`.
// Members whose names end in Locked expect `mu` held by the caller (so does save).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_token.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "platform/clock.hpp"
#include "playback/callbacks.hpp"
#include "receiver/config.hpp"

namespace calvenor {

inline constexpr std::string_view kStopped = "STOPPED";
inline constexpr std::string_view kTransitioning = "TRANSITIONING";
inline constexpr std::string_view kPlaying = "PLAYING";
inline constexpr std::string_view kPausedPlayback = "PAUSED_PLAYBACK";

inline constexpr std::string_view kLocalPlayback = "LOCAL_PLAYBACK";
inline constexpr std::string_view kDisconnected = "DISCONNECTED";
inline constexpr std::string_view kCalvenorPaused = "CALVENOR_PAUSED";
inline constexpr std::string_view kCallInterruption = "CALL_INTERRUPTION";
inline constexpr std::string_view kWaitingForStream = "WAITING_FOR_STREAM";
inline constexpr std::string_view kRecovery = "RECOVERY";
inline constexpr std::string_view kCalvenorActive = "CALVENOR_ACTIVE";

inline constexpr std::string_view kDefaultName = "CALVENOR Receiver";

inline constexpr auto kOwnerLease = std::chrono::seconds(120);
inline constexpr auto kAudioSilenceLimit = std::chrono::seconds(25);

// The tablet's call state.
enum class audioPhase : std::uint8_t { streamReady = 0, callStart = 1, callEnd = 2 };

// Call and stream signals reported by the owner.
struct smartAudio {
    std::string epoch;
    std::uint64_t sequence = 0;
    TimePoint lastSignal{};
    audioPhase phase = audioPhase::streamReady;
    bool requested = false;
    bool recovering = false;
    int retries = 0;
};

// The local media controller: pauses and resumes players on the PC.
class localMedia {
public:
    virtual ~localMedia() = default;
    virtual void close() = 0;
    // Sends one command; true only when a player it had paused plays again.
    virtual bool step(std::string_view action) = 0;
};

// The TLS identity the listener presents: the stored certificate bytes as they are,
// and the private key already checked to parse.
struct TlsCertificate {
    std::vector<std::uint8_t> certDer;
    std::vector<std::uint8_t> keyDer;
};

// What a receiver needs from outside to play and to drive local media. Each OS's app
// wires the real ones in one place; tests hand in fakes.
struct ReceiverSeams {
    // One whole playback attempt; unset, every attempt fails at once.
    StreamFn stream;
    // One-shot timer for retries: runs `fn` after `delay` on a task of its own.
    // Unset, the receiver's own task group sleeps in real time.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
    // A new local media controller, not yet started; unset or nullptr where this
    // OS has none (the arbitration then runs with its switch and no controller).
    std::function<std::unique_ptr<localMedia>()> platformMedia;
};

class Receiver {
public:
    explicit Receiver(const Clock& c) : clock(c) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Cancels the current attempt and waits for every background task.
    ~Receiver();

    const Clock& clock;
    ReceiverSeams seams;  // set before serve; not changed afterwards

    std::mutex mu;
    Config cfg;                 // cfg.ID never changes after load and may be read without mu
    std::string file;           // set by load, never changed
    std::string fingerprint;    // set by load, never changed
    TlsCertificate cert;        // set by load, never changed
    int failures = 0;
    TimePoint lockedUntil{};
    std::string state{kStopped};
    std::string uri;
    std::string lastError;
    std::function<void()> cancel;  // present exactly while a playback task is current
    std::uint64_t generation = 0;
    std::string ownerHash;
    TimePoint ownerUntil{};
    smartAudio audio;
    std::mutex mediaMu;
    std::unique_ptr<localMedia> media;  // guarded by mediaMu
    std::uint64_t mediaCycle = 0;
    std::uint64_t mediaCycleSeen = 0;   // guarded by mediaMu
    bool localRestored = false;
    std::mutex notifyMu;
    std::function<void()> notify;       // guarded by notifyMu

    // Writes cfg to file through file + ".tmp"; mu held by the caller once tasks run.
    Status save();

    void stopLocked(std::string_view newState);
    void releaseLocked();
    void expireOwnerLocked();
    bool busyLocked(std::string_view who);
    bool claimLocked(std::string_view who);
    std::string displayNameLocked() const;
    bool wantedLocked() const;
    bool pauseActionLocked() const;
    std::string_view actualLocked() const;
    bool audioExpiredLocked() const;

    struct Snapshot {
        std::string state;
        std::int64_t volume;
        std::string lastError;
    };

    std::string displayName();
    std::string pin();
    std::int64_t gain();
    bool hasStream();
    Snapshot snapshot();
    void volume(std::int64_t n);
    void stop();
    Status rename(std::string_view value);
    Status changePIN(std::string_view newPin);
    void update();
    void setNotify(std::function<void()> hook);

    // Playback lifecycle.
    void reconcileLocked();
    void playLocked();
    Status manualPauseLocked(bool pause);
    void toggle();

    // Smart audio arbitration.
    bool beforeAudio(CancelToken& ctx, std::uint64_t attemptGeneration);
    void smartTick();
    bool smartEnabled();
    void toggleSmart();

    // Playback tasks, retry timers and one-off ticks; declared last so that it is
    // stopped before anything the tasks use is destroyed.
    TaskGroup tasks;

private:
    void playbackTask(std::shared_ptr<CancelToken> ctx, std::string uri, std::uint64_t attemptGeneration);
    void attemptEndedLocked(CancelToken& ctx, std::uint64_t attempt, const Error& e);
    void armRetryLocked(std::chrono::milliseconds delay, std::uint64_t remembered);
};

// A drawn number 0..9999 as the four-digit PIN, leading zeros kept.
std::string formatPin(int n);

// dir + "/" + name, without doubling a trailing separator. Paths stay UTF-8 text
// (std::filesystem would read them in the ANSI code page on Windows).
std::string joinPath(std::string_view dir, std::string_view name);

// Reads or creates the configuration in `dir`, builds the identity and rewrites the
// file. A failure leaves no receiver and, past the read, the file untouched.
// `created`, when given, says whether this start made the file (the first run,
// whose PIN the user must be shown).
Result<std::unique_ptr<Receiver>> load(const std::string& dir, const Clock& clock, bool* created = nullptr);

}  // namespace calvenor
