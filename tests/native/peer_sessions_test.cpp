// The test peer behaves as the database does. Its program serves as long as
// a server: what it keeps for a connection (its socket, its database
// handle) goes when the connection ends, so that the wrapper clients, the
// demo and the soak runs can connect to it as often as they like under an
// ordinary limit of open files. A session that waits for another's lock
// waits as long as a server's lock wait, then fails; sessions that share
// no table never wait for each other long enough to fail.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerMechLogon.h"
#include "exported_support.h"
#include "support/Eventually.h"
#include "support/PeerProgram.h"
#include "support/TaggedRows.h"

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

// Runs a request and closes its rows; the error text, or "".
std::string runAndClose(unsigned long long uConn, const std::string& sSql) {
    auto [sError, uRows] = norvex::test::createRows(uConn, sSql);
    char* pcError = nullptr;
    if (uRows) LIBFN(goCloseRows)(0, uRows, &pcError);
    const std::string sClose = norvex::test::take(pcError);
    return sError.empty() ? sClose : sError;
}

class PeerSessionsInProcess : public norvex::test::ExportedPeerTest {
  protected:
    // Two sessions on table w: the holder inside a transaction that wrote
    // (autocommit off: the library opens one with BT and ends none), so that
    // it holds the write turn, and a writer beside it.
    void holdWriteTurn() {
        ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE w (x INTEGER)"));
        m_uHolder = norvex::test::connectWith(params().text());
        m_uWriter = norvex::test::connectWith(params().text());
        ASSERT_NE(m_uHolder, 0u);
        ASSERT_NE(m_uWriter, 0u);
        EXPECT_EQ(runAndClose(m_uHolder, "{fn norvex_autocommit_off}"), "");
        EXPECT_EQ(runAndClose(m_uHolder, "INSERT INTO w VALUES (1)"), "");
    }

    // Runs sSql on uConn and cancels it once the peer has it (waiting for
    // a lock, or about to); the request must fail with the cancel.
    void cancelWhileItWaits(unsigned long long uConn, const std::string& sSql) {
        constexpr const char* CANCELED_530 =
            "[Error 530] The context associated with this SQL request has been canceled by "
            "another thread.";
        std::string sError;
        std::thread request([&] { sError = runAndClose(uConn, sSql); });
        const bool bArrived = m_peer.peer->waitFor(
            [&](const std::vector<norvex::testpeer::PeerMessage>& v) {
                for (const auto& m : v) {
                    const auto* p = m.findParcel(norvex::testpeer::F_INDICREQ);
                    if (p && std::string(p->abyData.begin(), p->abyData.end()) == sSql) return true;
                }
                return false;
            },
            norvex::test::EVENT_BOUND);
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        EXPECT_EQ(norvex::test::take(pcError), "");
        request.join();
        ASSERT_TRUE(bArrived);
        EXPECT_NE(sError.substr(0, sError.find('\n')).find(CANCELED_530), std::string::npos)
            << sError.substr(0, 1200);
    }

    unsigned long long m_uHolder = 0, m_uWriter = 0;
};

// The peer program with its tables in a file of a folder of its own, or in
// memory.
struct PeerOnDatabase {
    TempDir dir;
    norvex::test::PeerProgram peer;

    explicit PeerOnDatabase(bool bFile)
        : peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer",
               bFile && !dir.sPath.empty()
                   ? std::vector<std::string>{"--database", dir.sPath + "/peer.db"}
                   : std::vector<std::string>{}) {}
    // A connection's parameters, logmech NONE.
    std::string params() const {
        return norvex::test::ConParamsJson::plain(peer.port()).logmech("NONE").text();
    }
};

