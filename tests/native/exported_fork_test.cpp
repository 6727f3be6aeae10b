// A host that used the library forks: the child connects, runs a request
// and exits, running the library's clean-up, as a host with no library
// threads of its own would. And what a host's fork finds: a log write that
// standard output does not take, fork handlers of the host's own that fork
// and call in, and the parent's rows handles in the child. Each case runs in
// a process of its own (a death test) that loads the library there, with a
// peer program (no peer threads in the forking process) and a watchdog: a
// fork that waits for ever fails at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "PeerConfig.h"
#include "base/Log.h"
#include "exported_support.h"
#include "support/ForkChild.h"
#include "support/LoopbackServer.h"
#include "support/PeerProgram.h"
#include "support/TestPki.h"
#include "support/ThreadSyscall.h"

namespace {

using namespace std::chrono_literals;
using norvex::test::take;
using norvex::test::waitForChild;
using norvex::test::Watchdog;

constexpr auto CHILD_EXIT_BOUND = 60s;

// Connects to the peer, runs SELECT 1 and closes; false on any error.
bool connectAndSelectOne(int nPort) {
    return norvex::test::connectRunAndClose(
        norvex::test::ConParamsJson::plain(nPort).logmech("NONE").text());
}

// The peer runs as a program of its own, so that this process has no
// thread but what the library leaves behind when it forks. Exit statuses:
// 0 when the child ran its request and exited normally; others name the
// step that went wrong (10 + n: the child exited with n, 20 + n: the child
// died of signal n).
[[noreturn]] void forkAfterUsingTheLibrary() {
    const Watchdog watchdog(2 * CHILD_EXIT_BOUND, "the fork after using the library");
    norvex::test::PeerProgram peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer");
    if (peer.port() == 0) std::_Exit(2);
    if (norvex::test::lib() == nullptr) std::_Exit(3);
    if (!connectAndSelectOne(peer.port())) std::_Exit(4);
    const pid_t pid = ::fork();
    if (pid == -1) std::_Exit(5);
    if (pid == 0) {
        if (!connectAndSelectOne(peer.port())) std::_Exit(1);
        std::exit(0);  // the library's clean-up runs in the child
    }
    if (const int nOutcome = waitForChild(pid, CHILD_EXIT_BOUND).failureCode(); nOutcome >= 0)
        std::_Exit(nOutcome);
    // The parent goes on too.
    if (!connectAndSelectOne(peer.port())) std::_Exit(8);
    std::exit(0);
}

// Forks as soon as the library is loaded, while its start-up may still
// run: the child, which has none of its parent's threads, finds the tables
// built, validates parameters and exits. Exit statuses as above; 3: the
// library did not load, 5: no fork.
[[noreturn]] void forkRightAfterLoading() {
    const Watchdog watchdog(2 * CHILD_EXIT_BOUND, "the fork right after loading");
    if (norvex::test::lib() == nullptr) std::_Exit(3);
    const pid_t pid = ::fork();
    if (pid == -1) std::_Exit(5);
    if (pid == 0) {
        char* pcError = nullptr;
        unsigned long long uLog = 0;
        LIBFN(goParseParams)(const_cast<char*>("{\"host\":\"127.0.0.1\"}"), &pcError, &uLog);
        if (pcError) std::_Exit(1);
        std::exit(0);  // the library's clean-up runs in the child
    }
    if (const int nOutcome = waitForChild(pid, CHILD_EXIT_BOUND).failureCode(); nOutcome >= 0)
        std::_Exit(nOutcome);
    std::exit(0);
}

}  // namespace

// A host that forks right after loading the library (a pre-forking server
// loads its modules first): the child runs and exits, and does not wait on
// the start-up thread that only its parent has.
TEST(ExportedFork, AChildForkedRightAfterLoadingRunsAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkRightAfterLoading(), ::testing::ExitedWithCode(0), "");
}

// Run in a process of its own (this program run again), whose test peer is a
// program too: a fork from a process with the in-process peer's threads
// could leave one of their locks held in the child.
TEST(ExportedFork, AChildOfAHostThatUsedTheLibraryRunsRequestsAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkAfterUsingTheLibrary(), ::testing::ExitedWithCode(0), "");
}

