// Helpers of the tests that fork while other threads run.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace norvex::test {

// AddressSanitizer's allocator keeps its own locks across a fork: a child
// forked while another thread is inside malloc may wait in the sanitizer for
// ever (about one run in two on two cores). Tests that fork while other
// threads may allocate are left to the release and ThreadSanitizer builds.
inline bool sanitizerAllocatorBlocksForks() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

// How a child ended, waited for within a bound (and killed when it had not
// ended by then).
struct ChildEnd {
    bool bHung = false;
    int nSignal = 0;   // the signal it died of
    int nStatus = -1;  // its exit status, when it exited
    bool clean() const { return !bHung && nSignal == 0 && nStatus == 0; }
    // An exit status for the waiting process that tells what went wrong: 6
    // it hung, 20 + n it died of signal n, 10 + n it exited with n, 7
    // otherwise; -1 when it ended cleanly.
    int failureCode() const {
        if (bHung) return 6;
        if (nSignal != 0) return 20 + nSignal;
        if (nStatus > 0) return 10 + nStatus;
        return nStatus == 0 ? -1 : 7;
    }
};

inline ChildEnd waitForChild(pid_t pid, std::chrono::seconds bound) {
    ChildEnd end;
    const auto tEnd = std::chrono::steady_clock::now() + bound;
    int nStatus = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &nStatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    end.bHung = done != pid;
    if (end.bHung) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &nStatus, 0);
        return end;
    }
    if (WIFSIGNALED(nStatus)) end.nSignal = WTERMSIG(nStatus);
    if (WIFEXITED(nStatus)) end.nStatus = WEXITSTATUS(nStatus);
    return end;
}

// Ends the process with status 9 and a message when its scope has not ended
// within the bound: a test that hangs fails at once, not at ctest's timeout.
// A timer, not a thread: a thread of the test's own, alive in a process that
// forks, is one the child's LeakSanitizer would find listed but not there
// (and its tracer may crash on it). A forked child inherits no pending
// alarm; one watchdog at a time in a process.
class Watchdog {
  public:
    Watchdog(std::chrono::seconds bound, const std::string& sWhat) {
        std::snprintf(s_acMessage, sizeof s_acMessage, "FAILED: %s did not finish within %lld s\n",
                      sWhat.c_str(), static_cast<long long>(bound.count()));
        struct sigaction sa = {};
        sa.sa_handler = &Watchdog::fire;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, nullptr);
        ::alarm(static_cast<unsigned>(bound.count()));
    }
    ~Watchdog() { ::alarm(0); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    static void fire(int) {
        const ssize_t n = ::write(STDERR_FILENO, s_acMessage, std::strlen(s_acMessage));
        (void)n;
        std::_Exit(9);
    }
    static inline char s_acMessage[256] = {};
};

}  // namespace norvex::test
