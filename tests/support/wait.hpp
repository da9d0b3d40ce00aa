#pragma once
// Waiting for a condition with a deadline: CI machines are slow and noisy, so tests
// poll what they expect instead of sleeping for a guessed time.
#include <chrono>
#include <thread>

namespace calvenor::test {

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace calvenor::test
