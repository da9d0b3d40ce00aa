#pragma once
// The smart-audio loop: one arbitration tick every half second for the life of the
// receiver. Ticks do not queue up behind a slow one: those that fall due while a
// tick runs collapse into at most one that runs right after it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "receiver/receiver.hpp"

namespace calvenor {

class SmartLoop {
public:
    static constexpr std::chrono::milliseconds kPeriod{500};

    // `tick` defaults to the receiver's smartTick; tests count ticks instead.
    explicit SmartLoop(Receiver& rcv, std::chrono::milliseconds period = kPeriod);
    SmartLoop(std::function<void()> tick, std::chrono::milliseconds period);
    SmartLoop(const SmartLoop&) = delete;
    SmartLoop& operator=(const SmartLoop&) = delete;
    // Stops the ticker; a tick in progress finishes first.
    ~SmartLoop();

    bool start();

private:
    void run();

    std::function<void()> tick_;
    std::chrono::milliseconds period_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace calvenor
