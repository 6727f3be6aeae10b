#include "base/ForkGate.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace norvex {

namespace {

// The lists of locks taken at least once, and the lock over them, which the
// fork handlers hold from before the fork to after it: a lock taken for the
// first time meanwhile joins after the fork (or at once on the thread that
// holds it). Constant-initialised, so that any global's initialiser may take
// a lock of either kind.
constinit std::mutex g_mutexList;
constinit ForkWaitedMutex* g_pFirst = nullptr;
constinit ChildRenewedMutex* g_pFirstRenewed = nullptr;

// One fork prepared at a time: held from the outermost prepare step to the
// outermost after-fork step, and let go while the prepare step backs off.
constinit std::mutex g_mutexForks;
// The thread whose fork holds everything, and its depth of nested forks
// (touched by that thread only).
constinit std::atomic<const void*> g_pHolder{nullptr};
constinit int g_nForkDepth = 0;

// This thread's address, as names for threads go.
constinit thread_local char t_cThisThread = 0;
const void* thisThread() { return &t_cThisThread; }

// The gate: the number of threads inside sections, and a bit set while a
// fork is being prepared. One word, so that entering is one increment that
// also tells whether the gate is closed.
constexpr uint64_t GATE_CLOSED = uint64_t(1) << 63;
constinit std::atomic<uint64_t> g_uGate{0};
// This thread's depth of nested sections.
constinit thread_local int t_nDepth = 0;

void enterGate() {
    while (g_uGate.fetch_add(1) & GATE_CLOSED) {
        // The fork's own thread, in a host's fork handler: in.
        if (forkPreparedOnThisThread()) return;
        g_uGate.fetch_sub(1);
        while (forkGateClosed()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void leaveGate() { g_uGate.fetch_sub(1); }

void openGate() { g_uGate.fetch_and(~GATE_CLOSED); }

// The forking thread's own count: it may fork from inside a section.
uint64_t ownCount() { return t_nDepth > 0 ? 1 : 0; }

// Closes the gate and waits a bounded time for the other threads inside to
// leave. False (the gate open again) when some are still inside: one may
// wait on something a thread at the gate holds.
bool closeGate() {
    g_uGate.fetch_or(GATE_CLOSED);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while ((g_uGate.load() & ~GATE_CLOSED) > ownCount()) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            openGate();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Links a lock into its list; the fork's own thread already holds the list.
template <typename Lock>
void link(Lock* pLock, std::atomic<bool>& bJoined, Lock*& pNext, Lock*& pFirst) {
    const bool bHeld = forkPreparedOnThisThread();
    if (!bHeld) g_mutexList.lock();
    if (!bJoined.load(std::memory_order_relaxed)) {
        pNext = pFirst;
        pFirst = pLock;
        bJoined.store(true, std::memory_order_release);
    }
    if (!bHeld) g_mutexList.unlock();
}

// What OpenSSL keeps for a thread (its error queue, its random generators)
// goes as the thread ends, inside the gate: OpenSSL's own handler for a
// thread's end takes its process-wide locks, and runs after the thread's
// C++ thread-locals are destroyed. Not on the process's first thread, whose
// thread-locals go at exit, where nothing of ours is freed.
struct OpenSSLAtThreadEnd {
    // The first call on a thread has the destructor run at its end.
    void arm() {}
    ~OpenSSLAtThreadEnd() {
        if (::gettid() == ::getpid()) return;
        ForkSafeSection section;
        OPENSSL_thread_stop();
    }
};
thread_local OpenSSLAtThreadEnd t_openSSLAtThreadEnd;
// A library thread that frees OpenSSL's state for itself before it ends.
thread_local bool t_bEndsOpenSSLItself = false;

}  // namespace

ForkSafeSection::ForkSafeSection() {
    if (t_nDepth++ == 0) {
        if (!t_bEndsOpenSSLItself) t_openSSLAtThreadEnd.arm();
        enterGate();
    }
}

ForkSafeSection::~ForkSafeSection() {
    if (--t_nDepth == 0) leaveGate();
}

OutsideForkSafeSection::OutsideForkSafeSection() : m_nDepth(t_nDepth) {
    if (m_nDepth == 0) return;
    t_nDepth = 0;
    leaveGate();
}

OutsideForkSafeSection::~OutsideForkSafeSection() {
    if (m_nDepth == 0) return;
    enterGate();
    t_nDepth = m_nDepth;
}

bool forkGateClosed() { return (g_uGate.load() & GATE_CLOSED) != 0; }

bool insideForkSafeSection() { return t_nDepth > 0; }

void endsOpenSSLItself() { t_bEndsOpenSSLItself = true; }

bool forkPreparedOnThisThread() {
    // Every call on a result asks: while no fork is being prepared, the
    // answer is one load, without the thread-local's look-up. Only the
    // holder itself stores its address, so a relaxed load is enough.
    const void* pHolder = g_pHolder.load(std::memory_order_relaxed);
    if (pHolder == nullptr) [[likely]]
        return false;
    return pHolder == thisThread();
}

void ForkWaitedMutex::joinList() { link(this, m_bJoined, m_pNext, g_pFirst); }

void ChildRenewedMutex::joinList() { link(this, m_bJoined, m_pNext, g_pFirstRenewed); }

bool ForkWaitedMutex::heldForThisThreadsFork() const {
    return m_bForkHeld.load(std::memory_order_relaxed) && forkPreparedOnThisThread();
}

void ForkWaitedMutex::lock() {
    join();
    if (heldForThisThreadsFork()) return;
    m_mutex.lock();
    m_pOwner.store(thisThread(), std::memory_order_relaxed);
}

bool ForkWaitedMutex::try_lock() {
    join();
    if (heldForThisThreadsFork()) return true;
    if (!m_mutex.try_lock()) return false;
    m_pOwner.store(thisThread(), std::memory_order_relaxed);
    return true;
}

void ForkWaitedMutex::unlock() {
    if (heldForThisThreadsFork()) return;
    m_pOwner.store(nullptr, std::memory_order_relaxed);
    m_mutex.unlock();
}

// Frees what the prepare step took; the caller holds the list's lock and
// the forks' lock, which it frees after.
void freeForkLocks() {
    for (ForkWaitedMutex* p = g_pFirst; p; p = p->m_pNext) {
        if (p->m_bForkHeld.load(std::memory_order_relaxed)) {
            p->m_bForkHeld.store(false, std::memory_order_relaxed);
            p->m_mutex.unlock();
        }
    }
}

void closeGateAndLockForFork() {
    if (forkPreparedOnThisThread()) {
        ++g_nForkDepth;
        return;
    }
    // A thread may hold one of the locks while it waits for another (or for
    // the list's lock, to join one, or at the gate, or for its own fork):
    // waiting here while holding some would deadlock with it. So take all or
    // none, and let that thread finish.
    for (;;) {
        g_mutexForks.lock();
        if (closeGate()) {
            g_mutexList.lock();
            bool bBusy = false;
            for (ForkWaitedMutex* p = g_pFirst; p && !bBusy; p = p->m_pNext) {
                // This thread's own: it forks under it.
                if (p->m_pOwner.load(std::memory_order_relaxed) == thisThread()) continue;
                bBusy = !p->m_mutex.try_lock();
                if (!bBusy) p->m_bForkHeld.store(true, std::memory_order_relaxed);
            }
            if (!bBusy) {
                g_pHolder.store(thisThread(), std::memory_order_relaxed);
                g_nForkDepth = 1;
                return;
            }
            freeForkLocks();
            g_mutexList.unlock();
            openGate();
        }
        g_mutexForks.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void unlockAndOpenGateAfterFork() {
    if (--g_nForkDepth > 0) return;
    freeForkLocks();
    g_pHolder.store(nullptr, std::memory_order_relaxed);
    g_mutexList.unlock();
    openGate();
    g_mutexForks.unlock();
}

void renewForkLocksInChild() {
    // A thread turned back at the gate may have counted itself in at the
    // fork; the child has only the forking thread, which holds the gate.
    g_uGate.store(ownCount() | GATE_CLOSED);
    for (ChildRenewedMutex* p = g_pFirstRenewed; p; p = p->m_pNext) {
        p->m_pRenewed.store(new ChildRenewedMutex::Renewed{{}, p->m_pRenewed.load()},
                            std::memory_order_relaxed);
    }
}

}  // namespace norvex
