/*
 * Wraps a condition variable whose timeout picks between no wait, an endless wait and a bounded
 * one.
 */
#include "foundation/base/Monitor.h"

namespace norvex {

// Wakeups may be spurious and a timeout is not reported, so callers must recheck their condition
// under the lock.
void Monitor::Wait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout) {
    if (timeout < std::chrono::nanoseconds::zero()) return;
    if (timeout == std::chrono::nanoseconds::zero()) {
        m_wake.wait(lock);
    } else {
        m_wake.wait_for(lock, timeout);
    }
}

void Monitor::Signal() { m_wake.notify_one(); }

std::unique_ptr<Monitor> NewMonitor() { return std::make_unique<Monitor>(); }

}  // namespace norvex
