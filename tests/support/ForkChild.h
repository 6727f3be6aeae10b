// Helpers of the tests that fork while other threads run.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
// Its thread is waiting when the constructor returns, so that a fork after
// it never finds that thread starting (inside the allocator).
class Watchdog {
  public:
    Watchdog(std::chrono::seconds bound, std::string sWhat)
        : m_thread([this, bound, sWhat = std::move(sWhat)] {
              std::unique_lock lock(m_mutex);
              m_bStarted = true;
              m_cv.notify_all();
              if (m_cv.wait_for(lock, bound, [&] { return m_bDone; })) return;
              std::fprintf(stderr, "FAILED: %s did not finish within %lld s\n", sWhat.c_str(),
                           static_cast<long long>(bound.count()));
              std::fflush(stderr);
              std::_Exit(9);
          }) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_bStarted; });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_bDone = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStarted = false;
    bool m_bDone = false;
    std::thread m_thread;
};

}  // namespace norvex::test
