// A host that forks beside a connect: a thread of its own forking while it
// lives, each child ending at once. A fork's wait is taken two ways: in the
// library's fork handlers (from the call of fork to this program's own
// prepare handler, registered before the library is loaded and so run after
// the library's), and the whole fork (the kernel's copy of the process
// included).
#pragma once

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace norvex::bench {

namespace forkbeside {
using Clock = std::chrono::steady_clock;
// When this program's prepare handler last ran: after the library's.
inline std::atomic<Clock::rep> g_tPrepared{0};
// Registered before main, so before the library is loaded (0: registered).
inline const int g_nAtFork = ::pthread_atfork(
    [] { g_tPrepared.store(Clock::now().time_since_epoch().count()); }, nullptr, nullptr);
inline double msSince(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}
}  // namespace forkbeside

class ForkBeside {
  public:
    ForkBeside()
        : m_thread([this] {
              using namespace forkbeside;
              while (!m_bStop) {
                  const Clock::time_point t0 = Clock::now();
                  const pid_t pid = ::fork();
                  if (pid == 0) std::_Exit(0);
                  const Clock::time_point t1 = Clock::now();
                  const Clock::time_point tPrepared{Clock::duration(g_tPrepared.load())};
                  if (pid > 0) ::waitpid(pid, nullptr, 0);
                  if (g_nAtFork == 0)
                      m_dHandlersMaxMs = std::max(m_dHandlersMaxMs.load(), msSince(t0, tPrepared));
                  m_dMaxMs = std::max(m_dMaxMs.load(), msSince(t0, t1));
                  ++m_nForks;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~ForkBeside() { stop(); }
    ForkBeside(const ForkBeside&) = delete;
    ForkBeside& operator=(const ForkBeside&) = delete;

    void stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Once stopped: the longest wait in the library's handlers, the longest
    // fork, how many forks.
    double handlersMaxMs() const { return m_dHandlersMaxMs; }
    double maxMs() const { return m_dMaxMs; }
    int forks() const { return m_nForks; }

  private:
    std::atomic<bool> m_bStop{false};
    std::atomic<double> m_dHandlersMaxMs{0}, m_dMaxMs{0};
    std::atomic<int> m_nForks{0};
    std::thread m_thread;
};

// The longest of the forks made in 200 ms with nothing beside them.
inline double idleForkMaxMs() {
    ForkBeside forks;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    forks.stop();
    return forks.maxMs();
}

}  // namespace norvex::bench
