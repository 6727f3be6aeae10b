// Captures what the code under test writes to standard output (file
// descriptor 1), such as log lines and hex dumps.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace norvex::test {

inline std::string captureStdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    if (!tmp) return "<no temporary file>";
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(tmp), STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string s;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) s.append(buf, n);
    std::fclose(tmp);
    return s;
}

}  // namespace norvex::test
