#pragma once
// Background tasks that an owner can stop and wait for: the playback tasks, retry
// timers and one-off ticks of a receiver. The product never stops them; tests and the
// daemon's exit do, so that no task outlives the record it works on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace calvenor {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { stop(); }

    // Starts `fn` on a thread of its own; after stop() nothing starts any more.
    // False when the task could not be started.
    bool spawn(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        reapLocked();
        if (stopping_) return false;
        auto& t = tasks_.emplace_back();
        try {
            t.thread = std::thread([this, &t, fn = std::move(fn)] {
                fn();
                std::lock_guard l(mu_);
                t.done = true;
            });
        } catch (const std::system_error&) {
            tasks_.pop_back();
            return false;
        }
        return true;
    }

    // Sleeps for `delay`; true when stop() cut the sleep short.
    bool sleepFor(std::chrono::steady_clock::duration delay) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, delay, [this] { return stopping_; });
    }

    // Wakes sleepers, refuses new tasks and waits for every running one.
    void stop() {
        std::list<Task> running;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            running.splice(running.end(), tasks_);
        }
        cv_.notify_all();
        for (auto& t : running) {
            if (t.thread.joinable()) t.thread.join();
        }
    }

private:
    struct Task {
        std::thread thread;
        bool done = false;
    };

    // Joins tasks that have finished, so a long run does not pile up thread handles.
    void reapLocked() {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->done) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::list<Task> tasks_;
};

}  // namespace calvenor
