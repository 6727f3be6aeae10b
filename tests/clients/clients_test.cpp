// Wrapper clients run as separate programs against the test peer program,
// loading the shared library the way their wrappers do.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "native/exported_support.h"
#include "support/PeerProgram.h"
#include "support/RunCommand.h"
#include "support/TaggedRows.h"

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

// The "text:integer" rows of tagged blocks of 'S' and 'I' values (big-endian),
// each row ending in 'Z' and each block in one more; "?" on anything else.
std::vector<std::string> textIntegerRows(const std::vector<uint8_t>& b) {
    std::vector<std::string> a;
    std::string sRow;
    for (size_t u = 0; u < b.size();) {
        const uint8_t tag = b[u++];
        uint64_t n = 0;
        if (tag == 'Z') {
            if (!sRow.empty()) a.push_back(sRow.substr(1));
            sRow.clear();
        } else if (tag == 'I' && u + 4 <= b.size()) {
            for (int i = 0; i < 4; ++i) n = n << 8 | b[u++];
            sRow += ":" + std::to_string(int32_t(uint32_t(n)));
        } else if (tag == 'S' && u + 8 <= b.size()) {
            for (int i = 0; i < 8; ++i) n = n << 8 | b[u++];
            if (n > b.size() - u) return {"?"};
            sRow += ":" + std::string(b.begin() + ptrdiff_t(u), b.begin() + ptrdiff_t(u + n));
            u += size_t(n);
        } else {
            return {"?"};
        }
    }
    return a;
}

}  // namespace

// The README's way to try a bulk load and export: the peer program started
// with --bulk serves a plain request, a load and an export of what was loaded,
// through the exported functions.
TEST(Clients, PeerProgramWithBulkServesLoadAndExport) {
    using norvex::test::createRows;
    using norvex::test::take;
    norvex::test::PeerProgram peer(BINARY_DIR + "/norvex-testpeer", "--bulk");
    ASSERT_GT(peer.port(), 0);
    ASSERT_NE(norvex::test::lib(), nullptr) << ::dlerror();
    const unsigned long long uConn =
        norvex::test::connectWith(norvex::test::ConParamsJson::plain(uint16_t(peer.port()))
                                      .user("client", "client-pw")
                                      .text());
    ASSERT_NE(uConn, 0u);
    const auto closeRows = [](unsigned long long uRows) {
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    };
    for (const char* sText : {"SELECT 1", "CREATE TABLE t (a VARCHAR(20), b INTEGER)"}) {
        const auto [sError, uRows] = createRows(uConn, sText);
        ASSERT_EQ(sError, "") << sText;
        closeRows(uRows);
    }
    constexpr int ROWS = 3000;
    std::vector<uint8_t> bind;
    for (int i = 1; i <= ROWS; ++i) {
        norvex::test::putTaggedText(bind, "v" + std::to_string(i));
        norvex::test::putTaggedInteger(bind, uint32_t(i));
        bind.push_back('Z');
    }
    bind.push_back('Z');
    const auto [sLoadError, uLoad] =
        createRows(uConn, "{fn norvex_require_paraload}INSERT INTO t (a, b) VALUES (?, ?)", bind);
    ASSERT_EQ(sLoadError, "");
    closeRows(uLoad);

    const auto [sExportError, uExport] =
        createRows(uConn, "{fn norvex_require_paraexport}SELECT a, b FROM t");
    ASSERT_EQ(sExportError, "");
    std::vector<std::string> asRows;
    for (int n = 0; n <= ROWS; ++n) {
        char* pcError = nullptr;
        void* pBlock = nullptr;
        int nBytes = 0;
        LIBFN(goFetchRow)(0, uExport, &pcError, &nBytes, &pBlock);
        ASSERT_EQ(pcError, nullptr) << take(pcError);
        if (!pBlock) break;
        const auto* p = static_cast<const uint8_t*>(pBlock);
        for (std::string& s : textIntegerRows({p, p + nBytes})) asRows.push_back(std::move(s));
        LIBFN(goFreePointer)(0, pBlock);
    }
    closeRows(uExport);
    // The export's sessions read the table's parts in any order.
    std::sort(asRows.begin(), asRows.end());
    std::vector<std::string> asExpected;
    for (int i = 1; i <= ROWS; ++i)
        asExpected.push_back("v" + std::to_string(i) + ":" + std::to_string(i));
    std::sort(asExpected.begin(), asExpected.end());
    EXPECT_EQ(asRows, asExpected);
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
}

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
