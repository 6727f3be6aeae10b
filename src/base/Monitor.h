// A lock with a wake-up signal: one thread waits, with a time-out, until
// others report progress. Callers change the state they wait on under L and
// signal with L held, so a signal given after the waiter last looked at its
// state is never lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace norvex {

class Monitor {
  public:
    std::mutex L;

    // Called with L held through lock: releases L and waits as one step until
    // Signal or, for a positive timeout, until it has passed (zero: no limit;
    // negative: returns at once); then holds L again. The caller cannot tell
    // a wake-up from a time-out and re-examines its state.
    void Wait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout);

    // Wakes the one waiting thread, if any; a signal nobody waits for is not remembered.
    void Signal();

  private:
    std::condition_variable m_wake;
};

}  // namespace norvex
