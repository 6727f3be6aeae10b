// tinyproxy on 127.0.0.1 for the proxy tests: a generated configuration on a
// free port, optionally with Basic credentials, run in the foreground as a
// child process and stopped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "support/LoopbackPorts.h"

namespace norvex::testing {

class TinyProxy {
  public:
    static constexpr const char* BINARY = "/usr/bin/tinyproxy";

    static bool installed() { return ::access(BINARY, X_OK) == 0; }

    // Null when it does not come up within the bound. The port is picked
    // before tinyproxy binds it; when another process took it meanwhile,
    // tinyproxy exits and the start is tried again on another port.
    static std::unique_ptr<TinyProxy> start(const std::string& sUser = "",
                                            const std::string& sPassword = "") {
        for (int nTry = 0; nTry < 5; ++nTry) {
            std::unique_ptr<TinyProxy> p(new TinyProxy());
            char sDir[] = "/tmp/norvex-tinyproxy-XXXXXX";
            if (!::mkdtemp(sDir)) return nullptr;
            p->m_sDir = sDir;
            if (p->launch(sUser, sPassword)) return p;
        }
        return nullptr;
    }

    ~TinyProxy() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int nStatus = 0;
            ::waitpid(m_pid, &nStatus, 0);
        }
        if (!m_sDir.empty()) {
            std::remove((m_sDir + "/tinyproxy.conf").c_str());
            std::remove((m_sDir + "/tinyproxy.log").c_str());
            ::rmdir(m_sDir.c_str());
        }
    }

    uint16_t port() const { return m_uPort; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_uPort); }

  private:
    TinyProxy() = default;

    // Starts tinyproxy on a free port; true once it accepts connections,
    // false when it exited (its port was taken) or never came up.
    bool launch(const std::string& sUser, const std::string& sPassword) {
        m_uPort = test::freeLoopbackPort();
        const std::string sConf = m_sDir + "/tinyproxy.conf";
        {
            std::ofstream conf(sConf);
            conf << "Port " << m_uPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                 << "Allow 127.0.0.1\nLogLevel Info\n";
            if (!sUser.empty()) conf << "BasicAuth " << sUser << " " << sPassword << "\n";
        }
        const std::string sLog = m_sDir + "/tinyproxy.log";
        m_pid = ::fork();
        if (m_pid == 0) {
            FILE* f = std::freopen(sLog.c_str(), "w", stdout);
            (void)f;
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::execl(BINARY, BINARY, "-d", "-c", sConf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool bExited = false;
        const bool bUp = test::eventually([&] {
            int nStatus = 0;
            bExited = ::waitpid(m_pid, &nStatus, WNOHANG) == m_pid;
            return bExited || accepts();
        });
        if (bExited) m_pid = -1;
        return bUp && !bExited;
    }

    bool accepts() const { return test::loopbackAccepts(m_uPort); }

    uint16_t m_uPort = 0;
    pid_t m_pid = -1;
    std::string m_sDir;
};

}  // namespace norvex::testing
