#pragma once
// Cancellation for a playback attempt. Cancelling only signals: it sets the flag,
// wakes waiters and runs the registered wake-ups (such as shutting down a socket
// that a read is blocked on), and never waits for the attempt to finish.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace calvenor {

class CancelToken : public std::enable_shared_from_this<CancelToken> {
public:
    static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }

    void cancel() {
        std::map<std::uint64_t, std::function<void()>> wakeups;
        {
            std::lock_guard lock(mu_);
            if (cancelled_) return;
            cancelled_ = true;
            wakeups.swap(wakeups_);
        }
        cv_.notify_all();
        for (auto& [id, wake] : wakeups) wake();
    }

    bool cancelled() const {
        std::lock_guard lock(mu_);
        return cancelled_;
    }

    // Runs `wake` on cancellation, at once if that already happened. Pass the
    // returned id to forget() when the blocking call it guards is over.
    std::uint64_t onCancel(std::function<void()> wake) {
        {
            std::lock_guard lock(mu_);
            if (!cancelled_) {
                wakeups_.emplace(++nextId_, std::move(wake));
                return nextId_;
            }
        }
        wake();
        return 0;
    }

    void forget(std::uint64_t id) {
        std::lock_guard lock(mu_);
        wakeups_.erase(id);
    }

    // How many wake-ups wait for cancellation: lets a test see that a blocking call
    // has armed itself before it cancels.
    std::size_t wakeupCount() const {
        std::lock_guard lock(mu_);
        return wakeups_.size();
    }

    // Sleeps until the deadline or cancellation; true when cancelled.
    template <class C, class D>
    bool waitUntil(std::chrono::time_point<C, D> deadline) {
        std::unique_lock lock(mu_);
        return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
    }

    // The cancel function the receiver keeps while this attempt is current.
    std::function<void()> canceller() {
        return [self = shared_from_this()] { self->cancel(); };
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::function<void()>> wakeups_;
};

}  // namespace calvenor
