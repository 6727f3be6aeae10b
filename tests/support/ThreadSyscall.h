// What another thread of this process is blocked in, as the system tells it
// (/proc/self/task/TID/syscall): the event a test waits for before it
// forks, never a sleep.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>

namespace norvex::test {

// This thread's id, as /proc names it.
inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread tid is blocked in one of the system calls (numbers), and,
// when sFirstArg is given, with that first argument ("0x1").
inline bool blockedIn(pid_t tid, std::initializer_list<long> aSyscalls,
                      const char* sFirstArg = nullptr) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string sNumber;
    std::string sArg;
    if (!(f >> sNumber >> sArg)) return false;
    for (const long n : aSyscalls)
        if (sNumber == std::to_string(n)) return !sFirstArg || sArg == sFirstArg;
    return false;
}

// Whether thread tid sleeps (std::this_thread::sleep_for).
inline bool sleeping(pid_t tid) { return blockedIn(tid, {SYS_nanosleep, SYS_clock_nanosleep}); }

}  // namespace norvex::test
