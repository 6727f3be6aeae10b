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
//
// The fork gate. Libraries linked in (OpenSSL) keep process-wide locks of
// their own and no fork handlers: a child forked while another thread holds
// one would wait on it for ever. Code that may take such a lock runs inside
// a ForkSafeSection; before the fork the handlers close the gate and wait
// until the other threads inside have left (new ones wait at the gate), so
// that no such lock is held at the fork. Sections nest (the outermost counts
// the thread in) and a thread may fork from inside one. A wait on the
// network, a timer or another thread inside a section steps out of it
// (OutsideForkSafeSection), so that a call the server holds never holds back
// a fork. The handlers' order: the handle tables' locks, then the gate, then
// every ForkSafeMutex; so no handle table's lock is taken inside a section.
// A thread inside may wait on a ForkSafeMutex held by one waiting at the
// gate: the handlers wait a bounded time for the threads inside, then open
// the gate again for a moment and retry, as they do for a busy lock.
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
    friend void unlockForkSafeMutexesInChild();

    void join() {
        if (!m_bJoined.load(std::memory_order_acquire)) joinList();
    }
    void joinList();

    std::mutex m_mutex;
    std::atomic<bool> m_bJoined{false};
    ForkSafeMutex* m_pNext = nullptr;
};

// Runs its scope inside the fork gate: a fork waits until it ends, and it
// waits while a fork is being prepared. Two atomic operations for the
// outermost one of a thread, none for nested ones.
class ForkSafeSection {
  public:
    ForkSafeSection();
    ~ForkSafeSection();
    ForkSafeSection(const ForkSafeSection&) = delete;
    ForkSafeSection& operator=(const ForkSafeSection&) = delete;
};

// Steps the thread out of its sections (if any) for its scope, and back in
// after: for waits on the network, timers and other threads.
class OutsideForkSafeSection {
  public:
    OutsideForkSafeSection();
    ~OutsideForkSafeSection();
    OutsideForkSafeSection(const OutsideForkSafeSection&) = delete;
    OutsideForkSafeSection& operator=(const OutsideForkSafeSection&) = delete;

  private:
    int m_nDepth;
};

// The fork handlers' steps: the gate closed with no other thread inside and
// every ForkSafeMutex taken before the fork (waiting while any is held
// elsewhere, never holding one while waiting), and all freed after it, in
// the parent and in the child (whose only thread is the forking one).
void lockForkSafeMutexes();
void unlockForkSafeMutexes();
void unlockForkSafeMutexesInChild();
// Whether a fork is being prepared (the gate closed): for tests.
bool forkGateClosed();

}  // namespace norvex
