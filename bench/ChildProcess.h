// A benchmark's measurement in a fresh process: this program started again
// with other arguments, its "name=value" output lines read back, with the
// CPU time (user plus system, every thread) and peak RSS of the whole child;
// the child writes those lines with printChildValue.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ProgramFiles.h"

namespace norvex::bench {

// One "name=value" line of a child's output: a measure with three decimals,
// a count in full.
inline void printChildValue(const char* sName, double dValue) {
    std::printf("%s=%.3f\n", sName, dValue);
}
inline void printChildValue(const char* sName, std::integral auto nValue) {
    std::printf("%s=%lld\n", sName, static_cast<long long>(nValue));
}

struct ChildResult {
    bool bOk = false;
    double dCpuMs = 0;
    long nMaxRssKb = 0;
    std::map<std::string, double> values;
};

inline ChildResult runChild(const std::vector<std::string>& asArgs) {
    ChildResult r;
    int afd[2];
    if (::pipe(afd) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, afd[1], 1);
    posix_spawn_file_actions_addclose(&fa, afd[0]);
    std::string sSelf = selfPath();
    std::vector<std::string> asAll{sSelf};
    asAll.insert(asAll.end(), asArgs.begin(), asArgs.end());
    std::vector<char*> argv;
    for (std::string& s : asAll) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int nSpawn = posix_spawn(&pid, sSelf.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(afd[1]);
    std::string sOut;
    char buf[1024];
    for (ssize_t n; nSpawn == 0 && (n = ::read(afd[0], buf, sizeof buf)) > 0;)
        sOut.append(buf, size_t(n));
    ::close(afd[0]);
    if (nSpawn != 0) return r;
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return r;
    r.bOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.dCpuMs = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    r.nMaxRssKb = ru.ru_maxrss;
    for (size_t u = 0; u < sOut.size();) {
        size_t e = sOut.find('\n', u);
        if (e == std::string::npos) e = sOut.size();
        const std::string sLine = sOut.substr(u, e - u);
        const size_t eq = sLine.find('=');
        if (eq != std::string::npos)
            r.values[sLine.substr(0, eq)] = std::atof(sLine.c_str() + eq + 1);
        u = e + 1;
    }
    return r;
}

// A process's own measures, for a child to report.
inline long rssKb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long nPages = 0, nResident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &nPages, &nResident) != 2) nResident = 0;
        std::fclose(f);
    }
    return nResident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Page faults so far: on a virtual machine each costs tens of microseconds,
// so they are much of what a first look at debug information costs.
inline long minorFaults() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

}  // namespace norvex::bench
