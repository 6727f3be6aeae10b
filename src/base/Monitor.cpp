#include "base/Monitor.h"

#include <algorithm>

namespace norvex {

void Monitor::Wait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout) {
    if (timeout < std::chrono::nanoseconds::zero()) return;
    if (timeout == std::chrono::nanoseconds::zero()) {
        m_wake.wait(lock);
    } else {
        // now + timeout must not overflow the clock: a longer wait is a wait
        // of a century, which is as good as no limit.
        constexpr std::chrono::nanoseconds LONGEST = std::chrono::hours(24 * 365 * 100);
        m_wake.wait_for(lock, std::min(timeout, LONGEST));
    }
}

void Monitor::Signal() { m_wake.notify_one(); }

}  // namespace norvex
