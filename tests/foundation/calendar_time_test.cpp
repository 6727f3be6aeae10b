#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/CalendarTime.h"
#include "base/ForkGate.h"
#include "base/Log.h"
#include "support/ForkChild.h"
#include "support/ThreadSyscall.h"

using namespace norvex;
using norvex::test::sanitizerAllocatorBlocksForks;

namespace {

struct UtcCase {
    int64_t nSeconds;
    int64_t nYear;
    unsigned uMonth, uDay, uHour, uMinute, uSecond, uWeekday;
};

// Known dates: the epoch and the second before it, the first Sunday after
// it, leap days of years divisible by 400 and by 4, the missing one of 1900
// and 2100, the first second past 32 bits, the last second a certificate can
// name, and the first days of years 1 and 0.
TEST(CalendarTime, UtcFieldsOfKnownDates) {
    const UtcCase aCases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {259200, 1970, 1, 4, 0, 0, 0, 0},
        {-1, 1969, 12, 31, 23, 59, 59, 3},
        {951782399, 2000, 2, 28, 23, 59, 59, 1},
        {951782400, 2000, 2, 29, 0, 0, 0, 2},
        {1709210096, 2024, 2, 29, 12, 34, 56, 4},
        {-2203891201, 1900, 2, 28, 23, 59, 59, 3},
        {-2203891200, 1900, 3, 1, 0, 0, 0, 4},
        {4107542400, 2100, 3, 1, 0, 0, 0, 1},
        {-11670976372, 1600, 2, 29, 6, 7, 8, 2},
        {2147483647, 2038, 1, 19, 3, 14, 7, 2},
        {2147483648, 2038, 1, 19, 3, 14, 8, 2},
        {253402300799, 9999, 12, 31, 23, 59, 59, 5},
        {-62135596800, 1, 1, 1, 0, 0, 0, 1},
        {-62167219200, 0, 1, 1, 0, 0, 0, 6},
    };
    for (const UtcCase& c : aCases) {
        const UtcFields f = utcFields(c.nSeconds);
        EXPECT_EQ(f.nYear, c.nYear) << c.nSeconds;
        EXPECT_EQ(f.uMonth, c.uMonth) << c.nSeconds;
        EXPECT_EQ(f.uDay, c.uDay) << c.nSeconds;
        EXPECT_EQ(f.uHour, c.uHour) << c.nSeconds;
        EXPECT_EQ(f.uMinute, c.uMinute) << c.nSeconds;
        EXPECT_EQ(f.uSecond, c.uSecond) << c.nSeconds;
        EXPECT_EQ(f.uWeekday, c.uWeekday) << c.nSeconds;
    }
}

TEST(CalendarTime, NamesAsTheCLocaleHasThem) {
    EXPECT_STREQ(monthAbbreviation(1), "Jan");
    EXPECT_STREQ(monthAbbreviation(12), "Dec");
    EXPECT_STREQ(weekdayAbbreviation(0), "Sun");
    EXPECT_STREQ(weekdayAbbreviation(6), "Sat");
    EXPECT_STREQ(monthAbbreviation(0), "?");
    EXPECT_STREQ(weekdayAbbreviation(7), "?");
}

// Reads what the child writes to fd until it closes it; false if that takes
// longer than the bound.
bool readUntilClosed(int fd, std::string& s) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            tEnd - std::chrono::steady_clock::now())
                            .count();
        if (ms <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, int(ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char ac[512];
        const ssize_t n = ::read(fd, ac, sizeof ac);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        s.append(ac, size_t(n));
    }
}

