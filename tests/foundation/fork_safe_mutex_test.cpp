#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/ForkGate.h"
#include "base/Log.h"
#include "base/StackTrace.h"
#include "native/Startup.h"
#include "support/ForkChild.h"
#include "support/ModuleReadHold.h"
#include "support/ThreadSyscall.h"

using namespace norvex;
using norvex::test::Watchdog;

namespace {

// The fork handlers' steps, taken over and over from one thread while another
// takes two ForkWaitedMutexes nested, the inner one coming first in the order
// the handlers walk them (as code that needs a second guarded table while it
// holds the first). Waiting on a busy lock while holding the others would
// deadlock the two; the steps must always finish.
TEST(ForkWaitedMutex, TheForkStepsFinishWhileAnotherThreadNestsTwoLocks) {
    // Never destroyed, as such locks are; the one taken first joins the
    // handlers' list first, so the one taken inside comes before it.
    ForkWaitedMutex& outer = *new ForkWaitedMutex;
    ForkWaitedMutex& inner = *new ForkWaitedMutex;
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
            closeGateAndLockForFork();
            unlockAndOpenGateAfterFork();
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
    // As the library's own prepare handler does: _Fork runs no handlers, and
    // a child forked while start-up's thread allocates between its sections
    // would wait for ever on the allocator's lock that thread held.
    waitForStartup();
    closeGateAndLockForFork();
    whileForked();
    const pid_t pid = ::_Fork();
    if (pid == 0) {
        renewForkLocksInChild();
        unlockAndOpenGateAfterFork();
        std::_Exit(inChild());
    }
    unlockAndOpenGateAfterFork();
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
    closeGateAndLockForFork();
    unlockAndOpenGateAfterFork();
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
                      closeGateAndLockForFork();
                      unlockAndOpenGateAfterFork();
                      return sectionsWorkInChild();
                  },
                  [] {}),
              0);
}

// A thread counted in at the gate when another forks (in the library's own
// handlers, one caught between its count and its turn back at the closed
// gate; here one inside a section on the thread that took the steps) is not
// in the child: the child counts its own thread only, or its own fork steps
// would wait for the missing thread for ever.
TEST(ForkGate, AThreadCountedInAtTheForkIsNotCountedInTheChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the child frees locks that another thread took, which the sanitizer reports";
#endif
    pid_t pid = -1;
    waitForStartup();
    closeGateAndLockForFork();
    {
        ForkSafeSection section;
        std::thread([&] {
            pid = ::_Fork();
            if (pid == 0) {
                renewForkLocksInChild();
                unlockAndOpenGateAfterFork();
                std::_Exit(sectionsWorkInChild());
            }
        }).join();
    }
    unlockAndOpenGateAfterFork();
    ASSERT_NE(pid, -1);
    const norvex::test::ChildEnd end = norvex::test::waitForChild(pid, std::chrono::seconds(60));
    EXPECT_FALSE(end.bHung) << "the child's fork steps waited for a thread it does not have";
    EXPECT_TRUE(end.clean());
}