// Named: the tests of this folder are built as one unit.
namespace fork_host {

using namespace std::chrono_literals;
using norvex::test::take;
using norvex::test::waitForChild;
using norvex::test::Watchdog;

// How long a child or a step may take: NORVEX_FORK_CHILD_BOUND_S seconds,
// else 60.
std::chrono::seconds bound() {
    const char* s = std::getenv("NORVEX_FORK_CHILD_BOUND_S");
    return std::chrono::seconds(s && std::atoi(s) > 0 ? std::atoi(s) : 60);
}

std::string peerProgram() { return std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer"; }

std::string plainParams(int nPort) {
    return norvex::test::ConParamsJson::plain(nPort).logmech("NONE").text();
}

// ---- A fork while a log write waits on standard output ----

enum class Reader { OtherProcess, ThreadOfThisProcess };

// Reads the pipe until its writers are gone.
void drain(int fd) {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// Standard output is a pipe that nobody reads until the fork has returned
// (its reader another process, or a thread of this one that waits for the
// fork); it is full, and a library thread's log line waits in write(2) for
// room. The fork must not wait for that write: before, it waited until the
// reader took the bytes, which here is never. The child logs too. Exit
// statuses: 0 all went well; 2 set-up failed; 3 the child failed; 4 the
// logging thread's call failed; 9 the watchdog.
[[noreturn]] void forkWhileALogWriteWaits(Reader reader) {
    if (norvex::test::lib() == nullptr) std::_Exit(2);
    int fds[2];
    int go[2];
    if (::pipe(fds) != 0 || ::pipe(go) != 0) std::_Exit(2);
    // The reader, waiting for the word to go.
    pid_t readerPid = -1;
    std::mutex mutex;
    std::condition_variable cv;
    bool bGo = false;
    std::thread readerThread;
    if (reader == Reader::OtherProcess) {
        readerPid = ::fork();
        if (readerPid == 0) {
            ::close(fds[1]);
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) != 1) ::_exit(1);
            drain(fds[0]);
            ::_exit(0);
        }
        if (readerPid < 0) std::_Exit(2);
        ::close(fds[0]);
    } else {
        readerThread = std::thread([&, fd = fds[0]] {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return bGo; });
            lock.unlock();
            drain(fd);
        });
    }
    ::close(go[0]);
    const int savedOut = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    // Full: the next write waits for the reader.
    ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
    for (const size_t n : {size_t(4096), size_t(1)}) {
        const std::string sFill(n, 'x');
        while (::write(1, sFill.data(), n) > 0) {
        }
    }
    ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) & ~O_NONBLOCK);

    std::atomic<pid_t> tidLogger{0};
    std::atomic<bool> bLoggerOk{false};
    std::thread logger([&] {
        tidLogger = norvex::test::threadId();
        char* pcError = nullptr;
        void* pBytes = nullptr;
        LIBFN(goGetRandomBytes)(norvex::LOG_TRACE, 4, &pcError, &pBytes);
        bLoggerOk = pcError == nullptr && pBytes != nullptr;
        take(pcError);
        LIBFN(goFreePointer)(0, pBytes);
    });
    pid_t pid = -1;
    {
        const Watchdog watchdog(bound(), "a fork while a log write waited on standard output");
        while (tidLogger.load() == 0 ||
               !norvex::test::blockedIn(tidLogger.load(), {SYS_write}, "0x1"))
            std::this_thread::yield();
        pid = ::fork();
        if (pid == 0) {
            char* pcError = nullptr;
            void* pBytes = nullptr;
            LIBFN(goGetRandomBytes)(norvex::LOG_TRACE, 4, &pcError, &pBytes);
            ::_exit(pcError == nullptr && pBytes != nullptr ? 0 : 1);
        }
        // The fork has returned: now the reader may read.
        if (reader == Reader::OtherProcess) {
            if (::write(go[1], "g", 1) != 1) std::_Exit(2);
        } else {
            std::lock_guard lock(mutex);
            bGo = true;
            cv.notify_all();
        }
        logger.join();
        if (pid < 0) std::_Exit(2);
        if (!waitForChild(pid, bound()).clean()) std::_Exit(3);
        ::dup2(savedOut, 1);  // the pipe's last writer here is gone: the reader ends
        if (reader == Reader::OtherProcess) {
            if (!waitForChild(readerPid, bound()).clean()) std::_Exit(2);
        } else {
            readerThread.join();
        }
    }
    std::_Exit(bLoggerOk.load() ? 0 : 4);
}