// The program's open-files limit lowered to nOpenFiles, and the table
// "shared" made by a session of its own, ended before the test's begin.
void limitFilesAndMakeSharedTable(const PeerOnDatabase& program, int nOpenFiles) {
    ASSERT_GT(program.peer.port(), 0);
    const rlimit limit = {rlim_t(nOpenFiles), rlim_t(nOpenFiles)};
    ASSERT_EQ(::prlimit(program.peer.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const unsigned long long uConn = norvex::test::connectWith(program.params());
    ASSERT_NE(uConn, 0u);
    EXPECT_EQ(runAndClose(uConn, "CREATE TABLE shared (a INTEGER)"), "");
    EXPECT_EQ(norvex::test::closeConnection(uConn), "");
}

// The refusal of a session that an open-files limit of nLimit leaves no
// room for, as the library gives it: its first line.
std::string noDescriptorsRefusal(long nLimit) {
    return "[Error 8024] The peer cannot serve another session within its open-files limit of " +
           std::to_string(nLimit) +
           " descriptors: each session holds 3 (its connection, the database file and its "
           "write-ahead log)";
}

// Whether the refusal sError (a library error text) is the limit's, with
// its code, for nLimit.
bool refusedForTheLimit(const std::string& sError, long nLimit) {
    return sError.substr(0, sError.find('\n')).find(noDescriptorsRefusal(nLimit)) !=
           std::string::npos;
}

// Sets or clears a file's immutable attribute (chattr +i): a file that not
// even root may write. False where the file system or the process cannot.
bool setImmutable(const std::string& sPath, bool bImmutable) {
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int nFlags = 0;
    bool bDone = ::ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0;
    if (bDone) {
        nFlags = bImmutable ? nFlags | FS_IMMUTABLE_FL : nFlags & ~FS_IMMUTABLE_FL;
        bDone = ::ioctl(fd, FS_IOC_SETFLAGS, &nFlags) == 0;
    }
    ::close(fd);
    return bDone;
}

// A database file its user cannot write, as a user's read-only fixture is:
// mode 0444, and immutable too where the test runs as root (whom a mode
// does not stop). It holds the table kept, of one row ('kept row'), and is
// in WAL mode, as the program left it. sProblem says why it could not be
// made so.
struct ReadOnlyDatabase {
    TempDir dir;
    std::string sPath = dir.sPath + "/peer.db";
    bool bImmutable = false;
    std::string sProblem;

    ReadOnlyDatabase() {
        {
            auto sql = norvex::testpeer::PeerSql::open(sPath);
            if (!sql) {
                sProblem = sql.error().text();
                return;
            }
            if (const norvex::Error err = (*sql)->exec("CREATE TABLE kept (s VARCHAR(20)); "
                                                       "INSERT INTO kept VALUES ('kept row')")) {
                sProblem = err.text();
                return;
            }
        }
        if (::chmod(sPath.c_str(), 0444) != 0) sProblem = "chmod failed";
        if (::geteuid() == 0) {
            bImmutable = setImmutable(sPath, true);
            if (!bImmutable) sProblem = "the file system keeps no immutable files for root";
        }
        if (sProblem.empty() && ::access(sPath.c_str(), W_OK) == 0)
            sProblem = "the file can still be written";
    }
    // The folder goes only once its file may be removed.
    ~ReadOnlyDatabase() {
        if (bImmutable) setImmutable(sPath, false);
    }
    ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
    ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;
};

// The first text value of sSql's first row on uConn, or the request's
// error.
std::string firstValueOrError(unsigned long long uConn, const std::string& sSql) {
    auto [sError, uRows] = norvex::test::createRows(uConn, sSql);
    if (!sError.empty()) return sError;
    const std::string sValue = norvex::test::firstTextCell(uRows);
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    const std::string sClose = norvex::test::take(pcError);
    return sClose.empty() ? sValue : sClose;
}

// SQLite's default file system but for its next nFallbacks read-write
// opens of a main database file, which open it read-only, as SQLite's own
// does when its read-write open fails: what happens when the open finds no
// descriptor left and one is freed again before its read-only retry.
class ReadOnlyFallbackVfs {
  public:
    explicit ReadOnlyFallbackVfs(int nFallbacks) {
        s_pDefault = sqlite3_vfs_find(nullptr);
        s_nFallbacks = nFallbacks;
        m_vfs = *s_pDefault;
        m_vfs.zName = "norvex-read-only-fallback";
        m_vfs.xOpen = &fallingBackOpen;
        m_bRegistered = sqlite3_vfs_register(&m_vfs, 1) == SQLITE_OK;
    }
    ~ReadOnlyFallbackVfs() {
        if (!m_bRegistered) return;
        sqlite3_vfs_unregister(&m_vfs);
        sqlite3_vfs_register(s_pDefault, 1);
    }
    ReadOnlyFallbackVfs(const ReadOnlyFallbackVfs&) = delete;
    ReadOnlyFallbackVfs& operator=(const ReadOnlyFallbackVfs&) = delete;

    bool registered() const { return m_bRegistered; }
    // The fallbacks still to come.
    static int left() { return s_nFallbacks; }

  private:
    static int fallingBackOpen(sqlite3_vfs*, sqlite3_filename zName, sqlite3_file* pFile,
                               int nFlags, int* pnOutFlags) {
        if ((nFlags & SQLITE_OPEN_MAIN_DB) && (nFlags & SQLITE_OPEN_READWRITE) &&
            s_nFallbacks.fetch_sub(1) > 0) {
            nFlags =
                (nFlags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
        }
        return s_pDefault->xOpen(s_pDefault, zName, pFile, nFlags, pnOutFlags);
    }

    static inline sqlite3_vfs* s_pDefault = nullptr;
    static inline std::atomic<int> s_nFallbacks{0};
    sqlite3_vfs m_vfs{};
    bool m_bRegistered = false;
};

}  // namespace

// A database file the program may not write (a user's read-only fixture:
// mode 0444, immutable where the test is root) is served: sessions side by
// side, with and without a logon, each read it, and a write fails with
// SQLite's read-only error, never with the open-files limit's refusal (the
// limit is no cause there).
TEST(PeerSessions, ADatabaseFileThatCannotBeWrittenIsServedReadOnly) {
    constexpr int SESSIONS = 8;
    const ReadOnlyDatabase fixture;
    if (!fixture.sProblem.empty()) GTEST_SKIP() << fixture.sProblem;
    norvex::test::PeerProgram peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer",
                                   {"--database", fixture.sPath});
    ASSERT_GT(peer.port(), 0);
    for (const char* sMech : {"NONE", "QV2"}) {
        SCOPED_TRACE(sMech);
        auto params = norvex::test::ConParamsJson::plain(peer.port()).logmech(sMech);
        if (std::string(sMech) == "QV2") params.user("client", "client-pw");
        std::vector<unsigned long long> auConns;
        for (int i = 0; i < SESSIONS; ++i) {
            auConns.push_back(norvex::test::connectWith(params.text()));
            ASSERT_NE(auConns.back(), 0u);
        }
        for (unsigned long long uConn : auConns) {
            EXPECT_EQ(firstValueOrError(uConn, "SELECT s FROM kept"), "kept row");
            const std::string sError = runAndClose(uConn, "INSERT INTO kept VALUES ('new row')");
            EXPECT_NE(
                sError.substr(0, sError.find('\n')).find("attempt to write a readonly database"),
                std::string::npos)
                << sError;
            EXPECT_EQ(sError.find("open-files limit"), std::string::npos) << sError;
        }
        for (unsigned long long uConn : auConns)
            EXPECT_EQ(norvex::test::closeConnection(uConn), "");
    }
}

// A database file the peer may write that SQLite opened read-only all the
// same, as it does when its read-write open finds no descriptor left and
// one is freed again before its read-only retry (an accept beside the
// admission): that session could not write, so it is refused as it begins
// (code 8024) with the open-files limit's text, the limit being the cause;
// its next request, admitted, writes.
TEST_F(PeerSessionsInProcess, ASessionOpenedReadOnlyForWantOfADescriptorIsRefused) {
    const TempDir dir;
    norvex::test::PeerMode mode;
    mode.sDatabaseFile = dir.sPath + "/peer.db";
    auto started = norvex::test::startTestPeer(mode);
    ASSERT_TRUE(started.ok()) << started.error().text();
    m_peer = std::move(started).value();
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE w (x INTEGER)"));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const unsigned long long uConn = norvex::test::connectWith(params().text());
    ASSERT_NE(uConn, 0u);
    {
        const ReadOnlyFallbackVfs fallback(1);
        ASSERT_TRUE(fallback.registered());
        const std::string sError = runAndClose(uConn, "INSERT INTO w VALUES (1)");
        EXPECT_EQ(ReadOnlyFallbackVfs::left(), 0);
        EXPECT_TRUE(refusedForTheLimit(sError, long(limit.rlim_cur))) << sError;
    }
    EXPECT_EQ(runAndClose(uConn, "INSERT INTO w VALUES (2)"), "");
    auto rows = m_peer.sql->query("SELECT x FROM w");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"2"}}));
    EXPECT_EQ(norvex::test::closeConnection(uConn), "");
}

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