// A thread inside a section waits on a ForkWaitedMutex that a thread waiting at
// the gate holds: the fork steps must not wait on the first for ever.
TEST(ForkGate, ASectionWaitingOnALockHeldAtTheGateDoesNotDeadlockTheFork) {
    ForkWaitedMutex& lock = *new ForkWaitedMutex;  // never destroyed, as such locks are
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
        closeGateAndLockForFork();
        unlockAndOpenGateAfterFork();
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

// A thread that forks while it holds a ForkWaitedMutex (a signal handler's
// fork, or a host's callback under one): the steps pass over its own lock,
// and the child finds it held by its only thread, which frees it.
TEST(ForkWaitedMutex, AForkFromAThreadHoldingOneGoesThrough) {
    ForkWaitedMutex& lock = *new ForkWaitedMutex;  // never destroyed, as such locks are
    const Watchdog watchdog(std::chrono::seconds(60), "a fork under a lock of the forking thread");
    std::lock_guard hold(lock);
    EXPECT_EQ(forkWithSteps(
                  [&] {
                      lock.unlock();
                      std::lock_guard again(lock);
                      return 0;
                  },
                  [] {}),
              0);
}

// A host's fork handler runs between the steps, on the thread that took
// them: a nested fork's steps pass through (only the outermost frees), and
// a lock the fork holds, a lock taken for the first time and a section are
// the thread's own there.
TEST(ForkGate, ANestedForkOnTheHoldingThreadPassesThrough) {
    ForkWaitedMutex& lock = *new ForkWaitedMutex;
    lock.lock();
    lock.unlock();
    const Watchdog watchdog(std::chrono::seconds(60), "a nested fork's steps");
    closeGateAndLockForFork();
    EXPECT_TRUE(forkPreparedOnThisThread());
    closeGateAndLockForFork();
    { std::lock_guard held(lock); }
    ForkWaitedMutex& fresh = *new ForkWaitedMutex;
    { std::lock_guard first(fresh); }
    { ForkSafeSection section; }
    unlockAndOpenGateAfterFork();
    EXPECT_TRUE(forkGateClosed()) << "a nested after-fork step freed the outer fork's hold";
    EXPECT_TRUE(forkPreparedOnThisThread());
    unlockAndOpenGateAfterFork();
    EXPECT_FALSE(forkGateClosed());
    EXPECT_FALSE(forkPreparedOnThisThread());
    std::thread([&] {
        std::lock_guard other(lock);
        std::lock_guard otherFresh(fresh);
        ForkSafeSection section;
    }).join();
}

// The steps find a lock busy and back off; its holder then needs the gate
// before it frees the lock. Backing off must open the gate again, or the
// two wait for each other for ever. The holder goes for the gate once the
// steps sleep in their back-off. Start-up is over first: its thread works
// inside sections, and steps that wait for it to leave sleep too, after
// which their own wait, not the back-off, would open the gate.
TEST(ForkGate, TheBackOffFromABusyLockOpensTheGate) {
    waitForStartup();
    ForkWaitedMutex& lock = *new ForkWaitedMutex;
    const Watchdog watchdog(std::chrono::seconds(60), "the fork steps beside a busy lock");
    std::atomic<pid_t> tidForker{0};
    std::atomic<bool> bHolding{false};
    std::thread holder([&] {
        std::lock_guard hold(lock);
        bHolding = true;
        while (tidForker.load() == 0 || !norvex::test::sleeping(tidForker.load()))
            std::this_thread::yield();
        ForkSafeSection section;
    });
    while (!bHolding.load()) std::this_thread::yield();
    tidForker = norvex::test::threadId();
    closeGateAndLockForFork();
    unlockAndOpenGateAfterFork();
    holder.join();
}

// A thread stepped out of its section (waiting on the network) that opens
// a new section meanwhile (an https download's handshake) is outside the
// gate: the new section waits while a fork is prepared.
TEST(ForkGate, ASectionOpenedWhileSteppedOutWaitsAtTheGate) {
    const Watchdog watchdog(std::chrono::seconds(60), "a section opened while stepped out");
    std::atomic<bool> bOutside{false};
    std::atomic<bool> bGo{false};
    std::atomic<bool> bEntered{false};
    std::atomic<pid_t> tid{0};
    std::thread stepper([&] {
        tid = norvex::test::threadId();
        ForkSafeSection outer;
        OutsideForkSafeSection outside;
        bOutside = true;
        while (!bGo.load()) std::this_thread::yield();
        ForkSafeSection inner;
        bEntered = true;
    });
    while (!bOutside.load()) std::this_thread::yield();
    closeGateAndLockForFork();
    bGo = true;
    while (!bEntered.load() && !norvex::test::sleeping(tid.load())) std::this_thread::yield();
    EXPECT_FALSE(bEntered.load()) << "a section opened while stepped out passed the closed gate";
    unlockAndOpenGateAfterFork();
    stepper.join();
    EXPECT_TRUE(bEntered.load());
}

// A thread inside a section writes a log line that standard output does
// not take (a full pipe nobody reads yet): the fork's steps do not wait for
// the write.
TEST(ForkGate, ALogWriteInsideASectionDoesNotHoldBackTheForkSteps) {
    const Watchdog watchdog(std::chrono::seconds(60), "the fork steps beside a waiting log write");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    const int savedOut = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    for (const size_t n : {size_t(4096), size_t(1)}) {
        const std::string sFill(n, 'x');
        while (::write(STDOUT_FILENO, sFill.data(), n) > 0) {
        }
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) & ~O_NONBLOCK);
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
        tid = norvex::test::threadId();
        ForkSafeSection section;
        logMsg(LOG_PRODUCT_DRIVER, "DEBUG", "a line inside a section", NORVEX_HERE);
    });
    while (tid.load() == 0 || !norvex::test::blockedIn(tid.load(), {SYS_write}, "0x1"))
        std::this_thread::yield();
    closeGateAndLockForFork();
    unlockAndOpenGateAfterFork();
    // The pipe's last writer goes with the line: read it all.
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    std::thread reader([fd = fds[0]] {
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    });
    writer.join();
    reader.join();
}

// A thread inside a section reads the stack lines of addresses never looked
// up (an error's text read there), and is held while the stack reader reads
// a module's file: the fork's steps do not wait for the read.
TEST(ForkGate, AStackReadInsideASectionDoesNotHoldBackTheForkSteps) {
    const Watchdog watchdog(std::chrono::seconds(60), "the fork steps beside a stack read");
    norvex::test::moduleReadHold().arm();
    std::thread reader([] {
        ForkSafeSection section;
        // This lambda's own address, at least, was never looked up.
        (void)captureStack(0, 4);
    });
    ASSERT_TRUE(norvex::test::moduleReadHold().waitUntilHeld());
    closeGateAndLockForFork();
    unlockAndOpenGateAfterFork();
    norvex::test::moduleReadHold().release();
    reader.join();
}

}  // namespace

// The stack reader's advice on a module file's pages comes here first
// (support/ModuleReadHold.h).
extern "C" int madvise(void* p, size_t n, int nAdvice) noexcept {
    norvex::test::moduleReadHold().advise(nAdvice);
    return static_cast<int>(::syscall(SYS_madvise, p, n, nAdvice));
}
