// A throw-away MIT Kerberos KDC on 127.0.0.1 for the KRB5 tests: its own
// realm, database, configuration, keytab and credential cache in a
// temporary directory, on a port the test picks; started in the foreground
// as a child process and stopped by its PID in the destructor. The tools
// (kdb5_util, kadmin.local, kinit) run with the directory's configuration.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/LoopbackPorts.h"

namespace norvex::testing {

class TestKdc {
  public:
    static constexpr const char* REALM = "NORVEX.TEST";

    static bool installed() {
        for (const char* p : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local",
                              "/usr/bin/kinit"}) {
            if (::access(p, X_OK) != 0) return false;
        }
        return true;
    }

    // Null when it does not come up; sError then says why.
    static std::unique_ptr<TestKdc> start(std::string& sError) {
        std::unique_ptr<TestKdc> k(new TestKdc());
        char szDir[] = "/tmp/norvex-kdc-XXXXXX";
        if (!::mkdtemp(szDir)) {
            sError = "mkdtemp";
            return nullptr;
        }
        k->m_sDir = szDir;
        k->m_uPort = test::freeLoopbackPort();
        k->writeConfiguration();
        if (!k->run({"/usr/sbin/kdb5_util", "create", "-s", "-P", "norvex-master-key", "-r", REALM},
                    "")) {
            sError = "kdb5_util create failed: " + k->log();
            return nullptr;
        }
        // The port was free when picked; when another process took it before
        // krb5kdc bound it, krb5kdc exits and is started again on another.
        for (int nTry = 0; nTry < 5; ++nTry) {
            if (nTry > 0) {
                k->m_uPort = test::freeLoopbackPort();
                k->writeConfiguration();
            }
            k->m_pid = spawn({"/usr/sbin/krb5kdc", "-n", "-r", REALM}, k->environment(), "",
                             k->m_sDir + "/krb5kdc.out");
            // Ready when it accepts a connection.
            bool bExited = false;
            const bool bUp = test::eventually([&] {
                int nStatus = 0;
                bExited = ::waitpid(k->m_pid, &nStatus, WNOHANG) == k->m_pid;
                return bExited || k->accepts();
            });
            if (bUp && !bExited) return k;
            if (!bExited) break;  // neither up nor gone: the destructor stops it
            k->m_pid = -1;
        }
        sError = "krb5kdc did not come up: " + k->log();
        return nullptr;
    }

    ~TestKdc() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int nStatus = 0;
            ::waitpid(m_pid, &nStatus, 0);
        }
        std::error_code ec;
        if (!m_sDir.empty()) std::filesystem::remove_all(m_sDir, ec);
    }

    bool addUser(const std::string& sName, const std::string& sPassword) {
        return kadmin("addprinc -pw " + sPassword + " " + sName);
    }
    // A service principal with a random key, written to the peer's keytab.
    bool addService(const std::string& sName) {
        return kadmin("addprinc -randkey " + sName) && kadmin("ktadd -k " + keytab() + " " + sName);
    }
    bool deletePrincipal(const std::string& sName) { return kadmin("delprinc -force " + sName); }
    // A ticket-granting ticket for the user in the given cache, the password
    // given on standard input.
    bool kinit(const std::string& sUser, const std::string& sPassword, const std::string& sCache) {
        std::vector<std::string> env = environment();
        env.push_back("KRB5CCNAME=FILE:" + sCache);
        return run({"/usr/bin/kinit", sUser}, sPassword + "\n", env);
    }

    // The client's and the acceptor's view of this realm, for this process.
    void exportEnvironment(const std::string& sCache) const {
        ::setenv("KRB5_CONFIG", krb5Config().c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + sCache).c_str(), 1);
        ::setenv("KRB5_KTNAME", ("FILE:" + keytab()).c_str(), 1);
        ::setenv("KRB5RCACHEDIR", m_sDir.c_str(), 1);
    }

    const std::string& dir() const { return m_sDir; }
    std::string krb5Config() const { return m_sDir + "/krb5.conf"; }
    std::string keytab() const { return m_sDir + "/peer.keytab"; }
    std::string log() const {
        std::ifstream in(m_sDir + "/commands.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    TestKdc() = default;

    void writeConfiguration() const {
        const std::string sPort = std::to_string(m_uPort);
        std::ofstream(krb5Config())
            << "[libdefaults]\n default_realm = " << REALM
            << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
            << " rdns = false\n dns_canonicalize_hostname = false\n"
            << " forwardable = true\n udp_preference_limit = 1\n"
            << "[realms]\n " << REALM << " = {\n  kdc = 127.0.0.1:" << sPort << "\n }\n";
        std::ofstream(m_sDir + "/kdc.conf")
            << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << sPort
            << "\n kdc_tcp_listen = 127.0.0.1:" << sPort << "\n[realms]\n " << REALM
            << " = {\n  database_name = " << m_sDir << "/principal\n  key_stash_file = " << m_sDir
            << "/stash\n  acl_file = " << m_sDir << "/kadm5.acl\n  kdc_listen = 127.0.0.1:" << sPort
            << "\n  kdc_tcp_listen = 127.0.0.1:" << sPort
            << "\n }\n[logging]\n kdc = FILE:" << m_sDir
            << "/kdc.log\n admin_server = FILE:" << m_sDir << "/kadmin.log\n";
    }

    std::vector<std::string> environment() const {
        return {"KRB5_CONFIG=" + krb5Config(), "KRB5_KDC_PROFILE=" + m_sDir + "/kdc.conf",
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    }

    bool kadmin(const std::string& sQuery) {
        return run({"/usr/sbin/kadmin.local", "-r", REALM, "-q", sQuery}, "");
    }

    // A child that runs argv with env, standard input from sInputFile (or
    // /dev/null) and its output appended to sOut. Everything the child
    // touches is made before the fork: the test process has threads.
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& sInputFile, const std::string& sOut) {
        const int fdIn = ::open(sInputFile.empty() ? "/dev/null" : sInputFile.c_str(), O_RDONLY);
        const int fdOut = ::open(sOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> a, e;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (fdIn >= 0) ::dup2(fdIn, STDIN_FILENO);
            if (fdOut >= 0) {
                ::dup2(fdOut, STDOUT_FILENO);
                ::dup2(fdOut, STDERR_FILENO);
            }
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        if (fdIn >= 0) ::close(fdIn);
        if (fdOut >= 0) ::close(fdOut);
        return pid;
    }

    // Runs a tool to its end (at most 60 seconds); true when it exits with 0.
    bool run(const std::vector<std::string>& argv, const std::string& sInput,
             std::vector<std::string> env = {}) {
        if (env.empty()) env = environment();
        std::string sInputFile;
        if (!sInput.empty()) {
            sInputFile = m_sDir + "/stdin." + std::to_string(++m_nRuns);
            std::ofstream(sInputFile) << sInput;
        }
        const pid_t pid = spawn(argv, env, sInputFile, m_sDir + "/commands.log");
        int nStatus = 0;
        bool bDone = false;
        for (int i = 0; i < 6000 && !bDone; ++i) {
            bDone = ::waitpid(pid, &nStatus, WNOHANG) == pid;
            if (!bDone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!bDone) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &nStatus, 0);
        }
        if (!sInputFile.empty()) std::remove(sInputFile.c_str());
        return bDone && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
    }

    bool accepts() const { return test::loopbackAccepts(m_uPort); }

    std::string m_sDir;
    uint16_t m_uPort = 0;
    pid_t m_pid = -1;
    int m_nRuns = 0;
};

}  // namespace norvex::testing
