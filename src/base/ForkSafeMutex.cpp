#include "base/ForkSafeMutex.h"

#include <chrono>
#include <thread>

namespace norvex {

namespace {

// The list of locks taken at least once, and the lock over it, which the
// fork handlers hold from before the fork to after it: a lock taken for the
// first time meanwhile joins after the fork. Constant-initialised, so that
// any global's initialiser may take a ForkSafeMutex.
constinit std::mutex g_mutexList;
constinit ForkSafeMutex* g_pFirst = nullptr;

}  // namespace

void ForkSafeMutex::joinList() {
    std::lock_guard lock(g_mutexList);
    if (m_bJoined.load(std::memory_order_relaxed)) return;
    m_pNext = g_pFirst;
    g_pFirst = this;
    m_bJoined.store(true, std::memory_order_release);
}

void lockForkSafeMutexes() {
    // A thread may hold one of the locks while it waits for another (or for
    // the list's lock, to join one): waiting here while holding some would
    // deadlock with it. So take all or none, and let that thread finish.
    for (;;) {
        g_mutexList.lock();
        ForkSafeMutex* pBusy = g_pFirst;
        while (pBusy && pBusy->m_mutex.try_lock()) pBusy = pBusy->m_pNext;
        if (!pBusy) return;
        for (ForkSafeMutex* p = g_pFirst; p != pBusy; p = p->m_pNext) p->m_mutex.unlock();
        g_mutexList.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void unlockForkSafeMutexes() {
    for (ForkSafeMutex* p = g_pFirst; p; p = p->m_pNext) p->m_mutex.unlock();
    g_mutexList.unlock();
}

}  // namespace norvex