// A session holds its transaction open; another session's write on the
// same table waits for the lock as long as the peer's lock wait, then
// fails, rather than waiting for the first session to end.
TEST_F(PeerSessionsInProcess, AWriteBehindAnOpenTransactionFailsAfterTheLockWait) {
    holdWriteTurn();
    const unsigned long long uHolder = m_uHolder, uWriter = m_uWriter;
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

// A session ends (its client gone) inside a transaction that wrote: what it
// wrote is undone and its write turn goes with it, so that the next
// session's write goes at once rather than failing after the lock wait.
TEST_F(PeerSessionsInProcess, ASessionEndingInsideATransactionGivesItsWriteTurnBack) {
    holdWriteTurn();
    EXPECT_EQ(norvex::test::closeConnection(m_uHolder), "");
    // The holder's session has ended once the peer let its connection go.
    ASSERT_TRUE(norvex::test::eventually([&] { return m_peer.peer->liveConnectionCount() == 1; }));
    EXPECT_EQ(runAndClose(m_uWriter, "INSERT INTO w VALUES (2)"), "");
    auto rows = m_peer.sql->query("SELECT x FROM w");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"2"}}));
    EXPECT_EQ(norvex::test::closeConnection(m_uWriter), "");
}

// A session waits for the write turn that another session's open
// transaction holds; its client's cancel (the Abort) ends that wait as it
// ends a running statement: the request fails with the cancel at once,
// before the library's grace for the Abort's answer runs out, and the
// session goes on, whether the tables lie in a file or in memory.
TEST_F(PeerSessionsInProcess, AnAbortEndsAWaitForTheWriteTurn) {
    for (const bool bFile : {false, true}) {
        SCOPED_TRACE(bFile ? "database file" : "database in memory");
        const TempDir dir;
        norvex::test::PeerMode mode;
        if (bFile) mode.sDatabaseFile = dir.sPath + "/peer.db";
        auto started = norvex::test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started).value();
        holdWriteTurn();
        cancelWhileItWaits(m_uWriter, "INSERT INTO w VALUES (2)");
        EXPECT_EQ(m_peer.sql->stats().nAborted, 1u);
        // The writer's session goes on: once the holder's transaction ends,
        // its write goes.
        EXPECT_EQ(runAndClose(m_uHolder, "ROLLBACK"), "");
        EXPECT_EQ(runAndClose(m_uWriter, "INSERT INTO w VALUES (3)"), "");
        auto rows = m_peer.sql->query("SELECT x FROM w");
        ASSERT_TRUE(rows.ok()) << rows.error().text();
        EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"3"}}));
        EXPECT_EQ(norvex::test::closeConnection(m_uHolder), "");
        EXPECT_EQ(norvex::test::closeConnection(m_uWriter), "");
    }
}

// In memory (SQLite's shared cache) a read of a table that another
// session's open transaction wrote waits for that transaction's table lock;
// the reader's cancel ends that wait as it ends a running statement, and
// the session goes on.
TEST_F(PeerSessionsInProcess, AnAbortEndsAWaitForATableLock) {
    holdWriteTurn();
    cancelWhileItWaits(m_uWriter, "SELECT x FROM w");
    EXPECT_EQ(m_peer.sql->stats().nAborted, 1u);
    EXPECT_EQ(runAndClose(m_uHolder, "ROLLBACK"), "");
    EXPECT_EQ(runAndClose(m_uWriter, "SELECT x FROM w"), "");
    EXPECT_EQ(norvex::test::closeConnection(m_uHolder), "");
    EXPECT_EQ(norvex::test::closeConnection(m_uWriter), "");
}

