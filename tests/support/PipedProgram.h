// Starting a program for a test with its standard input on a pipe and its
// standard output (with standard error when asked) read through another.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace norvex::test {

struct PipedProgram {
    pid_t pid = -1;  // -1: it did not start
    int fdIn = -1;   // its standard input
    int fdOut = -1;  // its standard output
};

// sProgram run with asArgs; the caller closes the descriptors and reaps it.
inline PipedProgram startPiped(const std::string& sProgram, const std::vector<std::string>& asArgs,
                               bool bWithStandardError = false) {
    PipedProgram p;
    int in[2], out[2];
    if (::pipe(in) != 0) return p;
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return p;
    }
    std::vector<char*> argv{const_cast<char*>(sProgram.c_str())};
    for (const std::string& s : asArgs) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (bWithStandardError) ::dup2(out[1], 2);
        ::close(in[1]);
        ::close(out[0]);
        ::execv(sProgram.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    p.fdIn = in[1];
    p.fdOut = out[0];
    return p;
}

}  // namespace norvex::test
