// The test peer behaves as the database does. Its program serves as long as
// a server: what it keeps for a connection (its socket, its database
// handle) goes when the connection ends, so that the wrapper clients, the
// demo and the soak runs can connect to it as often as they like under an
// ordinary limit of open files. And a session that waits for another's
// lock waits as long as a server's lock wait, then fails.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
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

class PeerSessionsInProcess : public norvex::test::ExportedPeerTest {};

}  // namespace

// Each case connects, runs a request and closes more times than the
// program may open files; the program's descriptors stay where they were
// after the first connections, and none of the connections fails.
TEST(PeerSessions, TheProgramsDescriptorsStayFlatOverManyConnections) {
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

// A session holds its transaction open (autocommit off: the library opens
// one with BT and ends none); another session's write on the same table
// waits for the lock as long as the peer's lock wait, then fails, rather
// than waiting for the first session to end.
TEST_F(PeerSessionsInProcess, AWriteBehindAnOpenTransactionFailsAfterTheLockWait) {
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE w (x INTEGER)"));
    const unsigned long long uHolder = norvex::test::connectWith(params().text());
    const unsigned long long uWriter = norvex::test::connectWith(params().text());
    ASSERT_NE(uHolder, 0u);
    ASSERT_NE(uWriter, 0u);
    EXPECT_EQ(norvex::test::createRows(uHolder, "{fn norvex_autocommit_off}").first, "");
    EXPECT_EQ(norvex::test::createRows(uHolder, "INSERT INTO w VALUES (1)").first, "");
    std::future<std::string> write = std::async(std::launch::async, [&] {
        return norvex::test::createRows(uWriter, "INSERT INTO w VALUES (2)").first;
    });
    // Far above the peer's lock wait; a wait bound to the holder's end
    // would still wait here.
    const bool bAnswered = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(bAnswered) << "the write waited past the peer's lock wait";
    // The holder's end lets a write that still waits go on.
    EXPECT_EQ(norvex::test::closeConnection(uHolder), "");
    const std::string sError = write.get();
    if (bAnswered) {
        EXPECT_NE(sError.find("locked"), std::string::npos) << sError;
    }
    EXPECT_EQ(norvex::test::closeConnection(uWriter), "");
}