TEST(ExportedForkHost, AForkWhileALogWriteWaitsForAReaderInAnotherProcessReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkWhileALogWriteWaits(Reader::OtherProcess), ::testing::ExitedWithCode(0), "");
}

TEST(ExportedForkHost, AForkWhileALogWriteWaitsForAThreadThatWaitsForTheForkReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkWhileALogWriteWaits(Reader::ThreadOfThisProcess), ::testing::ExitedWithCode(0),
                "");
}

// ---- A host's own fork handlers, registered before the library loads ----

enum class Handler { Prepare, Parent, Child };
enum class Action { Fork, Call };

// The host's handlers run between the library's prepare and after-fork
// handlers, on the thread that holds what the library's prepare took.
struct HostHandlers {
    static inline Handler where = Handler::Prepare;
    static inline Action what = Action::Call;
    static inline bool bArmed = false;
    static inline bool bInside = false;  // a nested fork runs them too
    static inline std::string sParams;
    static inline unsigned long long uInherited = 0;
    static inline int nOutcome = -1;  // -1 not run, 0 went well, else what failed

    static void run(Handler h) {
        if (!bArmed || bInside || h != where) return;
        bInside = true;
        nOutcome = what == Action::Fork ? nestedFork() : callIn(h);
        bInside = false;
    }
    // A child of the handler's fork connects, runs a request and exits.
    static int nestedFork() {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(norvex::test::connectRunAndClose(sParams) ? 0 : 1);
        if (pid < 0) return 1;
        return waitForChild(pid, bound()).clean() ? 0 : 2;
    }
    // Calls that take the version text's lock, the gate and the handle
    // tables; in a child, the parent's connection handle is refused.
    static int callIn(Handler h) {
        if (!norvex::test::connectRunAndClose(sParams)) return 3;
        if (h == Handler::Child) {
            char* pcError = nullptr;
            LIBFN(goCloseConnection)(0, uInherited, &pcError);
            if (take(pcError).empty()) return 4;
        }
        return 0;
    }
};

// Exit statuses: 0 all went well; 2 set-up failed; 3 the child failed; 4 the
// handler's fork or call failed in the parent; 5 the parent's calls after
// the fork failed; 9 the watchdog.
[[noreturn]] void forkWithHostHandlers(Handler where, Action what) {
    ::pthread_atfork([] { HostHandlers::run(Handler::Prepare); },
                     [] { HostHandlers::run(Handler::Parent); },
                     [] { HostHandlers::run(Handler::Child); });
    norvex::test::PeerProgram peer(peerProgram());
    if (peer.port() == 0 || norvex::test::lib() == nullptr) std::_Exit(2);
    HostHandlers::where = where;
    HostHandlers::what = what;
    HostHandlers::sParams = plainParams(peer.port());
    HostHandlers::uInherited = norvex::test::connectWith(HostHandlers::sParams);
    if (HostHandlers::uInherited == 0) std::_Exit(2);
    const Watchdog watchdog(3 * bound(), "a fork whose host handlers fork or call in");
    HostHandlers::bArmed = true;
    const pid_t pid = ::fork();
    if (pid == 0) {
        HostHandlers::bArmed = false;
        const bool bOk = norvex::test::connectRunAndClose(HostHandlers::sParams);
        ::_exit(bOk && (where != Handler::Child || HostHandlers::nOutcome == 0) ? 0 : 1);
    }
    HostHandlers::bArmed = false;
    if (pid < 0) std::_Exit(2);
    if (!waitForChild(pid, bound()).clean()) std::_Exit(3);
    if (where != Handler::Child && HostHandlers::nOutcome != 0) std::_Exit(4);
    // The parent's connection is still its own.
    const auto [sError, uRows] = norvex::test::createRows(HostHandlers::uInherited, "SELECT 1");
    if (!sError.empty()) std::_Exit(5);
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    if (!take(pcError).empty()) std::_Exit(5);
    if (!norvex::test::closeConnection(HostHandlers::uInherited).empty()) std::_Exit(5);
    std::_Exit(0);
}

