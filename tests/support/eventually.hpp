#pragma once
// Waiting for a condition that another thread makes true, with a deadline instead
// of a guessed sleep: the test goes on as soon as the condition holds and fails
// (instead of hanging) when it never does.
#include <chrono>
#include <thread>

namespace calvenor::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace calvenor::test
