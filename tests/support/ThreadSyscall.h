// What another thread of this process is blocked in, as the system tells it
// (/proc/self/task/TID/syscall): the event a test waits for before it
// forks, never a sleep.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

namespace norvex::test {

// The text of a small /proc file, or "" once the thread it describes has
// gone. Read with read(2): a read that fails with ESRCH (the thread exited
// between the open and the read) makes libstdc++'s filebuf throw from an
// istreambuf_iterator.
inline std::string procText(const std::string& sPath) {
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string sText;
    char acBuf[512];
    for (;;) {
        const ssize_t n = ::read(fd, acBuf, sizeof acBuf);
        if (n <= 0) {
            if (n < 0) sText.clear();
            break;
        }
        sText.append(acBuf, static_cast<size_t>(n));
    }
    ::close(fd);
    return sText;
}

// This thread's id, as /proc names it.
inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread tid is blocked in one of the system calls (numbers), and,
// when sFirstArg is given, with that first argument ("0x1").
inline bool blockedIn(pid_t tid, std::initializer_list<long> aSyscalls,
                      const char* sFirstArg = nullptr) {
    std::istringstream f(procText("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    std::string sNumber;
    std::string sArg;
    if (!(f >> sNumber >> sArg)) return false;
    for (const long n : aSyscalls)
        if (sNumber == std::to_string(n)) return !sFirstArg || sArg == sFirstArg;
    return false;
}

// Whether thread tid sleeps (std::this_thread::sleep_for).
inline bool sleeping(pid_t tid) { return blockedIn(tid, {SYS_nanosleep, SYS_clock_nanosleep}); }

// Whether every other thread of this process sleeps in the kernel (state S):
// none runs code of its own, such as a thread on its way out freeing its
// memory. A thread that has gone is not listed.
inline bool othersAllSleeping() {
    const pid_t self = threadId();
    DIR* pDir = ::opendir("/proc/self/task");
    if (pDir == nullptr) return false;
    bool bAll = true;
    while (const dirent* pEntry = ::readdir(pDir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(pEntry->d_name));
        if (tid <= 0 || tid == self) continue;
        const std::string sStat = procText("/proc/self/task/" + std::to_string(tid) + "/stat");
        // "tid (name) S ...": the state follows the last ')'.
        const size_t uClose = sStat.rfind(')');
        if (uClose == std::string::npos || uClose + 2 >= sStat.size()) continue;  // gone meanwhile
        if (sStat[uClose + 2] != 'S') {
            bAll = false;
            break;
        }
    }
    ::closedir(pDir);
    return bAll;
}

// Waits until every other thread sleeps (othersAllSleeping), looking again
// each millisecond; false when that did not come within the bound.
inline bool waitUntilOthersSleep(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!othersAllSleeping()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace norvex::test
