// Runs a shell command for a test: its output and exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace norvex::testing {

// The command's standard output (with its standard error when
// bWithStandardError) and exit status; -1 when it could not be started or did
// not exit normally.
inline std::pair<std::string, int> runCommand(const std::string& sCommand,
                                              bool bWithStandardError = true) {
    std::string s;
    FILE* p = ::popen((bWithStandardError ? sCommand + " 2>&1" : sCommand).c_str(), "r");
    if (!p) return {"popen failed", -1};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
    const int status = ::pclose(p);
    return {s, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace norvex::testing
