// The test peer program (norvex-testpeer) in a process of its own, as the
// wrapper clients and the fetch benchmark meet it: started with its standard
// input on a pipe, it prints its ports and "ready", and serves until that
// input closes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PipedProgram.h"

namespace norvex::test {

class PeerProgram {
  public:
    // sOption: one command-line option for the program (none when null).
    explicit PeerProgram(const std::string& sProgram, const char* sOption = nullptr)
        : PeerProgram(sProgram,
                      sOption ? std::vector<std::string>{sOption} : std::vector<std::string>{}) {}
    PeerProgram(const std::string& sProgram, const std::vector<std::string>& asOptions) {
        const PipedProgram p = startPiped(sProgram, asOptions);
        if (p.pid < 0) return;
        m_pid = p.pid;
        m_fdIn = p.fdIn;
        FILE* f = ::fdopen(p.fdOut, "r");
        char line[256];
        // The ports, then "ready" (a bounded number of lines).
        for (int i = 0; i < 10 && f && std::fgets(line, sizeof line, f); ++i) {
            const std::string s(line);
            if (s.rfind("plain_port=", 0) == 0) m_nPort = std::stoi(s.substr(11));
            if (s.rfind("tls_port=", 0) == 0) m_nTlsPort = std::stoi(s.substr(9));
            if (s.rfind("ready", 0) == 0) break;
        }
        m_f = f;
    }
    ~PeerProgram() {
        if (m_fdIn >= 0) ::close(m_fdIn);
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                ::usleep(20000);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        if (m_f) std::fclose(m_f);
    }
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    // The program's process, -1 when it did not start.
    pid_t pid() const { return m_pid; }
    // The legacy port, 0 when the program did not start.
    int port() const { return m_nPort; }
    // The TLS port, 0 when the program did not start.
    int tlsPort() const { return m_nTlsPort; }

  private:
    pid_t m_pid = -1;
    int m_fdIn = -1;
    FILE* m_f = nullptr;
    int m_nPort = 0;
    int m_nTlsPort = 0;
};

}  // namespace norvex::test
