// Where a benchmark finds what it runs or loads: beside this program, or
// where an environment variable points.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace norvex::bench {

// This program's own path.
inline std::string selfPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

inline std::string besideThisProgram(const char* sName) {
    const std::string s = selfPath();
    return s.substr(0, s.find_last_of('/') + 1) + sName;
}

// The environment variable sEnv when set and not empty, else sDefaultName
// beside this program.
inline std::string setting(const char* sEnv, const char* sDefaultName) {
    const char* p = std::getenv(sEnv);
    return p && *p ? p : besideThisProgram(sDefaultName);
}

}  // namespace norvex::bench
