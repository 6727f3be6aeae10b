#include "session/connection/IdleStorageRelease.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "session/connection/NorvexConnection.h"

namespace norvex {

namespace {

using idleClock = std::chrono::steady_clock;

class idleStorageWatch;
idleStorageWatch& idleWatch();

// The connections that keep storage, each with the moment its storage goes,
// and the thread that releases it then.
class idleStorageWatch {
  public:
    idleStorageWatch() {
        // A child forked while the thread runs has neither the thread nor a
        // usable condition (afterFork): it starts a thread of its own when it
        // keeps storage. The lock is held across the fork so that the
        // child's copy is not held by a thread it lacks.
        ::pthread_atfork([] { idleWatch().m_mutex.lock(); }, [] { idleWatch().m_mutex.unlock(); },
                         [] { idleWatch().afterFork(); });
    }

    void note(norvexConnection* pCon) {
        std::lock_guard lock(m_mutex);
        if (m_bStopped) return;
        const idleClock::time_point tDue = idleClock::now() + m_idle;
        m_mapDue[pCon] = tDue;
        if (m_bRunning) {
            // Woken only for a release due before the one it waits for (an
            // idle time set shorter), not on every batch.
            if (tDue < m_tWaitingFor) m_cv.notify_one();
        } else {
            // A thread that found nothing left to watch has ended, or is
            // ending: it no longer needs the lock.
            if (m_thread.joinable()) m_thread.join();
            try {
                m_thread = std::thread([this] { run(); });
                m_bRunning = true;
            } catch (...) {
                // No thread to be had: the storage goes at the next request
                // without a batch or at close, as it always does.
                m_mapDue.clear();
            }
        }
    }

    void forget(norvexConnection* pCon) {
        std::lock_guard lock(m_mutex);
        m_mapDue.erase(pCon);
    }

    std::chrono::milliseconds setIdle(std::chrono::milliseconds idle) {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_idle, idle);
    }

    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_bStopped = true;
            m_mapDue.clear();
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    // In the child of a fork, which holds the lock (see the constructor).
    void afterFork() {
        if (m_bRunning) {
            // The handle names a thread of the parent: forgotten, not joined.
            // The condition holds that thread as its waiter, whom no signal
            // would ever reach: the child starts with a new one.
            new (&m_thread) std::thread();
            new (&m_cv) std::condition_variable();
            m_bRunning = false;
            m_tWaitingFor = idleClock::time_point::min();
        }
        m_mutex.unlock();
    }

    void run() {
        std::unique_lock lock(m_mutex);
        while (!m_bStopped && !m_mapDue.empty()) {
            const idleClock::time_point tNow = idleClock::now();
            idleClock::time_point tNext = idleClock::time_point::max();
            for (auto it = m_mapDue.begin(); it != m_mapDue.end();) {
                if (it->second <= tNow) {
                    // Under the lock: a connection that goes waits in forget()
                    // until its storage is released.
                    it->first->releaseKeptStorage();
                    it = m_mapDue.erase(it);
                } else {
                    tNext = std::min(tNext, it->second);
                    ++it;
                }
            }
            if (m_mapDue.empty()) break;
            m_tWaitingFor = tNext;
            m_cv.wait_until(lock, tNext);
            m_tWaitingFor = idleClock::time_point::min();
        }
        m_bRunning = false;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<norvexConnection*, idleClock::time_point> m_mapDue;
    std::chrono::milliseconds m_idle = KEPT_STORAGE_IDLE_TIME;
    // The release the thread waits for; min() while it is not waiting.
    idleClock::time_point m_tWaitingFor = idleClock::time_point::min();
    bool m_bRunning = false;
    bool m_bStopped = false;
    std::thread m_thread;
};

// Never destroyed, so that a connection that goes during the process's exit
// still finds it; its thread is stopped by the guard below.
idleStorageWatch& idleWatch() {
    static idleStorageWatch* const p = new idleStorageWatch;
    return *p;
}

// Stops the thread when the library is unloaded or the process exits: after
// an unload its code would be gone.
struct idleWatchStop {
    ~idleWatchStop() { idleWatch().stop(); }
} g_idleWatchStop;

}  // namespace

void noteKeptStorageUse(norvexConnection& con) { idleWatch().note(&con); }

void forgetKeptStorage(norvexConnection& con) { idleWatch().forget(&con); }

std::chrono::milliseconds setKeptStorageIdleTime(std::chrono::milliseconds idle) {
    return idleWatch().setIdle(idle);
}

}  // namespace norvex
