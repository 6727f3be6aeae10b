// Wrapper clients run as separate programs against the test peer program,
// loading the shared library the way their wrappers do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The test peer program, serving until its standard input closes.
class PeerProgram {
  public:
    PeerProgram() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            const std::string sPeer = std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer";
            ::execl(sPeer.c_str(), sPeer.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_fdIn = in[1];
        FILE* f = ::fdopen(out[0], "r");
        char line[256];
        // The peer prints its ports, then "ready".
        for (int i = 0; i < 10 && f && std::fgets(line, sizeof line, f); ++i) {
            std::string s(line);
            if (s.rfind("plain_port=", 0) == 0) m_nPort = std::stoi(s.substr(11));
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
    int port() const { return m_nPort; }

  private:
    pid_t m_pid = -1;
    int m_fdIn = -1;
    FILE* m_f = nullptr;
    int m_nPort = 0;
};

std::pair<std::string, int> run(const std::string& sCommand) {
    std::string s;
    FILE* p = ::popen((sCommand + " 2>&1").c_str(), "r");
    if (!p) return {"popen failed", -1};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
    const int status = ::pclose(p);
    return {s, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

const std::string SOURCE_DIR = NORVEX_SOURCE_DIR;
const std::string BINARY_DIR = NORVEX_BINARY_DIR;
const std::string LIBRARY = NORVEX_SHARED_LIBRARY;

// The environment under which a runtime not built with the sanitizers (node,
// R, a Go program) loads the sanitizer build of the library: its runtime
// first, and no leak report for the host runtime's own allocations.
std::string foreignRuntimeEnv() {
#ifdef NORVEX_ASAN_RUNTIME
    return std::string("env LD_PRELOAD=") + NORVEX_ASAN_RUNTIME + " ASAN_OPTIONS=detect_leaks=0 ";
#else
    return "env ";
#endif
}

// Empty when the tool can be run; else why not. CI installs every tool
// (scripts/setup.sh), so a missing one fails the test instead of skipping it.
std::string missingTool(const std::string& sTool) {
    auto [sOut, rc] = run("command -v " + sTool);
    return rc == 0 ? "" : sTool + " is not installed (scripts/setup.sh installs it): " + sOut;
}

}  // namespace

TEST(Clients, CProgramScenario) {
    PeerProgram peer;
    ASSERT_GT(peer.port(), 0);
    auto [sOut, rc] = run(std::string("timeout 120 ") + NORVEX_BINARY_DIR + "/norvex-c-client " +
                          std::to_string(peer.port()));
    EXPECT_EQ(rc, 0) << sOut;
    EXPECT_NE(sOut.find("all steps passed"), std::string::npos) << sOut;
}

TEST(Clients, DemoPrintsTheTable) {
    PeerProgram peer;
    ASSERT_GT(peer.port(), 0);
    auto [sOut, rc] = run(std::string("timeout 120 ") + NORVEX_BINARY_DIR + "/norvex-demo " +
                          std::to_string(peer.port()));
    EXPECT_EQ(rc, 0) << sOut;
    EXPECT_NE(sOut.find("|  2 | banana   |"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("|  3 | cherry   |  12.00 |"), std::string::npos) << sOut;
}

TEST(Clients, NodeThroughKoffiScenario) {
    ASSERT_EQ(missingTool("node"), "");
    const std::string sDir = SOURCE_DIR + "/tests/clients/node";
    // scripts/setup.sh installs the pinned koffi; a fresh checkout without it
    // installs it here from the lock file.
    if (::access((sDir + "/node_modules/koffi/package.json").c_str(), R_OK) != 0) {
        ASSERT_EQ(missingTool("npm"), "");
        auto [sNpm, rcNpm] =
            run("cd " + sDir + " && timeout 300 npm ci --no-audit --no-fund --loglevel=error");
        ASSERT_EQ(rcNpm, 0) << "npm ci in " << sDir << ": " << sNpm;
    }
    PeerProgram peer;
    ASSERT_GT(peer.port(), 0);
    auto [sOut, rc] =
        run("cd " + sDir + " && " + foreignRuntimeEnv() + "timeout 120 node client.js " + LIBRARY +
            " " + std::to_string(peer.port()));
    EXPECT_EQ(rc, 0) << sOut;
    EXPECT_NE(sOut.find("node_client: all steps passed"), std::string::npos) << sOut;
}
