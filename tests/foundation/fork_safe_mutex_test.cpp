#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/ForkSafeMutex.h"

using namespace norvex;

namespace {

// The fork handlers' steps, taken over and over from one thread while another
// takes two ForkSafeMutexes nested, the inner one coming first in the order
// the handlers walk them (as code that logs under a lock takes the log's
// lock). Waiting on a busy lock while holding the others would deadlock the
// two; the steps must always finish.
TEST(ForkSafeMutex, TheForkStepsFinishWhileAnotherThreadNestsTwoLocks) {
    // Never destroyed, as such locks are; the one taken first joins the
    // handlers' list first, so the one taken inside comes before it.
    ForkSafeMutex& outer = *new ForkSafeMutex;
    ForkSafeMutex& inner = *new ForkSafeMutex;
    outer.lock();
    outer.unlock();
    inner.lock();
    inner.unlock();

    std::mutex mutex;
    std::condition_variable cv;
    bool bNesting = false;
    bool bDone = false;
    std::atomic<bool> bStop{false};
    std::thread nester([&] {
        for (bool bFirst = true; !bStop.load(); bFirst = false) {
            std::lock_guard lockOuter(outer);
            std::lock_guard lockInner(inner);
            if (bFirst) {
                std::lock_guard lock(mutex);
                bNesting = true;
                cv.notify_all();
            }
        }
    });
    std::thread forker([&] {
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return bNesting; });
        }
        for (int i = 0; i < 20000; ++i) {
            lockForkSafeMutexes();
            unlockForkSafeMutexes();
        }
        bStop.store(true);
        nester.join();
        std::lock_guard lock(mutex);
        bDone = true;
        cv.notify_all();
    });

    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return bDone; })) {
        // The two threads are stuck for ever holding the locks: nothing more
        // can run in this process.
        std::fprintf(stderr, "FAILED: the fork steps deadlocked with a thread nesting two locks\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    forker.join();
}

}  // namespace
