// Waiting in tests for something another thread or process makes happen: the
// condition is asked until it holds or a generous bound passes, so a loaded
// machine only makes the wait longer, never the test fail.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace norvex::test {

// Far above what any of these waits takes on an idle machine (milliseconds).
inline constexpr std::chrono::milliseconds EVENT_BOUND{120000};

// True once pred() holds; false when the bound passed first.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = EVENT_BOUND) {
    const auto tEnd = std::chrono::steady_clock::now() + bound;
    auto step = std::chrono::microseconds(100);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > tEnd) return false;
        std::this_thread::sleep_for(step);
        step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace norvex::test