// A child forked while another thread converts log times over and over
// (inside the C library's conversion most of the time) writes its own log
// line: the conversion is never under way at the fork.
TEST(CalendarTime, AChildForkedWhileAThreadFormatsLogTimesLogsALine) {
    if (sanitizerAllocatorBlocksForks()) GTEST_SKIP() << "the sanitizer's allocator blocks forks";
    std::mutex mutex;
    std::condition_variable cv;
    bool bLooping = false;
    std::atomic<bool> bStop{false};
    std::thread formatter([&] {
        size_t uLength = 0;
        for (bool bFirst = true; !bStop.load(); bFirst = false) {
            uLength += formatLogTime(std::chrono::system_clock::now()).size();
            if (bFirst) {
                std::lock_guard lock(mutex);
                bLooping = true;
                cv.notify_all();
            }
        }
        EXPECT_GT(uLength, 0u);
    });
    // Stopped and joined on every way out of the test.
    const std::unique_ptr<void, std::function<void(void*)>> stopper(&bStop, [&](void*) {
        bStop.store(true);
        formatter.join();
    });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return bLooping; });
    }
    for (int i = 0; i < 40; ++i) {
        int aFd[2];
        ASSERT_EQ(::pipe(aFd), 0);
        // The library's fork handlers (start-up's, linked into this program)
        // take every ForkWaitedMutex around the fork.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(aFd[1], STDOUT_FILENO);
            logMsg(LOG_PRODUCT_DRIVER, "DEBUG", "the child's line", NORVEX_HERE);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        ::close(aFd[1]);
        std::string s;
        const bool bClosed = readUntilClosed(aFd[0], s);
        ::close(aFd[0]);
        if (!bClosed) ::kill(pid, SIGKILL);
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        ASSERT_TRUE(bClosed) << "child " << i << " hung; it wrote: " << s;
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << i;
        EXPECT_NE(s.find("the child's line\n"), std::string::npos) << i << ": " << s;
    }
}

}  // namespace

namespace {

// The next conversion of local time (of any thread) is held inside the C
// library's localtime_r, interposed below, until released.
std::atomic<bool> g_bHoldNext{false};
std::atomic<bool> g_bHeld{false};
std::atomic<bool> g_bRelease{false};

}  // namespace

// The C library's own, but for the hold above; this program's calls and the
// library's (linked in) come here.
extern "C" struct tm* localtime_r(const time_t* pt, struct tm* ptm) {
    using Fn = struct tm* (*)(const time_t*, struct tm*);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "localtime_r"));
    if (g_bHoldNext.exchange(false)) {
        g_bHeld = true;
        while (!g_bRelease.load()) std::this_thread::yield();
    }
    return real(pt, ptm);
}

// A conversion of local time holds the C library's time-zone lock, which a
// child would find held for ever: the fork's steps wait while a thread is
// inside one (they back off and sleep), never taken beside it.
TEST(CalendarTime, TheForkStepsWaitWhileAThreadConvertsLocalTime) {
    const struct {
        const char* sName;
        std::function<void()> convert;
    } aCases[] = {
        {"localTimeFields", [] { (void)localTimeFields(86400); }},
        {"strftimeLocal", [] { (void)strftimeLocal(86400, "%a, %d %b %Y %H:%M:%S"); }},
    };
    const norvex::test::Watchdog watchdog(std::chrono::seconds(60),
                                          "the fork steps beside a conversion of local time");
    for (const auto& c : aCases) {
        g_bRelease = false;
        g_bHeld = false;
        g_bHoldNext = true;
        std::thread converter(c.convert);
        while (!g_bHeld.load()) std::this_thread::yield();
        std::atomic<pid_t> tidForker{0};
        std::atomic<bool> bTaken{false};
        std::thread forker([&] {
            tidForker = norvex::test::threadId();
            closeGateAndLockForFork();
            bTaken = true;
            unlockAndOpenGateAfterFork();
        });
        while (!bTaken.load() && !(tidForker.load() != 0 && norvex::test::sleeping(tidForker)))
            std::this_thread::yield();
        EXPECT_FALSE(bTaken.load()) << c.sName << ": the fork's steps were taken beside it";
        g_bRelease = true;
        converter.join();
        forker.join();
        EXPECT_TRUE(bTaken.load()) << c.sName;
    }
}