// Each session has the transaction semantics its logon asked for, whatever
// the peer's default; a logon that asked for the default, and a session
// without a logon (logmech NONE sends no Session Options, so it cannot ask),
// have the peer's default. ET outside a transaction shows which: NORVA
// refuses it, ANSI takes it as COMMIT.
TEST_F(PeerSessionsInProcess, EachSessionHasTheTransactionModeItsLogonAskedFor) {
    norvex::testpeer::PeerLogonAccounts accounts;
    accounts.sQv2User = "client";
    accounts.sQv2Password = "client-pw";
    norvex::testpeer::installPeerLogons(*m_peer.peer, accounts);
    struct Case {
        const char* sMech;
        const char* sTMode;
        bool bPeerAnsi;  // the peer's default
        bool bAnsi;      // the session's semantics
    };
    for (const Case& c :
         {Case{"QV2", "ANSI", false, true}, Case{"QV2", "NORVA", true, false},
          Case{"QV2", "DEFAULT", true, true}, Case{"QV2", "DEFAULT", false, false},
          Case{"NONE", "DEFAULT", true, true}, Case{"NONE", "DEFAULT", false, false}}) {
        SCOPED_TRACE(std::string(c.sMech) + " tmode " + c.sTMode + ", peer " +
                     (c.bPeerAnsi ? "ANSI" : "NORVA"));
        norvex::testpeer::PeerSqlOptions options;
        options.bAnsi = c.bPeerAnsi;
        m_peer.sql->setOptions(options);
        auto p = params().logmech(c.sMech).set("tmode", c.sTMode);
        if (std::string(c.sMech) == "QV2") p.user("client", "client-pw");
        const unsigned long long uConn = norvex::test::connectWith(p.text());
        ASSERT_NE(uConn, 0u);
        const std::string sError = runAndClose(uConn, "ET");
        if (c.bAnsi) {
            EXPECT_EQ(sError, "");
        } else {
            EXPECT_NE(sError.find("Too many END TRANSACTION statements"), std::string::npos)
                << sError;
        }
        EXPECT_EQ(norvex::test::closeConnection(uConn), "");
    }
}

