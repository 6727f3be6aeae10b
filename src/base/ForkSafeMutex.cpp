#include "base/ForkSafeMutex.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace norvex {

namespace {

// The list of locks taken at least once, and the lock over it, which the
// fork handlers hold from before the fork to after it: a lock taken for the
// first time meanwhile joins after the fork. Constant-initialised, so that
// any global's initialiser may take a ForkSafeMutex.
constinit std::mutex g_mutexList;
constinit ForkSafeMutex* g_pFirst = nullptr;

// The gate: the number of threads inside sections, and a bit set while a
// fork is being prepared. One word, so that entering is one increment that
// also tells whether the gate is closed.
constexpr uint64_t GATE_CLOSED = uint64_t(1) << 63;
constinit std::atomic<uint64_t> g_uGate{0};
// This thread's depth of nested sections.
constinit thread_local int t_nDepth = 0;

void enterGate() {
    while (g_uGate.fetch_add(1) & GATE_CLOSED) {
        g_uGate.fetch_sub(1);
        while (g_uGate.load() & GATE_CLOSED)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void leaveGate() { g_uGate.fetch_sub(1); }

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
            g_uGate.fetch_and(~GATE_CLOSED);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

}  // namespace

ForkSafeSection::ForkSafeSection() {
    if (t_nDepth++ == 0) enterGate();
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

void ForkSafeMutex::joinList() {
    std::lock_guard lock(g_mutexList);
    if (m_bJoined.load(std::memory_order_relaxed)) return;
    m_pNext = g_pFirst;
    g_pFirst = this;
    m_bJoined.store(true, std::memory_order_release);
}

void lockForkSafeMutexes() {
    // A thread may hold one of the locks while it waits for another (or for
    // the list's lock, to join one, or at the gate): waiting here while
    // holding some would deadlock with it. So take all or none, and let that
    // thread finish.
    for (;;) {
        if (closeGate()) {
            g_mutexList.lock();
            ForkSafeMutex* pBusy = g_pFirst;
            while (pBusy && pBusy->m_mutex.try_lock()) pBusy = pBusy->m_pNext;
            if (!pBusy) return;
            for (ForkSafeMutex* p = g_pFirst; p != pBusy; p = p->m_pNext) p->m_mutex.unlock();
            g_mutexList.unlock();
            g_uGate.fetch_and(~GATE_CLOSED);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void unlockForkSafeMutexes() {
    for (ForkSafeMutex* p = g_pFirst; p; p = p->m_pNext) p->m_mutex.unlock();
    g_mutexList.unlock();
    g_uGate.fetch_and(~GATE_CLOSED);
}

void unlockForkSafeMutexesInChild() {
    // A thread turned back at the gate may have counted itself in at the
    // fork; the child has only the forking thread.
    g_uGate.store(ownCount());
    for (ForkSafeMutex* p = g_pFirst; p; p = p->m_pNext) p->m_mutex.unlock();
    g_mutexList.unlock();
}

}  // namespace norvex
