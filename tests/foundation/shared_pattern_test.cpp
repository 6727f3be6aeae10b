// The patterns that threads share: compiled once, and compiled anew in a
// forked child, whatever the parent's threads were matching at the fork.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Patterns.h"
#include "native/Startup.h"

using namespace norvex;

namespace {

// Its automaton has about two million states, far more than RE2's cache
// holds: a match over a long text keeps building states and emptying the
// cache, under the compiled object's locks.
constinit SharedPattern g_reManyStates{"(a|b)*a(a|b){20}c"};
constinit SharedPattern g_reWords{R"((\w+)\s+(\w+))"};

TEST(SharedPattern, CompiledOnceAndSharedByThreads) {
    EXPECT_EQ(g_reWords.get().pattern(), R"((\w+)\s+(\w+))");
    std::vector<const re2::RE2*> apSeen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < apSeen.size(); ++i) {
        threads.emplace_back([&, i] {
            const re2::RE2& re = g_reWords.get();
            std::string s1, s2;
            if (re2::RE2::PartialMatch("  hello there ", re, &s1, &s2) && s1 == "hello" &&
                s2 == "there")
                apSeen[i] = &re;
        });
    }
    for (std::thread& t : threads) t.join();
    for (const re2::RE2* p : apSeen) EXPECT_EQ(p, &g_reWords.get());
    EXPECT_TRUE(g_reWords.get().ok());
    // The driver's own patterns are shared the same way.
    EXPECT_EQ(&regexErrorCode(), &regexErrorCode());
}

// Threads that ask at once for a pattern not yet compiled in this process's
// generation (as a forked child's threads may) all get one object, compiled
// once under its lock; a pattern whose compile takes a while, started at
// once by several threads, round after round.
TEST(SharedPattern, ThreadsAskingAtOnceGetOneCompiledObject) {
    static constinit SharedPattern s_reSlowToCompile{"(?:[a-z]+[0-9]*[A-Z]?){1,40}x"};
    constexpr size_t THREADS = 4;
    for (int nRound = 0; nRound < 100; ++nRound) {
        renewSharedPatternsInChild();  // what a child's handler does
        std::atomic<size_t> nReady{0};
        std::vector<const re2::RE2*> apSeen(THREADS, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                ++nReady;
                while (nReady.load() < THREADS) std::this_thread::yield();
                apSeen[i] = &s_reSlowToCompile.get();
            });
        }
        for (std::thread& t : threads) t.join();
        for (const re2::RE2* p : apSeen) ASSERT_EQ(p, apSeen[0]) << "round " << nRound;
    }
}

// The child's report through a pipe: what it matched, and whether its
// compiled object is its parent's.
struct ChildReport {
    bool bMatched = false;
    bool bRefused = false;
    bool bParentsObject = true;
};

[[noreturn]] void sendAndExit(int fd, const ChildReport& r) {
    const bool bSent = ::write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::_exit(bSent ? 0 : 1);  // as hosts end such children: no exit handlers
}

// Runs in the child: uses the pattern as a first call there would.
[[noreturn]] void reportFromChild(int fd, const re2::RE2* pParents, const std::string& sLong) {
    ChildReport r;
    const re2::RE2& re = g_reManyStates.get();
    r.bParentsObject = &re == pParents;
    // The parent's object may be locked for ever: reported without a match.
    if (r.bParentsObject) sendAndExit(fd, r);
    r.bRefused = !re2::RE2::PartialMatch(sLong, re);
    r.bMatched = re2::RE2::PartialMatch("xxa" + std::string(20, 'b') + "cxx", re);
    sendAndExit(fd, r);
}

// Reads the child's report; false when none came within the bound (the
// child is killed then) or the child did not exit cleanly.
bool readChildReport(pid_t pid, int fd, ChildReport& r) {
    pollfd p{fd, POLLIN, 0};
    const bool bReady = ::poll(&p, 1, 120'000) == 1;
    const bool bRead = bReady && ::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    if (!bRead) ::kill(pid, SIGKILL);
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    return bRead && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// A thread matches over a long text without pause while the test forks;
// each child matches with the same pattern. With the parent's object shared,
// about two children in five waited for ever on a lock the matching thread
// held at the fork.
TEST(SharedPattern, AChildForkedAmidAMatchCompilesItsOwnAndMatches) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep their own locks across a fork (the
    // thread-sanitizer's of this toolchain too): the matching thread
    // allocates the automaton's states without pause, and a child forked
    // meanwhile waited in the sanitizer for ever (2 of 40 under TSan).
    GTEST_SKIP() << "the sanitizer's allocator blocks forks";
#endif
    waitForStartup();  // the library's fork handlers are installed
    std::string sLong;
    std::mt19937 rng(78);
    for (int i = 0; i < 100'000; ++i) sLong += "ab"[rng() & 1];
    const re2::RE2* pParents = &g_reManyStates.get();

    std::mutex mutex;
    std::condition_variable cv;
    bool bMatching = false;
    std::atomic<bool> bStop{false};
    std::thread matcher([&] {
        {
            std::lock_guard lock(mutex);
            bMatching = true;
            cv.notify_all();
        }
        while (!bStop.load()) (void)re2::RE2::PartialMatch(sLong, g_reManyStates.get());
    });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return bMatching; });
    }
    int nFailed = 0;
    for (int i = 0; i < 20; ++i) {
        int afd[2];
        ASSERT_EQ(::pipe(afd), 0) << std::strerror(errno);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(afd[0]);
            reportFromChild(afd[1], pParents, sLong);
        }
        ::close(afd[1]);
        ASSERT_NE(pid, -1) << std::strerror(errno);
        ChildReport r;
        const bool bReported = readChildReport(pid, afd[0], r);
        ::close(afd[0]);
        EXPECT_TRUE(bReported) << "child " << i << " hung or failed";
        EXPECT_FALSE(r.bParentsObject) << "child " << i;
        EXPECT_TRUE(r.bRefused) << "child " << i;
        EXPECT_TRUE(r.bMatched) << "child " << i;
        nFailed += !bReported || r.bParentsObject || !r.bRefused || !r.bMatched;
    }
    bStop.store(true);
    matcher.join();
    EXPECT_EQ(nFailed, 0);
    // The parent's object is still the parent's.
    EXPECT_EQ(&g_reManyStates.get(), pParents);
}

}  // namespace
