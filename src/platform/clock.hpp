#pragma once
// Time enters the core only through this interface so that leases, lock-outs and
// session expiry can be tested by stepping a fake clock instead of sleeping.
#include <chrono>

namespace calvenor {

using MonoClock = std::chrono::steady_clock;
using TimePoint = MonoClock::time_point;  // TimePoint{} is "never set"
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;      // monotonic: leases, lock-outs, expiry
    virtual WallTime wallNow() const = 0;   // calendar time: certificate validity, Date header
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return MonoClock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace calvenor