// A session begins once its logon is accepted: a logon that the logon's last
// check refuses (here its Connect parcel) never asks for the session's
// admission, so it holds no database handle while its connection lasts;
// one accepted asks once, and its session is served. A session without a
// logon asks the same admission at its request: one road for both.
TEST_F(PeerSessionsInProcess, ALogonAsksForItsSessionOnlyOnceAccepted) {
    struct Counts {
        std::atomic<bool> bRefuse{true};
        std::atomic<int> nAdmissions{0};
    };
    const auto counts = std::make_shared<Counts>();
    norvex::testpeer::PeerLogonAccounts accounts;
    accounts.sQv2User = "client";
    accounts.sQv2Password = "client-pw";
    accounts.onConnect = [counts](norvex::testpeer::PeerConnection&, const std::string&, uint32_t,
                                  uint16_t, uint32_t&) {
        return counts->bRefuse ? std::string("this logon's Connect parcel is refused")
                               : std::string();
    };
    norvex::testpeer::installPeerLogons(*m_peer.peer, accounts);
    m_peer.peer->setSessionAdmission(
        [counts, sql = m_peer.sql](norvex::testpeer::PeerConnection& conn) {
            ++counts->nAdmissions;
            return sql->admitSessionAndOpenItsDatabase(conn);
        });
    const std::string sParams = params().logmech("QV2").user("client", "client-pw").text();
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    LIBFN(goCreateConnection)
    (0, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
    const std::string sError = norvex::test::take(pcError);
    EXPECT_NE(sError.find("this logon's Connect parcel is refused"), std::string::npos) << sError;
    EXPECT_EQ(counts->nAdmissions, 0);
    counts->bRefuse = false;
    uConn = norvex::test::connectWith(sParams);
    ASSERT_NE(uConn, 0u);
    EXPECT_EQ(counts->nAdmissions, 1);
    EXPECT_EQ(runAndClose(uConn, "SELECT 1"), "");
    EXPECT_EQ(norvex::test::closeConnection(uConn), "");
    const unsigned long long uWithoutLogon = norvex::test::connectWith(params().text());
    ASSERT_NE(uWithoutLogon, 0u);
    const int nBefore = counts->nAdmissions;
    EXPECT_EQ(runAndClose(uWithoutLogon, "SELECT 1"), "");
    EXPECT_GT(counts->nAdmissions, nBefore);
    EXPECT_EQ(norvex::test::closeConnection(uWithoutLogon), "");
}

// A session's open transaction holds more than the database's page cache,
// so that it has already written to the file; another session's plain read
// of its own table answers at once all the same, whether the peer keeps its
// tables in a file or in memory, rather than failing after the lock wait.
TEST(PeerSessions, APlainReadDoesNotWaitForAnotherSessionsWrite) {
    for (const bool bFile : {true, false}) {
        SCOPED_TRACE(bFile ? "database file" : "database in memory");
        const PeerOnDatabase program(bFile);
        const norvex::test::PeerProgram& peer = program.peer;
        ASSERT_GT(peer.port(), 0);
        const std::string sParams = program.params();
        const unsigned long long uHolder = norvex::test::connectWith(sParams);
        const unsigned long long uReader = norvex::test::connectWith(sParams);
        ASSERT_NE(uHolder, 0u);
        ASSERT_NE(uReader, 0u);
        const auto ok = [](unsigned long long uConn, const std::string& sSql) {
            auto [sError, uRows] = norvex::test::createRows(uConn, sSql);
            char* pcError = nullptr;
            if (uRows) LIBFN(goCloseRows)(0, uRows, &pcError);
            return sError + norvex::test::take(pcError);
        };
        EXPECT_EQ(ok(uReader, "CREATE TABLE r (a VARCHAR(10))"), "");
        EXPECT_EQ(ok(uReader, "INSERT INTO r VALUES ('here')"), "");
        EXPECT_EQ(ok(uHolder, "CREATE TABLE h (b BLOB)"), "");
        EXPECT_EQ(ok(uHolder, "{fn norvex_autocommit_off}"), "");
        EXPECT_EQ(ok(uHolder, "INSERT INTO h SELECT randomblob(16000000)"), "");
        auto [sError, uRows] = norvex::test::createRows(uReader, "SELECT a FROM r");
        EXPECT_EQ(sError, "");
        if (sError.empty()) {
            EXPECT_EQ(norvex::test::firstTextCell(uRows), "here");
            char* pcError = nullptr;
            LIBFN(goCloseRows)(0, uRows, &pcError);
            EXPECT_EQ(norvex::test::take(pcError), "");
        }
        EXPECT_EQ(norvex::test::closeConnection(uHolder), "");
        EXPECT_EQ(norvex::test::closeConnection(uReader), "");
    }
}

namespace {

// What the clients of one run did: their loops, and the steps that failed
// with the first few errors.
struct SoakOutcome {
    std::mutex mutex;
    int nLoops = 0;
    int nFailed = 0;
    int nReadsFailed = 0;
    std::vector<std::string> asErrors;

    void fail(const char* sStep, bool bRead, const std::string& sError) {
        std::lock_guard lock(mutex);
        ++nFailed;
        nReadsFailed += bRead;
        if (asErrors.size() < 8) asErrors.push_back(std::string(sStep) + ": " + sError);
    }
};

// A number set by the environment (for a longer run by hand), else nDefault.
int fromEnvironment(const char* sName, int nDefault) {
    const char* s = std::getenv(sName);
    return s && *s ? std::atoi(s) : nDefault;
}

// One client's loops until tEnd: connect, make its own table, write, read,
// change it inside a transaction, empty and drop it, close. Each request
// that fails is counted; the loop goes on with the next.
void soakClient(const std::string& sParams, int iClient, std::chrono::steady_clock::time_point tEnd,
                SoakOutcome& outcome) {
    const std::string sTable = "soak_" + std::to_string(iClient);
    while (std::chrono::steady_clock::now() < tEnd) {
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        LIBFN(goCreateConnection)
        (0, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
        if (pcError) {
            outcome.fail("connect", false, norvex::test::take(pcError));
            continue;
        }
        // Each request, its rows read and closed; bRead marks a plain read,
        // whose first value must be sWant.
        const auto run = [&](const char* sStep, const std::string& sSql, bool bRead = false,
                             const std::string& sWant = {}) {
            auto [sError, uRows] = norvex::test::createRows(uConn, sSql);
            if (sError.empty() && bRead) {
                const std::string sGot = norvex::test::firstTextCell(uRows);
                if (sGot != sWant) sError = "read \"" + sGot + "\", not \"" + sWant + "\"";
            }
            if (uRows) {
                LIBFN(goCloseRows)(0, uRows, &pcError);
                if (sError.empty())
                    sError = norvex::test::take(pcError);
                else
                    norvex::test::take(pcError);
            }
            if (!sError.empty()) outcome.fail(sStep, bRead, sError);
        };
        run("create", "CREATE TABLE " + sTable + " (a INTEGER, b VARCHAR(40))");
        run("insert", "INSERT INTO " + sTable + " VALUES (1, 'one');INSERT INTO " + sTable +
                          " VALUES (2, 'two')");
        run("read", "SELECT b FROM " + sTable + " WHERE a = 2", true, "two");
        run("begin", "BT");
        run("update", "UPDATE " + sTable + " SET b = 'uno' WHERE a = 1");
        run("read in transaction", "SELECT b FROM " + sTable + " WHERE a = 1", true, "uno");
        run("end", "ET");
        run("delete", "DELETE FROM " + sTable);
        run("drop", "DROP TABLE " + sTable);
        const std::string sClose = norvex::test::closeConnection(uConn);
        if (!sClose.empty()) outcome.fail("close", false, sClose);
        std::lock_guard lock(outcome.mutex);
        ++outcome.nLoops;
    }
}

}  // namespace

// Many clients at once, each on a table of its own, share nothing but the
// peer: as with a database, none of their requests fails, a plain read
// least of all, whether the peer keeps its tables in a file or in memory,
// under an ordinary limit of open files. NORVEX_PEER_CLIENTS and
// NORVEX_PEER_SECONDS make the run larger by hand (64 clients for 300 s).
TEST(PeerSessions, ClientsOnTablesOfTheirOwnNeverFail) {
    constexpr int OPEN_FILES = 256;
    const int nClients = fromEnvironment("NORVEX_PEER_CLIENTS", 64);
    const int nSeconds = fromEnvironment("NORVEX_PEER_SECONDS", 6);
    for (const bool bFile : {true, false}) {
        SCOPED_TRACE(bFile ? "database file" : "database in memory");
        const PeerOnDatabase program(bFile);
        const norvex::test::PeerProgram& peer = program.peer;
        ASSERT_GT(peer.port(), 0);
        const rlimit limit = {OPEN_FILES, OPEN_FILES};
        ASSERT_EQ(::prlimit(peer.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
        const std::string sParams = program.params();
        SoakOutcome outcome;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
        std::vector<std::thread> aThreads;
        for (int i = 0; i < nClients; ++i)
            aThreads.emplace_back(soakClient, sParams, i, tEnd, std::ref(outcome));
        for (std::thread& t : aThreads) t.join();
        std::string sErrors;
        for (const std::string& s : outcome.asErrors) sErrors += "\n  " + s;
        EXPECT_EQ(outcome.nFailed, 0) << outcome.nReadsFailed << " of them plain reads, in "
                                      << outcome.nLoops << " loops:" << sErrors;
        EXPECT_GE(outcome.nLoops, nClients);
        std::printf("%d clients, %d s: %d loops\n", nClients, nSeconds, outcome.nLoops);
    }
}
// Sessions that live side by side and then end leave the program holding
// what it held before them, whether it keeps its tables in a file, in
// memory, or serves bulk loads beside them: a session's database handle
// goes with the session, and its descriptors with it.
TEST(PeerSessions, SessionsSideBySideLeaveNoDescriptorBehind) {
    constexpr int SESSIONS = 12;
    struct Mode {
        const char* sName;
        bool bFile, bBulk;
    };
    for (const Mode& mode :
         {Mode{"database file", true, false}, Mode{"database in memory", false, false},
          Mode{"database file, --bulk", true, true}}) {
        SCOPED_TRACE(mode.sName);
        const TempDir dir;
        ASSERT_FALSE(dir.sPath.empty());
        std::vector<std::string> asOptions;
        if (mode.bFile) asOptions = {"--database", dir.sPath + "/peer.db"};
        if (mode.bBulk) asOptions.push_back("--bulk");
        norvex::test::PeerProgram peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer",
                                       asOptions);
        ASSERT_GT(peer.port(), 0);
        const std::string sParams =
            norvex::test::ConParamsJson::plain(peer.port()).logmech("NONE").text();
        const unsigned long long uFirst = norvex::test::connectWith(sParams);
        ASSERT_NE(uFirst, 0u);
        EXPECT_EQ(runAndClose(uFirst, "CREATE TABLE shared (a INTEGER)"), "");
        // The bulk peer's own handle on the database at work (a load's
        // workload check writes through it).
        if (mode.bBulk) {
            EXPECT_EQ(runAndClose(uFirst, "CHECK WORKLOAD END"), "");
        }
        EXPECT_EQ(norvex::test::closeConnection(uFirst), "");
        int nIdle = 0;
        // The first sessions' sockets go once the program looks for finished ones.
        ASSERT_TRUE(norvex::test::eventually([&] {
            nIdle = openDescriptors(peer.pid());
            return nIdle > 0 && nIdle == openDescriptors(peer.pid());
        }));
        std::vector<unsigned long long> auConns;
        for (int i = 0; i < SESSIONS; ++i) {
            auConns.push_back(norvex::test::connectWith(sParams));
            ASSERT_NE(auConns.back(), 0u);
            EXPECT_EQ(runAndClose(auConns.back(),
                                  "INSERT INTO shared VALUES (" + std::to_string(i) + ")"),
                      "");
        }
        EXPECT_GT(openDescriptors(peer.pid()), nIdle);
        for (unsigned long long uConn : auConns)
            EXPECT_EQ(norvex::test::closeConnection(uConn), "");
        int nAfter = 0;
        EXPECT_TRUE(norvex::test::eventually(
            [&] { return (nAfter = openDescriptors(peer.pid())) <= nIdle; },
            std::chrono::seconds(20)))
            << nAfter << " descriptors after " << SESSIONS << " sessions ended, " << nIdle
            << " before them";
    }
}

// More sessions at once than the program's open-files limit leaves room for,
// with a database file, whether they log on (QV2) or not (logmech NONE):
// each session is served or refused as it begins (at its logon, or at its
// first request without one) with a text that names the limit; no
// statement of a session that began fails for want of a descriptor.
TEST(PeerSessions, SessionsBeyondTheOpenFilesLimitAreRefusedAsTheyBegin) {
    constexpr int OPEN_FILES = 64;
    constexpr int SESSIONS = 24;
    for (const char* sMech : {"NONE", "QV2"}) {
        SCOPED_TRACE(sMech);
        const PeerOnDatabase program(true);
        const norvex::test::PeerProgram& peer = program.peer;
        ASSERT_GT(peer.port(), 0);
        const rlimit limit = {OPEN_FILES, OPEN_FILES};
        ASSERT_EQ(::prlimit(peer.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
        auto params = norvex::test::ConParamsJson::plain(peer.port()).logmech(sMech);
        if (std::string(sMech) == "QV2") params.user("client", "client-pw");
        const std::string sParams = params.text();
        {
            const unsigned long long uConn = norvex::test::connectWith(sParams);
            ASSERT_NE(uConn, 0u);
            EXPECT_EQ(runAndClose(uConn, "CREATE TABLE shared (a INTEGER)"), "");
            EXPECT_EQ(norvex::test::closeConnection(uConn), "");
        }
        std::vector<unsigned long long> auServed;
        std::vector<std::string> asRefused;
        for (int i = 0; i < SESSIONS; ++i) {
            char* pcError = nullptr;
            unsigned long long uConn = 0;
            LIBFN(goCreateConnection)
            (0, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError,
             &uConn);
            std::string sError = norvex::test::take(pcError);
            // A logon is refused as the session begins; without one, its
            // first request is.
            const bool bLogon = std::string(sMech) != "NONE";
            if (!bLogon) {
                EXPECT_EQ(sError, "");
            }
            if (sError.empty()) {
                sError =
                    runAndClose(uConn, "INSERT INTO shared VALUES (" + std::to_string(i) + ")");
                if (sError.empty()) {
                    auServed.push_back(uConn);
                    continue;
                }
                EXPECT_FALSE(bLogon) << "a session that logged on failed: " << sError;
                EXPECT_EQ(norvex::test::closeConnection(uConn), "");
            }
            asRefused.push_back(sError.substr(0, sError.find('\n')));
        }
        EXPECT_FALSE(auServed.empty());
        EXPECT_FALSE(asRefused.empty()) << "the limit left room for every session";
        for (const std::string& s : asRefused) EXPECT_TRUE(refusedForTheLimit(s, OPEN_FILES)) << s;
        // Those served go on: a statement each, then a read of them all.
        for (unsigned long long uConn : auServed) {
            EXPECT_EQ(runAndClose(uConn, "SELECT COUNT(*) FROM shared"), "");
            EXPECT_EQ(norvex::test::closeConnection(uConn), "");
        }
    }
}

// The program's bound on sessions keeps its spare descriptors: sessions
// (without a logon, on a database file) are admitted one after another
// while each leaves at least the 16 spares free, and the next is refused
// while they still are, by the bound itself, not by an open that failed
// for want of a descriptor (which would refuse it with the same text but
// leave nothing spare). Each session holds 3 descriptors: its socket and
// its handle's two, on the file and on its write-ahead log.
TEST(PeerSessions, ASessionIsRefusedWhileTheSpareDescriptorsAreStillFree) {
    constexpr int OPEN_FILES = 64;
    constexpr int SPARES = 16;
    constexpr int SESSION_HANDLE_FILES = 2;
    const PeerOnDatabase program(true);
    const norvex::test::PeerProgram& peer = program.peer;
    ASSERT_NO_FATAL_FAILURE(limitFilesAndMakeSharedTable(program, OPEN_FILES));
    const std::string sParams = program.params();
    std::vector<unsigned long long> auServed;
    int nFreeAtRefusal = -1;
    for (int i = 0; i < OPEN_FILES && nFreeAtRefusal < 0; ++i) {
        const unsigned long long uConn = norvex::test::connectWith(sParams);
        ASSERT_NE(uConn, 0u);
        const std::string sError =
            runAndClose(uConn, "INSERT INTO shared VALUES (" + std::to_string(i) + ")");
        if (sError.empty()) {
            auServed.push_back(uConn);
            continue;
        }
        EXPECT_TRUE(refusedForTheLimit(sError, OPEN_FILES)) << sError;
        // The refused session's socket is still open, as at its admission.
        nFreeAtRefusal = OPEN_FILES - openDescriptors(peer.pid());
        EXPECT_EQ(norvex::test::closeConnection(uConn), "");
    }
    EXPECT_FALSE(auServed.empty());
    // The last session admitted left the spares free after its two handle
    // descriptors and this session's socket; this one's two would not have.
    EXPECT_GE(nFreeAtRefusal, SPARES);
    EXPECT_LE(nFreeAtRefusal, SPARES + SESSION_HANDLE_FILES);
    for (unsigned long long uConn : auServed) {
        EXPECT_EQ(runAndClose(uConn, "SELECT COUNT(*) FROM shared"), "");
        EXPECT_EQ(norvex::test::closeConnection(uConn), "");
    }
}

// Many clients on one shared table, more than the program's open-files
// limit holds sessions for: a session is served, or refused as it begins
// with a text that names the limit; no statement fails otherwise.
// NORVEX_PEER_CLIENTS and NORVEX_PEER_SECONDS make the run larger by hand.
TEST(PeerSessions, ClientsBeyondTheLimitOnASharedTableAreServedOrRefused) {
    constexpr int OPEN_FILES = 256;
    const int nClients = fromEnvironment("NORVEX_PEER_CLIENTS", 96);
    const int nSeconds = fromEnvironment("NORVEX_PEER_SECONDS", 4);
    const PeerOnDatabase program(true);
    ASSERT_NO_FATAL_FAILURE(limitFilesAndMakeSharedTable(program, OPEN_FILES));
    const std::string sParams = program.params();
    SoakOutcome outcome;
    std::atomic<int> nRefused{0};
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    std::vector<std::thread> aThreads;
    for (int i = 0; i < nClients; ++i) {
        aThreads.emplace_back([&, i] {
            while (std::chrono::steady_clock::now() < tEnd) {
                const unsigned long long uConn = norvex::test::connectWith(sParams);
                if (uConn == 0) {
                    outcome.fail("connect", false, "no connection");
                    continue;
                }
                for (const std::string& sSql :
                     {"INSERT INTO shared VALUES (" + std::to_string(i) + ")",
                      std::string("SELECT COUNT(*) FROM shared")}) {
                    const std::string sError = runAndClose(uConn, sSql);
                    if (refusedForTheLimit(sError, OPEN_FILES)) {
                        ++nRefused;
                        break;
                    }
                    if (!sError.empty()) outcome.fail(sSql.c_str(), false, sError);
                }
                const std::string sClose = norvex::test::closeConnection(uConn);
                if (!sClose.empty()) outcome.fail("close", false, sClose);
                std::lock_guard lock(outcome.mutex);
                ++outcome.nLoops;
            }
        });
    }
    for (std::thread& t : aThreads) t.join();
    std::string sErrors;
    for (const std::string& s : outcome.asErrors) sErrors += "\n  " + s.substr(0, s.find('\n'));
    EXPECT_EQ(outcome.nFailed, 0) << "in " << outcome.nLoops << " loops:" << sErrors;
    std::printf("%d clients, %d s: %d loops, %d sessions refused\n", nClients, nSeconds,
                outcome.nLoops, nRefused.load());
}

// The program raises its soft limit of open files to the hard one as it
// starts: each session of a database file holds descriptors.
TEST(PeerSessions, TheProgramRaisesItsOpenFilesLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
    // The program inherits a soft limit below the hard one.
    const rlimit lower = {64, own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    const PeerOnDatabase program(true);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(program.peer.port(), 0);
    rlimit its{};
    ASSERT_EQ(::prlimit(program.peer.pid(), RLIMIT_NOFILE, nullptr, &its), 0);
    EXPECT_EQ(its.rlim_cur, own.rlim_max);
}

// Two bulk loads beside two exports, each with its sessions, on the --bulk
// program with a database file: once they all end, the program holds the
// descriptors it held before them.
TEST(PeerSessions, BulkLoadsBesideExportsLeaveNoDescriptorBehind) {
    constexpr int ROWS = 2000;
    const TempDir dir;
    ASSERT_FALSE(dir.sPath.empty());
    norvex::test::PeerProgram peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer",
                                   {"--database", dir.sPath + "/peer.db", "--bulk"});
    ASSERT_GT(peer.port(), 0);
    const std::string sParams =
        norvex::test::ConParamsJson::plain(peer.port()).user("client", "client-pw").text();
    {
        const unsigned long long uConn = norvex::test::connectWith(sParams);
        ASSERT_NE(uConn, 0u);
        for (const char* sSql :
             {"CREATE TABLE l0 (a VARCHAR(20), b INTEGER)",
              "CREATE TABLE l1 (a VARCHAR(20), b INTEGER)",
              "CREATE TABLE e (a VARCHAR(20), b INTEGER)",
              "INSERT INTO e WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
              "WHERE x < 2000) SELECT 'v' || x, x FROM c"}) {
            EXPECT_EQ(runAndClose(uConn, sSql), "") << sSql;
        }
        EXPECT_EQ(norvex::test::closeConnection(uConn), "");
    }
    int nIdle = 0;
    ASSERT_TRUE(norvex::test::eventually([&] {
        nIdle = openDescriptors(peer.pid());
        return nIdle > 0 && peer.pid() > 0 && nIdle == openDescriptors(peer.pid());
    }));
    const std::vector<uint8_t> bind = norvex::test::idNameRows(ROWS, 10);
    std::vector<std::thread> aThreads;
    std::vector<std::string> asErrors(4);
    for (int i = 0; i < 4; ++i) {
        aThreads.emplace_back([&, i] {
            const unsigned long long uConn = norvex::test::connectWith(sParams);
            if (uConn == 0) return;
            const std::string sSql =
                i < 2 ? "{fn norvex_require_paraload}INSERT INTO l" + std::to_string(i) +
                            " (b, a) VALUES (?, ?)"
                      : std::string("{fn norvex_require_paraexport}SELECT a, b FROM e");
            auto [sError, uRows] =
                norvex::test::createRows(uConn, sSql, i < 2 ? bind : std::vector<uint8_t>{'Z'});
            for (int n = 0; sError.empty() && i >= 2 && n <= ROWS; ++n) {
                char* pcError = nullptr;
                void* pBlock = nullptr;
                int nBytes = 0;
                LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &pBlock);
                sError = norvex::test::take(pcError);
                if (!pBlock) break;
                LIBFN(goFreePointer)(0, pBlock);
            }
            char* pcError = nullptr;
            if (uRows) LIBFN(goCloseRows)(0, uRows, &pcError);
            if (sError.empty()) sError = norvex::test::take(pcError);
            const std::string sClose = norvex::test::closeConnection(uConn);
            asErrors[size_t(i)] = sError.empty() ? sClose : sError;
        });
    }
    for (std::thread& t : aThreads) t.join();
    for (const std::string& s : asErrors) EXPECT_EQ(s.substr(0, s.find('\n')), "");
    int nAfter = 0;
    EXPECT_TRUE(norvex::test::eventually(
        [&] { return (nAfter = openDescriptors(peer.pid())) <= nIdle; }, std::chrono::seconds(20)))
        << nAfter << " descriptors after the loads and exports ended, " << nIdle << " before them";
}
