// The test peer program serves as long as a database does: what it keeps
// for a connection (its socket, its database handle) goes when the
// connection ends, so that the wrapper clients, the demo and the soak runs
// can connect to it as often as they like under an ordinary limit of open
// files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "exported_support.h"
#include "support/Eventually.h"
#include "support/PeerProgram.h"

namespace {

// The descriptors the process holds open; -1 when they cannot be read.
int openDescriptors(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

struct TempDir {
    std::string sPath;
    TempDir() {
        char ac[] = "/tmp/norvex-peer-XXXXXX";
        if (::mkdtemp(ac)) sPath = ac;
    }
    ~TempDir() {
        if (!sPath.empty()) (void)std::system(("rm -rf '" + sPath + "'").c_str());
    }
};

}  // namespace

// Each case connects, runs a request and closes more times than the
// program may open files; the program's descriptors stay where they were
// after the first connections, and none of the connections fails.
TEST(PeerProgramSessions, DescriptorsStayFlatOverManyConnections) {
    constexpr int OPEN_FILES = 256;
    constexpr int CONNECTIONS = 400;
    for (const bool bBulk : {false, true}) {
        SCOPED_TRACE(bBulk ? "--bulk" : "plain");
        const TempDir dir;
        ASSERT_FALSE(dir.sPath.empty());
        std::vector<std::string> asOptions = {"--database", dir.sPath + "/peer.db"};
        if (bBulk) asOptions.push_back("--bulk");
        norvex::test::PeerProgram peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer",
                                       asOptions);
        ASSERT_GT(peer.port(), 0);
        const rlimit limit = {OPEN_FILES, OPEN_FILES};
        ASSERT_EQ(::prlimit(peer.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
        const std::string sParams =
            norvex::test::ConParamsJson::plain(peer.port()).logmech("NONE").text();
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(norvex::test::connectRunAndClose(sParams));
        const int nBaseline = openDescriptors(peer.pid());
        ASSERT_GT(nBaseline, 0);
        int nFailed = 0;
        for (int i = 0; i < CONNECTIONS; ++i) nFailed += !norvex::test::connectRunAndClose(sParams);
        EXPECT_EQ(nFailed, 0) << "connections that failed";
        // A finished connection's socket goes when the program next accepts
        // or looks for finished ones: one more connection, then a settled count.
        ASSERT_TRUE(norvex::test::connectRunAndClose(sParams));
        int nAfter = 0;
        EXPECT_TRUE(norvex::test::eventually([&] {
            return (nAfter = openDescriptors(peer.pid())) <= nBaseline + 2;
        })) << nAfter
            << " descriptors after " << CONNECTIONS << " connections, " << nBaseline << " before";
    }
}
