#include "base/ForkSafeMutex.h"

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
    g_mutexList.lock();
    for (ForkSafeMutex* p = g_pFirst; p; p = p->m_pNext) p->m_mutex.lock();
}

void unlockForkSafeMutexes() {
    for (ForkSafeMutex* p = g_pFirst; p; p = p->m_pNext) p->m_mutex.unlock();
    g_mutexList.unlock();
}

}  // namespace norvex
