// What a fork waits for, and what a forked child renews.
//
// A child has only the thread that forked: a lock another thread held at the
// fork would stay held in the child for ever. Two kinds of process-wide lock
// keep that from happening (docs/ARCHITECTURE.md, "What a fork does"):
//
// A ForkWaitedMutex guards state the child takes over from its parent. The
// library's fork handlers (installed by start-up) take every one before the
// fork and free them after it, in the parent and in the child. So it is held
// only for work of bounded length in memory: never across a wait on the
// outside world (a write, a socket, a peer, a timer), which would make every
// fork wait for it. A lock joins the handlers' list when it is first taken,
// so it may be constant-initialised. One may be held while another is
// taken, so the handlers take all or none and retry; they pass over the
// ones the forking thread itself holds (it forks under them, and finds them
// held by itself in the child). A ForkWaitedMutex is never destroyed.
//
// A ChildRenewedMutex guards nothing the child takes over (the log's output,
// which the child writes on its own) or what the child builds anew (caches):
// a fork never waits for it, and the child's handler gives the child a new
// one, leaving the parent's as it was. Never held by a thread as it forks.
//
// The fork gate. Libraries linked in (OpenSSL) keep process-wide locks of
// their own and no fork handlers: a child forked while another thread holds
// one would wait on it for ever. Code that may take such a lock runs inside
// a ForkSafeSection; before the fork the handlers close the gate and wait
// until the other threads inside have left (new ones wait at the gate), so
// that no such lock is held at the fork. What OpenSSL keeps for a thread goes as
// the thread ends, inside a section (OpenSSL's own handler for a thread's
// end takes its process-wide locks). Sections nest (the outermost counts
// the thread in) and a thread may fork from inside one. A wait on the
// network, a timer, a file or another thread inside a section steps out of
// it (OutsideForkSafeSection), so that a call the server holds never holds
// back a fork. A thread inside may wait on a ForkWaitedMutex held by one waiting at
// the gate: the handlers wait a bounded time for the threads inside, then
// open the gate again for a moment and retry, as they do for a busy lock.
//
// Nested forks. A host's fork handlers registered before the library's run
// between the library's prepare and after-fork handlers, on the thread that
// holds everything; they may fork or call in. On that thread a prepare
// passes through (only the outermost after-fork step frees), a section
// enters the closed gate, and a ForkWaitedMutex the fork holds is its own.
#pragma once

#include <atomic>
#include <mutex>

namespace norvex {

class ForkWaitedMutex {
  public:
    constexpr ForkWaitedMutex() noexcept = default;
    ForkWaitedMutex(const ForkWaitedMutex&) = delete;
    ForkWaitedMutex& operator=(const ForkWaitedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

  private:
    friend void closeGateAndLockForFork();
    friend void freeForkLocks();

    void join() {
        if (!m_bJoined.load(std::memory_order_acquire)) joinList();
    }
    void joinList();
    // Taken by the fork's prepare step, and this thread's fork holds it.
    bool heldForThisThreadsFork() const;

    std::mutex m_mutex;
    std::atomic<const void*> m_pOwner{nullptr};
    std::atomic<bool> m_bForkHeld{false};
    std::atomic<bool> m_bJoined{false};
    ForkWaitedMutex* m_pNext = nullptr;
};

class ChildRenewedMutex {
  public:
    constexpr ChildRenewedMutex() noexcept = default;
    ChildRenewedMutex(const ChildRenewedMutex&) = delete;
    ChildRenewedMutex& operator=(const ChildRenewedMutex&) = delete;

    void lock() { current().lock(); }
    bool try_lock() { return current().try_lock(); }
    void unlock() { current().unlock(); }

  private:
    friend void renewForkLocksInChild();

    // A child's lock; the parent's kept within reach, never used again.
    struct Renewed {
        std::mutex mutex;
        const Renewed* pEarlier;
    };
    std::mutex& current() {
        if (!m_bJoined.load(std::memory_order_acquire)) joinList();
        Renewed* p = m_pRenewed.load(std::memory_order_relaxed);
        return p ? p->mutex : m_first;
    }
    void joinList();

    std::mutex m_first;
    std::atomic<Renewed*> m_pRenewed{nullptr};
    std::atomic<bool> m_bJoined{false};
    ChildRenewedMutex* m_pNext = nullptr;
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

// The fork handlers' steps. Before the fork: the gate closed with no other
// thread inside and every ForkWaitedMutex taken (all or none, retried while
// any is busy elsewhere); on a thread whose fork already holds them, one more
// level. After it, in the parent and in the child: one level less, and at
// the outermost all freed and the gate opened.
void closeGateAndLockForFork();
void unlockAndOpenGateAfterFork();
// The child's own step, before the above: the gate's count is the forking
// thread's alone, and every ChildRenewedMutex is new.
void renewForkLocksInChild();
// Whether this thread is preparing a fork (between the handlers).
bool forkPreparedOnThisThread();
// Whether a fork is being prepared (the gate closed).
bool forkGateClosed();
// Whether this thread is inside a section (and not stepped out of it).
bool insideForkSafeSection();
// Said first by a library thread that calls OPENSSL_thread_stop itself
// before it ends: its end then registers nothing and waits for no fork.
void endsOpenSSLItself();

}  // namespace norvex
