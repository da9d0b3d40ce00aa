#pragma once
// A clock the test steps by hand: leases and lock-outs without sleeping.
#include <atomic>

#include "platform/clock.hpp"

namespace calvenor::test {

class FakeClock final : public Clock {
public:
    // Far from TimePoint{} so that "never set" stays distinguishable from "now".
    TimePoint now() const override { return TimePoint{} + std::chrono::hours(1000) + std::chrono::milliseconds(offset_.load()); }
    WallTime wallNow() const override { return wall_ + std::chrono::milliseconds(offset_.load()); }
    void advance(std::chrono::milliseconds d) { offset_ += d.count(); }
    void setWall(WallTime t) { wall_ = t; }

private:
    std::atomic<std::int64_t> offset_{0};  // milliseconds
    WallTime wall_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(10);
};

}  // namespace calvenor::test