TEST(ExportedForkHost, HandlersRegisteredBeforeTheLoadForkAndCallIn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Handler where : {Handler::Prepare, Handler::Parent, Handler::Child}) {
        for (const Action what : {Action::Fork, Action::Call}) {
            // AddressSanitizer holds its allocator's locks from before the
            // prepare handlers run until after the parent's: a fork from one
            // of those waits on them.
            if (where != Handler::Child && what == Action::Fork &&
                norvex::test::sanitizerAllocatorBlocksForks())
                continue;
            SCOPED_TRACE(::testing::Message() << "handler " << static_cast<int>(where) << ", "
                                              << (what == Action::Fork ? "fork" : "call"));
            EXPECT_EXIT(forkWithHostHandlers(where, what), ::testing::ExitedWithCode(0), "");
        }
    }
}

// ---- The parent's rows handles in the child ----

constexpr int TABLE_ROWS = 2000;

// Fetches the rows' next row: 1 a row, 0 the end, -1 an error.
int fetchOne(unsigned long long uRows) {
    char* pcError = nullptr;
    int nBytes = 0;
    void* pRow = nullptr;
    LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &pRow);
    const bool bError = !take(pcError).empty();
    const bool bRow = pRow != nullptr;
    if (pRow) LIBFN(goFreePointer)(0, pRow);
    return bError ? -1 : bRow ? 1 : 0;
}

// The child's fetch and close of a rows handle it inherited are refused
// (they would read the parent's result from the socket both share), and the
// parent still fetches every row. Exit statuses: 0 all went well; 2 set-up
// failed; 3 the child was not refused (or failed); 4 the parent's rows were
// not all there; 9 the watchdog.
[[noreturn]] void forkWhileRowsAreOpen() {
    norvex::test::PeerProgram peer(peerProgram());
    if (peer.port() == 0 || norvex::test::lib() == nullptr) std::_Exit(2);
    const unsigned long long uConn = norvex::test::connectWith(plainParams(peer.port()));
    if (uConn == 0) std::_Exit(2);
    const auto [sError, uRows] = norvex::test::createRows(
        uConn, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                   std::to_string(TABLE_ROWS) + ") SELECT x FROM c");
    if (!sError.empty() || fetchOne(uRows) != 1) std::_Exit(2);
    const Watchdog watchdog(2 * bound(), "a fork while rows are open");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool bFetchRefused = fetchOne(uRows) == -1;
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        const bool bCloseRefused = !take(pcError).empty();
        ::_exit(bFetchRefused && bCloseRefused ? 0 : 1);
    }
    if (pid < 0) std::_Exit(2);
    const bool bChildRefused = waitForChild(pid, bound()).clean();
    int nRows = 1;
    int n = 0;
    while ((n = fetchOne(uRows)) == 1) ++nRows;
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    const bool bClosed = take(pcError).empty();
    if (!bChildRefused) std::_Exit(3);
    if (n != 0 || nRows != TABLE_ROWS || !bClosed) std::_Exit(4);
    std::_Exit(0);
}

TEST(ExportedForkHost, AChildIsRefusedItsParentsRowsWhileTheParentFetchesThemAll) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkWhileRowsAreOpen(), ::testing::ExitedWithCode(0), "");
}

}  // namespace fork_host

