// Process-wide locks that a forked child finds free.
//
// A child has only the thread that forked: a lock another thread held at the
// fork would stay held in the child for ever. The library's fork handlers
// (installed by start-up) take every lock of this kind before the fork and
// free them after it, in the parent and in the child, as the C library does
// for its allocator. A lock joins their list when it is first taken (one never
// taken cannot be held at a fork), so it may be constant-initialised.
//
// For locks that are never destroyed. One may be held while another is taken
// (a lock held around code that logs takes the log's), so the handlers never
// wait on one: they try each in turn and, if one is busy, free all they took
// and try again a moment later. A ForkSafeMutex must not be held while a
// handle table's lock is taken: the handlers take the tables' locks first.
#pragma once

#include <atomic>
#include <mutex>

namespace norvex {

class ForkSafeMutex {
  public:
    constexpr ForkSafeMutex() noexcept = default;
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() {
        join();
        m_mutex.lock();
    }
    bool try_lock() {
        join();
        return m_mutex.try_lock();
    }
    void unlock() { m_mutex.unlock(); }

  private:
    friend void lockForkSafeMutexes();
    friend void unlockForkSafeMutexes();

    void join() {
        if (!m_bJoined.load(std::memory_order_acquire)) joinList();
    }
    void joinList();

    std::mutex m_mutex;
    std::atomic<bool> m_bJoined{false};
    ForkSafeMutex* m_pNext = nullptr;
};

// The fork handlers' steps: every ForkSafeMutex taken before the fork (waiting
// while any is held elsewhere, never holding one while waiting), and freed
// after it (in the parent and in the child).
void lockForkSafeMutexes();
void unlockForkSafeMutexes();

}  // namespace norvex
