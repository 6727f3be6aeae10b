#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Waits, yielding, until bDone() holds; false when it did not within a
// generous bound.
template <class F>
bool waitUntil(F bDone) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!bDone())
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        else
            std::this_thread::yield();
    return true;
}

// Runs the fork handlers' steps around a fork (without the library's own
// handlers, which the test program may have registered: _Fork runs none).
// The child runs inChild and exits with its status; the parent runs
// whileForked with the steps taken and returns the child's exit status.
template <class C, class P>
int forkWithSteps(C inChild, P whileForked) {
    lockForkSafeMutexes();
    whileForked();
    const pid_t pid = ::_Fork();
    if (pid == 0) {
        unlockForkSafeMutexesInChild();
        std::_Exit(inChild());
    }
    unlockForkSafeMutexes();
    int nStatus = 0;
    if (pid == -1 || ::waitpid(pid, &nStatus, 0) != pid) return -1;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// In a child: sections (nested, stepped out of) and the fork steps again
// finish, with the child's only thread counted in as it was at the fork.
int sectionsWorkInChild() {
    {
        ForkSafeSection outer;
        ForkSafeSection inner;
        OutsideForkSafeSection outside;
    }
    ForkSafeSection section;
    lockForkSafeMutexes();
    unlockForkSafeMutexes();
    return 0;
}

// A thread inside (nested) sections when the fork steps begin: they wait
// until it has left the outermost one, and the child can enter sections.
TEST(ForkGate, AForkWaitsForAThreadInsideASectionToLeave) {
    std::atomic<bool> bInside{false};
    std::atomic<bool> bGateSeenClosed{false};
    std::thread inside([&] {
        ForkSafeSection outer;
        {
            ForkSafeSection inner;
            bInside = true;
        }
        // Still inside the outer one: the fork must wait for it.
        bGateSeenClosed = waitUntil([] { return forkGateClosed(); });
        bInside = false;
    });
    ASSERT_TRUE(waitUntil([&] { return bInside.load(); }));
    bool bInsideAtFork = true;
    EXPECT_EQ(forkWithSteps(sectionsWorkInChild, [&] { bInsideAtFork = bInside.load(); }), 0);
    inside.join();
    EXPECT_TRUE(bGateSeenClosed.load());
    EXPECT_FALSE(bInsideAtFork) << "the fork came while a thread was inside a section";
}

// A thread stepped out of its section (waiting on the network) does not
// hold back a fork; it goes back in once the fork is done.
TEST(ForkGate, AThreadSteppedOutOfItsSectionDoesNotHoldBackAFork) {
    std::atomic<bool> bOutside{false};
    std::atomic<bool> bForked{false};
    std::atomic<bool> bBackInside{false};
    std::atomic<bool> bForkSeen{false};
    std::thread waiter([&] {
        ForkSafeSection outer;
        ForkSafeSection inner;
        {
            OutsideForkSafeSection outside;
            bOutside = true;
            bForkSeen = waitUntil([&] { return bForked.load(); });
        }
        bBackInside = true;
    });
    ASSERT_TRUE(waitUntil([&] { return bOutside.load(); }));
    bool bBackBeforeFork = true;
    EXPECT_EQ(forkWithSteps(sectionsWorkInChild,
                            [&] {
                                bForked = true;
                                // Going back in waits at the gate, which
                                // stays closed until after the fork.
                                bBackBeforeFork = bBackInside.load();
                            }),
              0);
    waiter.join();
    EXPECT_TRUE(bForkSeen.load()) << "a thread stepped out of its section held back the fork";
    EXPECT_FALSE(bBackBeforeFork);
}

// Our own code may fork from inside a section: the steps wait for the other
// threads only, and the child's thread is inside its section as before.
TEST(ForkGate, AForkFromInsideASectionFinishes) {
    ForkSafeSection outer;
    ForkSafeSection inner;
    EXPECT_EQ(forkWithSteps(
                  [] {
                      // Still inside: stepping out and back in, and the
                      // steps again, find the count as the thread left it.
                      { OutsideForkSafeSection outside; }
                      lockForkSafeMutexes();
                      unlockForkSafeMutexes();
                      return sectionsWorkInChild();
                  },
                  [] {}),
              0);
}

// A thread inside a section waits on a ForkSafeMutex that a thread waiting at
// the gate holds: the fork steps must not wait on the first for ever.
TEST(ForkGate, ASectionWaitingOnALockHeldAtTheGateDoesNotDeadlockTheFork) {
    ForkSafeMutex& lock = *new ForkSafeMutex;  // never destroyed, as such locks are
    std::atomic<bool> bHolding{false};
    std::atomic<bool> bInside{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool bDone = false;
    std::thread holder([&] {
        std::lock_guard hold(lock);
        bHolding = true;
        if (!waitUntil([] { return forkGateClosed(); })) return;
        ForkSafeSection section;  // waits at the gate, holding the lock
    });
    std::thread inside([&] {
        ForkSafeSection section;
        bInside = true;
        if (!waitUntil([] { return forkGateClosed(); })) return;
        std::lock_guard wait(lock);  // waits on the holder, inside
    });
    std::thread forker([&] {
        waitUntil([&] { return bHolding.load() && bInside.load(); });
        lockForkSafeMutexes();
        unlockForkSafeMutexes();
        std::lock_guard guard(mutex);
        bDone = true;
        cv.notify_all();
    });
    std::unique_lock wait(mutex);
    if (!cv.wait_for(wait, std::chrono::seconds(120), [&] { return bDone; })) {
        std::fprintf(stderr,
                     "FAILED: the fork steps deadlocked with a section waiting on a lock\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    wait.unlock();
    forker.join();
    holder.join();
    inside.join();
}

}  // namespace