namespace fork_download {

using fork_host::bound;
using norvex::test::take;
using norvex::test::waitForChild;
using norvex::test::Watchdog;

// A connection over TLS (VERIFY-FULL) checks its server certificate's
// revocation list at a distribution point that takes the request and does
// not answer until the test has forked (or a bound has passed): the
// download must not hold back the fork (it steps out of the fork gate while
// it waits). Exit statuses: 0 all went well; 2 set-up failed; 3 the fork
// came only once the server had given up waiting for it; 4 the child failed;
// 9 the watchdog.
[[noreturn]] void forkDuringARevocationDownload() {
    if (norvex::test::lib() == nullptr) std::_Exit(2);
    norvex::test::TestPki& pki = norvex::test::TestPki::get();
    if (!pki.ok()) std::_Exit(2);
    std::mutex mutex;
    std::condition_variable cv;
    bool bAsked = false;
    bool bForked = false;
    bool bServerGaveUp = false;
    auto silent = std::make_unique<norvex::testing::LoopbackServer>([&](const std::string&) {
        std::unique_lock lock(mutex);
        bAsked = true;
        cv.notify_all();
        bServerGaveUp = !cv.wait_for(lock, bound(), [&] { return bForked; });
        return norvex::testing::LoopbackServer::Answer{"", true};
    });
    const std::string sURL = "http://127.0.0.1:" + std::to_string(silent->port()) + "/fork.crl";
    if (!pki.issue({"fork-download", "localhost", "DNS:localhost", "URI:" + sURL, ""}))
        std::_Exit(2);
    norvex::testpeer::TestPeer::Options o;
    o.sCertFile = pki.cert("fork-download");
    o.sKeyFile = pki.leafKey();
    auto peer = norvex::testpeer::TestPeer::start(o);
    if (!peer.ok()) std::_Exit(2);
    (*peer)->setHandler(norvex::testpeer::PEER_KIND_CONFIG, norvex::testpeer::configHandler());
    auto sql = norvex::testpeer::PeerSql::open("");
    if (!sql.ok()) std::_Exit(2);
    (*sql)->install(**peer);
    const std::string sParams = norvex::test::ConParamsJson()
                                    .set("host", "localhost")
                                    .set("dbs_port", (*peer)->plainPort())
                                    .set("https_port", (*peer)->tlsPort())
                                    .set("sslmode", "VERIFY-FULL")
                                    .set("sslca", pki.rootCA())
                                    .set("cop", "false")
                                    // Time enough that only the server ends the download.
                                    .set("connect_timeout", 3600000)
                                    .set("logon_timeout", 3600)
                                    .logmech("NONE")
                                    .text();
    std::thread connector([&] { (void)norvex::test::connectRunAndClose(sParams); });
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, bound(), [&] { return bAsked; })) std::_Exit(2);
    }
    pid_t pid = -1;
    {
        const Watchdog watchdog(2 * bound(), "a fork during a revocation download");
        pid = ::fork();
        if (pid == 0) {
            // OpenSSL's random generator: no lock of it held at the fork.
            char* pcError = nullptr;
            void* pBytes = nullptr;
            LIBFN(goGetRandomBytes)(0, 16, &pcError, &pBytes);
            ::_exit(pcError == nullptr && pBytes != nullptr ? 0 : 1);
        }
    }
    bool bGaveUpFirst = false;
    {
        std::lock_guard lock(mutex);
        bGaveUpFirst = bServerGaveUp;
        bForked = true;
        cv.notify_all();
    }
    silent.reset();  // the download fails, the connect goes on
    connector.join();
    if (pid < 0) std::_Exit(2);
    if (bGaveUpFirst) std::_Exit(3);
    if (!waitForChild(pid, bound()).clean()) std::_Exit(4);
    std::_Exit(0);
}

// The peer runs in this process: its threads may allocate at the fork.
TEST(ExportedForkHost, AForkDuringARevocationDownloadFromASilentServerReturns) {
    if (norvex::test::sanitizerAllocatorBlocksForks())
        GTEST_SKIP() << "the sanitizer's allocator blocks forks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkDuringARevocationDownload(), ::testing::ExitedWithCode(0), "");
}

}  // namespace fork_download
