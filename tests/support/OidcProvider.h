// The OpenID Connect provider of the browser logon tests (oidc-provider from
// npm, pinned under tests/e2e/oidc and installed by scripts/setup.sh): run as
// a child process on 127.0.0.1, ready when it prints its port, stopped by its
// PID in the destructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace norvex::testing {

class OidcProvider {
  public:
    // Null when it does not report ready within the bound; sError says why.
    static std::unique_ptr<OidcProvider> start(const std::string& sClientID, std::string& sError) {
        const std::string sDir = std::string(NORVEX_SOURCE_DIR) + "/tests/e2e/oidc";
        if (::access((sDir + "/node_modules/oidc-provider/package.json").c_str(), R_OK) != 0) {
            sError =
                "oidc-provider is not installed under " + sDir + " (scripts/setup.sh runs npm ci)";
            return nullptr;
        }
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
            sError = "pipe failed";
            return nullptr;
        }
        std::unique_ptr<OidcProvider> p(new OidcProvider());
        p->m_pid = ::fork();
        if (p->m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (::chdir(sDir.c_str()) != 0) ::_exit(126);
            ::execlp("node", "node", "provider.mjs", sClientID.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        p->m_fdIn = in[1];
        // "READY <port>\n", within 60 s.
        std::string sLine;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sLine.find('\n') == std::string::npos && std::chrono::steady_clock::now() < tEnd) {
            pollfd pfd{out[0], POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            sLine.append(buf, size_t(n));
        }
        // Kept open until the end: a closed pipe would kill the provider at its next write.
        p->m_fdOut = out[0];
        if (!sLine.starts_with("READY ")) {
            sError = "the provider did not start: " + sLine;
            return nullptr;
        }
        p->m_uPort = uint16_t(std::stoi(sLine.substr(6)));
        return p;
    }

    ~OidcProvider() {
        if (m_fdIn >= 0) ::close(m_fdIn);
        if (m_fdOut >= 0) ::close(m_fdOut);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int nStatus = 0;
            ::waitpid(m_pid, &nStatus, 0);
        }
    }

    std::string issuer() const { return "http://127.0.0.1:" + std::to_string(m_uPort); }

  private:
    OidcProvider() = default;
    pid_t m_pid = -1;
    int m_fdIn = -1;
    int m_fdOut = -1;
    uint16_t m_uPort = 0;
};

}  // namespace norvex::testing
