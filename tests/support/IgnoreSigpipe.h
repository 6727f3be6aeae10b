#pragma once
// Test servers that hand a socket to OpenSSL with SSL_set_fd write with
// write(2), which raises SIGPIPE when the client has already gone; a test
// process must end in a failed test, not die of the signal.
#include <csignal>

namespace norvex::testing {

inline void ignoreSigpipe() {
    static const bool s_bDone = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)s_bDone;
}

}  // namespace norvex::testing
