#include "smart/smart_loop.hpp"

#include <system_error>

namespace calvenor {

SmartLoop::SmartLoop(Receiver& rcv, std::chrono::milliseconds period)
    : SmartLoop([&rcv] { rcv.smartTick(); }, period) {}

SmartLoop::SmartLoop(std::function<void()> tick, std::chrono::milliseconds period)
    : tick_(std::move(tick)), period_(period) {}

SmartLoop::~SmartLoop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool SmartLoop::start() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void SmartLoop::run() {
    using Steady = std::chrono::steady_clock;
    auto next = Steady::now() + period_;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
        }
        tick_();
        next += period_;
        auto now = Steady::now();
        if (next < now) {
            // Fell behind: keep one tick due at once and drop the others, staying
            // on the ticker's original beat.
            next += ((now - next) / period_) * period_;
        }
    }
}

}  // namespace calvenor
