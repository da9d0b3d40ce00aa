#pragma once
// Stand-ins for what a receiver drives from outside: playback attempts the test
// scripts one by one, retry timers the test fires by hand, and a local media
// controller that records its commands.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/receiver.hpp"
#include "support/wait.hpp"

namespace calvenor::test {

// What one playback attempt does.
enum class Attempt {
    Play,       // passes the gate, reports the first buffer, plays until cancelled or ended
    Fail,       // fails at once, before any audio
    GateOnly,   // passes the gate and waits, without reporting the first buffer
};

class FakeStreams {
public:
    // Attempts beyond the script play.
    void script(std::initializer_list<Attempt> acts) {
        std::lock_guard lock(mu_);
        script_.insert(script_.end(), acts);
    }
    int calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    int running() {
        std::lock_guard lock(mu_);
        return running_;
    }
    std::string lastUri() {
        std::lock_guard lock(mu_);
        return lastUri_;
    }
    // Ends the playing attempts as if their stream had ended.
    void endStreams() {
        {
            std::lock_guard lock(mu_);
            ++endEpoch_;
        }
        cv_.notify_all();
    }
    // Lets a GateOnly attempt report its first buffer now (after a stop, say).
    void releaseStarted() {
        {
            std::lock_guard lock(mu_);
            releaseStarted_ = true;
        }
        cv_.notify_all();
    }

    StreamFn fn() {
        return [this](CancelToken& ctx, const std::string& uri, const GainFn& gain, const BeforeFn& before,
                      const StartedFn& started) -> Error {
            Attempt act = Attempt::Play;
            std::uint64_t epoch = 0;
            {
                std::lock_guard lock(mu_);
                ++calls_;
                ++running_;
                lastUri_ = uri;
                if (!script_.empty()) {
                    act = script_.front();
                    script_.pop_front();
                }
                epoch = endEpoch_;
            }
            Error e = run(act, epoch, ctx, gain, before, started);
            {
                std::lock_guard lock(mu_);
                --running_;
            }
            return e;
        };
    }

private:
    Error run(Attempt act, std::uint64_t epoch, CancelToken& ctx, const GainFn& gain, const BeforeFn& before,
              const StartedFn& started) {
        if (act == Attempt::Fail) return Error{Code::Refused, "Expected stereo L16 PCM"};
        gain();
        if (!before()) return cancelledError();
        if (act == Attempt::GateOnly) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return releaseStarted_; });
            lock.unlock();
            started();
            return Error{Code::EndOfStream, "end of stream"};
        }
        started();
        // Wake on cancellation too: the token signals our condition variable.
        auto id = ctx.onCancel([this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ctx.cancelled() || endEpoch_ != epoch; });
        bool ended = endEpoch_ != epoch && !ctx.cancelled();
        lock.unlock();
        ctx.forget(id);
        return ended ? Error{Code::EndOfStream, "end of stream"} : cancelledError();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Attempt> script_;
    int calls_ = 0;
    int running_ = 0;
    std::uint64_t endEpoch_ = 0;
    bool releaseStarted_ = false;
    std::string lastUri_;
};

// Retry timers that only fire when the test says so.
class FakeTimers {
public:
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> fn;
    };
    std::function<void(std::chrono::milliseconds, std::function<void()>)> fn() {
        return [this](std::chrono::milliseconds d, std::function<void()> f) {
            std::lock_guard lock(mu_);
            armed_.push_back({d, std::move(f)});
        };
    }
    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard lock(mu_);
        std::vector<std::chrono::milliseconds> out;
        for (auto& t : armed_) out.push_back(t.delay);
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return armed_.size();
    }
    // Fires timer `i` (in arming order) on the calling thread.
    void fire(std::size_t i) {
        std::function<void()> f;
        {
            std::lock_guard lock(mu_);
            f = armed_.at(i).fn;
        }
        f();
    }

private:
    std::mutex mu_;
    std::vector<Timer> armed_;
};

// Records each command; answers "true" (a local player plays again) when told to.
class FakeMedia final : public localMedia {
public:
    struct Log {
        std::mutex mu;
        std::vector<std::string> commands;
        bool answer = false;
        int closes = 0;
        int made = 0;
    };
    explicit FakeMedia(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void close() override {
        std::lock_guard lock(log_->mu);
        ++log_->closes;
    }
    bool step(std::string_view action) override {
        std::lock_guard lock(log_->mu);
        log_->commands.emplace_back(action);
        return log_->answer;
    }

    static std::function<std::unique_ptr<localMedia>()> factory(std::shared_ptr<Log> log) {
        return [log] {
            {
                std::lock_guard lock(log->mu);
                ++log->made;
            }
            return std::make_unique<FakeMedia>(log);
        };
    }

private:
    std::shared_ptr<Log> log_;
};

}  // namespace calvenor::test
