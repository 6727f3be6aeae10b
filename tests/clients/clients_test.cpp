// Wrapper clients run as separate programs against the test peer program,
// loading the shared library the way their wrappers do.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/PeerProgram.h"
#include "support/RunCommand.h"

namespace {

// The test peer program beside the tests.
class PeerProgram : public norvex::test::PeerProgram {
  public:
    PeerProgram()
        : norvex::test::PeerProgram(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer") {}
};

using norvex::testing::runCommand;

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
    auto [sOut, rc] = runCommand("command -v " + sTool);
    return rc == 0 ? "" : sTool + " is not installed (scripts/setup.sh installs it): " + sOut;
}

}  // namespace

TEST(Clients, CProgramScenario) {
    PeerProgram peer;
    ASSERT_GT(peer.port(), 0);
    auto [sOut, rc] = runCommand(std::string("timeout 120 ") + NORVEX_BINARY_DIR +
                                 "/norvex-c-client " + std::to_string(peer.port()));
    EXPECT_EQ(rc, 0) << sOut;
    EXPECT_NE(sOut.find("all steps passed"), std::string::npos) << sOut;
}

TEST(Clients, DemoPrintsTheTable) {
    PeerProgram peer;
    ASSERT_GT(peer.port(), 0);
    auto [sOut, rc] = runCommand(std::string("timeout 120 ") + NORVEX_BINARY_DIR + "/norvex-demo " +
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
        auto [sNpm, rcNpm] = runCommand(
            "cd " + sDir + " && timeout 300 npm ci --no-audit --no-fund --loglevel=error");
        ASSERT_EQ(rcNpm, 0) << "npm ci in " << sDir << ": " << sNpm;
    }
    PeerProgram peer;
    ASSERT_GT(peer.port(), 0);
    auto [sOut, rc] =
        runCommand("cd " + sDir + " && " + foreignRuntimeEnv() + "timeout 120 node client.js " +
                   LIBRARY + " " + std::to_string(peer.port()));
    EXPECT_EQ(rc, 0) << sOut;
    EXPECT_NE(sOut.find("node_client: all steps passed"), std::string::npos) << sOut;
}

TEST(Clients, RThroughDotCScenario) {
    ASSERT_EQ(missingTool("Rscript"), "");
    PeerProgram peer;
    ASSERT_GT(peer.port(), 0);
    auto [sOut, rc] =
        runCommand(foreignRuntimeEnv() + "timeout 120 Rscript --vanilla " + SOURCE_DIR +
                   "/tests/clients/r/client.R " + LIBRARY + " " + std::to_string(peer.port()));
    EXPECT_EQ(rc, 0) << sOut;
    EXPECT_NE(sOut.find("r_client: all steps passed"), std::string::npos) << sOut;
}

TEST(Clients, GoThroughCgoScenario) {
    ASSERT_EQ(missingTool("go"), "");
    // Built as the Go wrapper's users build: cgo against the public header,
    // linked with the shared library. The Go caches stay in the build tree.
    const std::string sLibDir = LIBRARY.substr(0, LIBRARY.find_last_of('/'));
    const std::string sProgram = BINARY_DIR + "/norvex-go-client";
    auto [sBuild, rcBuild] = runCommand(
        "cd " + SOURCE_DIR + "/tests/clients/go && env GOCACHE=" + BINARY_DIR +
        "/go-cache GOPATH=" + BINARY_DIR + "/go-path CGO_ENABLED=1 CGO_LDFLAGS='-L" + sLibDir +
        " -Wl,-rpath," + sLibDir + "' timeout 300 go build -o " + sProgram + " .");
    ASSERT_EQ(rcBuild, 0) << sBuild;
    PeerProgram peer;
    ASSERT_GT(peer.port(), 0);
    auto [sOut, rc] = runCommand(foreignRuntimeEnv() + "timeout 120 " + sProgram + " " +
                                 std::to_string(peer.port()));
    EXPECT_EQ(rc, 0) << sOut;
    EXPECT_NE(sOut.find("go_client: all steps passed"), std::string::npos) << sOut;
}
