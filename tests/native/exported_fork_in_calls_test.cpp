// A host forks while its other threads are inside calls (over plain and TLS
// connections, making their first TLS connects, or making the first call
// right after the load): each child connects, runs a request and exits; the
// parent's calls go on. Each fork comes at a peer event (a call held inside
// its reply); a child that does not exit within the bound is killed and
// counts as hung.
//
// NORVEX_FORK_CHILDREN (children per run) and NORVEX_FORK_CHILD_BOUND_S
// (seconds a child may take) change the defaults; NORVEX_FORK_TALLY names a
// file where each run appends "forks=N hung=M".
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exported_support.h"
#include "support/ForkChild.h"
#include "support/ThreadSyscall.h"

#if defined(__SANITIZE_THREAD__)
// The children make threads (a connect's) after a fork from a process with
// threads, which the sanitizer otherwise refuses.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

// Named: the tests of this folder are built as one unit.
namespace fork_in_calls {

using namespace std::chrono_literals;
using norvex::test::take;
using norvex::test::Watchdog;
namespace tp = norvex::testpeer;

constexpr uint16_t FLAVOR_INDICREQ = 69;
constexpr const char* HELD_SQL = "SELECT 'a reply held inside its body until the fork' AS t";
// Answered after a minute of server time, unless the client's Abort comes
// first.
constexpr const char* SLOW_SQL = "SELECT 'an answer a minute away' AS t";
constexpr auto WAIT_BOUND = 60s;

// ThreadSanitizer's runtime here does not hold its allocator's locks nor its
// call-stack table's across a fork; a thread takes them as it allocates, and
// a child forked meanwhile waits on one for ever at its own first allocation.
// Under it, forks come only while the test's other threads are held or idle
// and every other thread sleeps in the kernel (a thread on its way out, such
// as the peer's for a closed connection, frees its memory as it goes); the
// other builds also fork amid free-running calls.
#if defined(__SANITIZE_THREAD__)
constexpr bool FORK_ONLY_WHILE_OTHERS_WAIT = true;
#else
constexpr bool FORK_ONLY_WHILE_OTHERS_WAIT = false;
#endif

int envOr(const char* sName, int nDefault) {
    const char* s = std::getenv(sName);
    return s && std::atoi(s) > 0 ? std::atoi(s) : nDefault;
}

// Appends the run's figures to the tally file, when one is named.
void tally(int nForks, int nHung) {
    if (const char* s = std::getenv("NORVEX_FORK_TALLY")) {
        if (FILE* f = std::fopen(s, "a")) {
            std::fprintf(f, "forks=%d hung=%d\n", nForks, nHung);
            std::fclose(f);
        }
    }
}

// Waits for the child within the bound; kills it when it has not exited.
// True when it exited with status 0.
bool childExitedCleanly(pid_t pid, bool& bHung) {
    const norvex::test::ChildEnd end = norvex::test::waitForChild(
        pid, std::chrono::seconds(envOr("NORVEX_FORK_CHILD_BOUND_S", 60)));
    bHung = end.bHung;
    return end.clean();
}

// Calls that the peer holds inside their replies: each hold tells the test
// and waits for the next fork (or the end).
class ForkGate {
  public:
    std::function<void(size_t)> hook() {
        return [this](size_t) {
            std::unique_lock lock(m_mutex);
            const uint64_t uRound = m_uRound;
            ++m_nHeld;
            m_cv.notify_all();
            m_cv.wait_for(lock, WAIT_BOUND, [&] { return m_bOpen || m_uRound != uRound; });
        };
    }
    // Waits until n calls are held; false when they were not within the bound.
    bool waitForHeldCalls(int n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, WAIT_BOUND, [&] { return m_nHeld >= n; });
    }
    // Lets the held calls go on.
    void nextRound() {
        std::lock_guard lock(m_mutex);
        m_nHeld = 0;
        ++m_uRound;
        m_cv.notify_all();
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nHeld = 0;
    uint64_t m_uRound = 0;
    bool m_bOpen = false;
};

// The process's gate for held calls: outlives the peer's threads, never
// freed in the process (each case runs in a process of its own).
ForkGate* g_pGate = nullptr;

// Starts the in-process peer with a TLS port: its SQL engine answers, and
// a reply to HELD_SQL is held halfway through its body at g_pGate.
bool startHoldingPeer(norvex::test::StartedPeer& out) {
    norvex::test::PeerMode mode;
    mode.bTlsPort = true;
    mode.bRecordMessages = false;
    norvex::Result<norvex::test::StartedPeer> started = norvex::test::startTestPeer(mode);
    if (!started.ok()) return false;
    g_pGate = new ForkGate;
    started->peer->setHandler(
        tp::PEER_KIND_START, [pGate = g_pGate, inner = started->sql->startHandler()](
                                 tp::PeerConnection& pc, const tp::PeerMessage& m) {
            tp::Reply r = inner(pc, m);
            const auto* p = m.findParcel(FLAVOR_INDICREQ);
            if (!p || std::string(p->abyData.begin(), p->abyData.end()) != HELD_SQL ||
                r.aabyMessages.size() != 1)
                return r;
            r.uHoldAfterBytes = (pc.bTLS ? 2 : 0) + 52 + (r.aabyMessages[0].size() - 52) / 2;
            r.hold = pGate->hook();
            return r;
        });
    out = std::move(started).value();
    return true;
}

struct Scenario {
    int nPlainThreads;
    int nTlsThreads;
    // Each fork comes once every thread's call is held; else as soon as one
    // is, the others anywhere in their calls (where FORK_ONLY_WHILE_OTHERS_WAIT
    // allows).
    bool bAllHeld;
    // Children forked unless NORVEX_FORK_CHILDREN says otherwise.
    int nChildren = 10;
};

// The child's part: a plain and a TLS connection each run a request, then a
// call on a connection handle it inherited (the parent's) is refused
// without touching it. Exits 0 when all went as expected.
[[noreturn]] void runChild(unsigned long long uInherited, const std::string& sPlain,
                           const std::string& sTls) {
    if (!norvex::test::connectRunAndClose(sPlain)) std::_Exit(2);
    if (!norvex::test::connectRunAndClose(sTls)) std::_Exit(3);
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uInherited, &pcError);
    if (take(pcError).empty()) std::_Exit(1);
    // Ended as hosts end such children (Python's multiprocessing with
    // os._exit): what the parent's other threads held at the fork is in the
    // child's memory with nothing pointing at it, which a leak check at exit
    // would report. exported_fork_test.cpp's child exits through exit().
    std::quick_exit(0);
}

// Runs in a process of its own (a death test), so that it is the first to
// use the library there. Exit statuses: 0 all went well; 2 set-up failed;
// 3 a child hung or failed; 4 a parent's call failed; 5 no call was held.
[[noreturn]] void forkWhileCallsRun(const Scenario& s) {
    if (norvex::test::lib() == nullptr) std::_Exit(2);
    norvex::test::StartedPeer started;
    if (!startHoldingPeer(started)) std::_Exit(2);
    tp::TestPeer& peer = *started.peer;
    ForkGate* pGate = g_pGate;
    const std::string sPlain =
        norvex::test::ConParamsJson::plain(peer.plainPort()).logmech("NONE").text();
    const std::string sTls =
        norvex::test::ConParamsJson::tls(peer.plainPort(), peer.tlsPort()).logmech("NONE").text();
    const unsigned long long uKept = norvex::test::connectWith(sPlain);
    if (uKept == 0) std::_Exit(2);

    std::atomic<bool> bStop{false};
    std::atomic<int> nCallFailures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < s.nPlainThreads + s.nTlsThreads; ++i) {
        const std::string& sParams = i < s.nPlainThreads ? sPlain : sTls;
        threads.emplace_back([&, sParams] {
            while (!bStop.load())
                if (!norvex::test::connectRunAndClose(sParams, HELD_SQL)) ++nCallFailures;
        });
    }
    const int nChildren = envOr("NORVEX_FORK_CHILDREN", s.nChildren);
    int nForks = 0;
    int nHung = 0;
    int nFailed = 0;
    // NORVEX_FORK_ANY_MOMENT=1: forks as soon as one call is held whatever
    // the scenario (TLS connects then run at the fork too).
    const bool bAnyMoment = std::getenv("NORVEX_FORK_ANY_MOMENT") != nullptr;
    const bool bAllHeld = (s.bAllHeld || FORK_ONLY_WHILE_OTHERS_WAIT) && !bAnyMoment;
    const int nHeldAtFork = bAllHeld ? s.nPlainThreads + s.nTlsThreads : 1;
    bool bHeld = true;
    for (int i = 0; i < nChildren; ++i) {
        if (!(bHeld = pGate->waitForHeldCalls(nHeldAtFork))) break;
        if (FORK_ONLY_WHILE_OTHERS_WAIT &&
            !(bHeld = norvex::test::waitUntilOthersSleep(WAIT_BOUND)))
            break;
        const pid_t pid = ::fork();
        if (pid == 0) runChild(uKept, sPlain, sTls);
        pGate->nextRound();
        if (pid == -1) break;
        ++nForks;
        bool bHung = false;
        if (!childExitedCleanly(pid, bHung)) ++nFailed;
        nHung += bHung;
    }
    bStop = true;
    pGate->open();
    for (std::thread& t : threads) t.join();
    tally(nForks, nHung);
    if (!bHeld || nForks < nChildren) std::_Exit(5);
    if (nFailed > 0) std::_Exit(3);
    // The parent's calls went on, and its connection is still its own.
    char* pcError = nullptr;
    auto [sError, uRows] = norvex::test::createRows(uKept, "SELECT 1");
    if (!sError.empty() || nCallFailures.load() > 0) std::_Exit(4);
    LIBFN(goCloseRows)(0, uRows, &pcError);
    if (!take(pcError).empty()) std::_Exit(4);
    LIBFN(goCloseConnection)(0, uKept, &pcError);
    if (!take(pcError).empty()) std::_Exit(4);
    std::_Exit(0);
}

// Forks from a second thread as soon as the library is loaded, while the
// main thread makes its first call (after the fork where only a waiting
// thread may be beside it); the child connects and runs a request.
// Exit statuses: 0 all went well; 2 set-up failed; 3 the child hung or
// failed; 4 the main thread's call failed.
[[noreturn]] void forkFromASecondThreadRightAfterLoading(const std::string& sPlain) {
    if (norvex::test::lib() == nullptr) std::_Exit(2);
    pid_t pid = -1;
    std::thread forker([&] {
        if (FORK_ONLY_WHILE_OTHERS_WAIT && !norvex::test::waitUntilOthersSleep(WAIT_BOUND)) return;
        pid = ::fork();
        if (pid == 0)
            std::quick_exit(norvex::test::connectRunAndClose(sPlain) ? 0 : 1);  // as runChild
    });
    if (FORK_ONLY_WHILE_OTHERS_WAIT) forker.join();
    const bool bMainOk = norvex::test::connectRunAndClose(sPlain);
    if (forker.joinable()) forker.join();
    if (pid == -1) std::_Exit(2);
    bool bHung = false;
    const bool bChildOk = childExitedCleanly(pid, bHung);
    tally(1, bHung);
    if (!bChildOk) std::_Exit(3);
    std::_Exit(bMainOk ? 0 : 4);
}

// ---- A host's fork handler calling in on a connection another thread is in ----

enum class Handler { Prepare, Parent };

// A rows handle's fetch and close through one family's functions: the
// error text, and for the fetch whether a row came back.
struct FamilyRowsCalls {
    const char* sFamily;
    std::string (*fetch)(unsigned long long uRows, bool& bRow);
    std::string (*close)(unsigned long long uRows);
};

constexpr FamilyRowsCalls FAMILIES[] = {
    {"go",
     [](unsigned long long uRows, bool& bRow) {
         char* pcError = nullptr;
         int nBytes = 0;
         void* pBlock = nullptr;
         LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &pBlock);
         bRow = pBlock != nullptr;
         LIBFN(goFreePointer)(0, pBlock);
         return take(pcError);
     },
     [](unsigned long long uRows) {
         char* pcError = nullptr;
         LIBFN(goCloseRows)(0, uRows, &pcError);
         return take(pcError);
     }},
    {"jsgo",
     [](unsigned long long uRows, bool& bRow) {
         char* pcError = nullptr;
         long long nBytes = 0;
         void* pBlock = nullptr;
         LIBFN(jsgoFetchRow)(0, uRows, &pcError, &nBytes, &pBlock, 1);
         bRow = pBlock != nullptr;
         LIBFN(jsgoFreePointer)(0, pBlock);
         return take(pcError);
     },
     [](unsigned long long uRows) {
         char* pcError = nullptr;
         LIBFN(jsgoCloseRows)(0, uRows, &pcError);
         return take(pcError);
     }},
    {"rgo",
     [](unsigned long long uRows, bool& bRow) {
         unsigned long long uLog = 0, uErr = 0;
         int nErr = 0;
         long long nRowCount = 0, nBytes = 0;
         void* pBlock = nullptr;
         const uint8_t abyDesired[8] = {0, 0, 0, 0, 0, 0, 0, 1};
         LIBFN(rgoFetchRows)
         (&uLog, &uRows, &nErr, &uErr, &nRowCount, const_cast<uint8_t*>(abyDesired), &nBytes,
          &pBlock);
         bRow = pBlock != nullptr && nRowCount == 1;
         LIBFN(goFreePointer)(0, pBlock);
         return norvex::test::takeRgoError(nErr, uErr);
     },
     [](unsigned long long uRows) {
         unsigned long long uLog = 0, uErr = 0;
         int nErr = 0;
         LIBFN(rgoCloseRows)(&uLog, &uRows, &nErr, &uErr);
         return norvex::test::takeRgoError(nErr, uErr);
     }},
};
constexpr size_t FAMILY_COUNT = std::size(FAMILIES);

// Registered before the library loads, so they run between the library's
// prepare and after-fork steps, with the gate closed. The other thread's
// call holds its connection's call lock (over TLS it comes back from its
// socket read to the closed gate; over plain TCP its reply stays held until
// after the fork): the handler's calls on that connection, and on the
// results the connection had open, fail at once and change nothing, while
// an idle connection and a new one work, and a close of a connection no
// thread is in closes it as anywhere.
struct BusyConnectionHandlers {
    static inline Handler where = Handler::Prepare;
    static inline bool bArmed = false;
    static inline bool bTls = true;
    static inline unsigned long long uBusy = 0;
    static inline unsigned long long uIdle = 0;
    // A connection the handler closes, with a result open on it.
    static inline unsigned long long uClosed = 0;
    static inline unsigned long long uClosedRows = 0;
    // A result of the busy connection per family, opened before its call.
    static inline unsigned long long auBusyRows[FAMILY_COUNT] = {};
    static inline std::string sTls;
    static inline ForkGate* pGate = nullptr;
    static inline int nOutcome = -1;  // -1 not run, 0 went well, else what failed

    static void run(Handler h) {
        if (!bArmed || h != where) return;
        bArmed = false;
        // Over TLS the reply's rest goes out now, as a server's would during
        // a fork (but where a thread that allocates may not run beside the
        // fork); the call then waits at the closed gate with its lock.
        if (bTls && !FORK_ONLY_WHILE_OTHERS_WAIT && !norvex::test::sanitizerAllocatorBlocksForks())
            pGate->open();
        nOutcome = callIn();
    }
    static bool busyError(const std::string& sError) {
        return sError == "connection " + std::to_string(uBusy) +
                             " is in use by another thread while the process forks";
    }
    static int callIn() {
        int nStatus = 1;
        LIBFN(goPingConnection)(0, uBusy, &nStatus);
        if (nStatus != 0) return 10;
        if (!busyError(norvex::test::createRows(uBusy, "SELECT 1").first)) return 11;
        if (!busyError(norvex::test::closeConnection(uBusy))) return 12;
        for (size_t i = 0; i < FAMILY_COUNT; ++i) {
            bool bRow = false;
            if (!busyError(FAMILIES[i].fetch(auBusyRows[i], bRow)) || bRow) return 20 + int(i);
            if (!busyError(FAMILIES[i].close(auBusyRows[i]))) return 30 + int(i);
        }
        nStatus = 0;
        LIBFN(goPingConnection)(0, uIdle, &nStatus);
        if (nStatus != 1) return 13;
        if (norvex::test::firstTextCell(norvex::test::createRows(uIdle, "SELECT 'x'").second) !=
            "x")
            return 14;
        if (!norvex::test::connectRunAndClose(sTls)) return 15;
        // Its handle and its result's go out of their tables with it: a
        // second close, and a call on the result, find them gone.
        if (!norvex::test::closeConnection(uClosed).empty()) return 16;
        if (norvex::test::closeConnection(uClosed) !=
            std::to_string(uClosed) + " is not a valid connection pool handle")
            return 17;
        bool bRow = false;
        if (FAMILIES[0].fetch(uClosedRows, bRow) !=
                std::to_string(uClosedRows) + " is not a valid rows handle" ||
            bRow)
            return 18;
        return 0;
    }
};

// Exit statuses: 0 all went well; 2 set-up failed; 3 the child failed; 4 the
// handler's calls went wrong; 5 the busy call or the connection after the
// fork failed; 6 a result the handler's calls were refused on was not left
// as it was (a row, then its close); 9 the watchdog.
[[noreturn]] void forkWhileAHandlerCallsOnABusyConnection(Handler where, bool bTls) {
    using H = BusyConnectionHandlers;
    ::pthread_atfork([] { H::run(Handler::Prepare); }, [] { H::run(Handler::Parent); }, nullptr);
    if (norvex::test::lib() == nullptr) std::_Exit(2);
    norvex::test::StartedPeer started;
    if (!startHoldingPeer(started)) std::_Exit(2);
    tp::TestPeer& peer = *started.peer;
    H::pGate = g_pGate;
    H::bTls = bTls;
    H::sTls =
        norvex::test::ConParamsJson::tls(peer.plainPort(), peer.tlsPort()).logmech("NONE").text();
    const std::string sBusy =
        bTls ? H::sTls
             : norvex::test::ConParamsJson::plain(peer.plainPort()).logmech("NONE").text();
    H::uBusy = norvex::test::connectWith(sBusy);
    H::uIdle = norvex::test::connectWith(H::sTls);
    H::uClosed = norvex::test::connectWith(
        norvex::test::ConParamsJson::plain(peer.plainPort()).logmech("NONE").text());
    if (H::uBusy == 0 || H::uIdle == 0 || H::uClosed == 0) std::_Exit(2);
    {
        std::string sError;
        std::tie(sError, H::uClosedRows) =
            norvex::test::createRows(H::uClosed, "SELECT 1 UNION ALL SELECT 2");
        if (!sError.empty()) std::_Exit(2);
    }
    for (unsigned long long& uRows : H::auBusyRows) {
        std::string sError;
        std::tie(sError, uRows) = norvex::test::createRows(H::uBusy, "SELECT 1 UNION ALL SELECT 2");
        if (!sError.empty()) std::_Exit(2);
    }
    std::string sBusyError = "not run";
    unsigned long long uBusyRows = 0;
    std::thread busy(
        [&] { std::tie(sBusyError, uBusyRows) = norvex::test::createRows(H::uBusy, HELD_SQL); });
    const Watchdog watchdog(std::chrono::seconds(3 * WAIT_BOUND),
                            "a fork whose handler calls on a busy connection");
    // Under AddressSanitizer too the fork waits until every other thread
    // sleeps: a peer thread inside malloc at the fork left the child waiting
    // on the sanitizer's allocator lock for ever in its first TLS connect.
    const bool bForkWhileOthersSleep =
        FORK_ONLY_WHILE_OTHERS_WAIT || norvex::test::sanitizerAllocatorBlocksForks();
    if (!H::pGate->waitForHeldCalls(1) ||
        (bForkWhileOthersSleep && !norvex::test::waitUntilOthersSleep(WAIT_BOUND)))
        std::_Exit(2);
    H::where = where;
    H::bArmed = true;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The parent's busy connection is not the child's.
        const bool bRefused = !norvex::test::closeConnection(H::uBusy).empty();
        std::quick_exit(bRefused && norvex::test::connectRunAndClose(H::sTls) ? 0 : 1);
    }
    H::pGate->open();
    busy.join();
    if (pid < 0) std::_Exit(2);
    bool bHung = false;
    if (!childExitedCleanly(pid, bHung)) std::_Exit(3);
    if (H::nOutcome != 0) std::_Exit(4);
    if (!sBusyError.empty() || norvex::test::firstTextCell(uBusyRows).empty()) std::_Exit(5);
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uBusyRows, &pcError);
    if (!take(pcError).empty()) std::_Exit(5);
    // The refused fetches took no row and the refused closes kept their
    // handles: each result still gives its first row, and closes.
    for (size_t i = 0; i < FAMILY_COUNT; ++i) {
        bool bRow = false;
        if (!FAMILIES[i].fetch(H::auBusyRows[i], bRow).empty() || !bRow) std::_Exit(6);
        if (!FAMILIES[i].close(H::auBusyRows[i]).empty()) std::_Exit(6);
    }
    if (!norvex::test::closeConnection(H::uBusy).empty()) std::_Exit(5);
    if (!norvex::test::closeConnection(H::uIdle).empty()) std::_Exit(5);
    std::_Exit(0);
}

// A host's fork handler that cancels the request another thread is
// inside: goCancelRequest from the prepare handler, jsgoCancelRequest from
// the parent's.
struct CancelInHandler {
    static inline Handler where = Handler::Prepare;
    static inline bool bArmed = false;
    static inline unsigned long long uBusy = 0;
    static inline std::string sError = "not run";

    static void run(Handler h) {
        if (!bArmed || h != where) return;
        bArmed = false;
        char* pcError = nullptr;
        if (h == Handler::Prepare) {
            LIBFN(goCancelRequest)(0, uBusy, &pcError);
        } else {
            LIBFN(jsgoCancelRequest)(0, uBusy, &pcError);
        }
        sError = take(pcError);
    }
};

// Exit statuses: 0 all went well; 2 set-up failed; 3 the child failed; 4 the
// handler's cancel failed; 5 the busy request was not ended by the cancel;
// 6 the connection did not go on after it; 9 the watchdog.
[[noreturn]] void forkWhileAHandlerCancelsABusyRequest(Handler where) {
    using H = CancelInHandler;
    ::pthread_atfork([] { H::run(Handler::Prepare); }, [] { H::run(Handler::Parent); }, nullptr);
    if (norvex::test::lib() == nullptr) std::_Exit(2);
    norvex::Result<norvex::test::StartedPeer> started = norvex::test::startTestPeer();
    if (!started.ok()) std::_Exit(2);
    started->peer->setHandler(
        tp::PEER_KIND_START,
        [inner = started->sql->startHandler()](tp::PeerConnection& pc, const tp::PeerMessage& m) {
            tp::Reply r = inner(pc, m);
            const auto* p = m.findParcel(FLAVOR_INDICREQ);
            if (p && std::string(p->abyData.begin(), p->abyData.end()) == SLOW_SQL)
                r.durDelay = WAIT_BOUND;
            return r;
        });
    const std::string sPlain =
        norvex::test::ConParamsJson::plain(started->peer->plainPort()).logmech("NONE").text();
    H::uBusy = norvex::test::connectWith(sPlain);
    if (H::uBusy == 0) std::_Exit(2);
    const Watchdog watchdog(std::chrono::seconds(3 * WAIT_BOUND),
                            "a fork whose handler cancels a busy request");
    std::string sBusyError = "not run";
    std::atomic<pid_t> busyTid{0};
    std::thread busy([&] {
        busyTid = norvex::test::threadId();
        sBusyError = norvex::test::createRows(H::uBusy, SLOW_SQL).first;
    });
    // The request sent, its thread waits for the reply.
    const auto tEnd = std::chrono::steady_clock::now() + WAIT_BOUND;
    while (busyTid == 0 || !norvex::test::blockedIn(busyTid, {SYS_poll, SYS_ppoll})) {
        if (std::chrono::steady_clock::now() > tEnd) std::_Exit(2);
        std::this_thread::sleep_for(1ms);
    }
    if ((FORK_ONLY_WHILE_OTHERS_WAIT || norvex::test::sanitizerAllocatorBlocksForks()) &&
        !norvex::test::waitUntilOthersSleep(WAIT_BOUND))
        std::_Exit(2);
    H::where = where;
    H::bArmed = true;
    const pid_t pid = ::fork();
    if (pid == 0) std::quick_exit(norvex::test::connectRunAndClose(sPlain) ? 0 : 1);
    busy.join();
    if (pid < 0) std::_Exit(2);
    bool bHung = false;
    if (!childExitedCleanly(pid, bHung)) std::_Exit(3);
    if (!H::sError.empty()) std::_Exit(4);
    if (sBusyError.find("[Error 530] The context associated with this SQL request has been "
                        "canceled by another thread.") == std::string::npos)
        std::_Exit(5);
    if (norvex::test::firstTextCell(norvex::test::createRows(H::uBusy, "SELECT 'y'").second) != "y")
        std::_Exit(6);
    std::_Exit(norvex::test::closeConnection(H::uBusy).empty() ? 0 : 6);
}

}  // namespace fork_in_calls

using fork_in_calls::envOr;
using fork_in_calls::forkFromASecondThreadRightAfterLoading;
using fork_in_calls::forkWhileAHandlerCallsOnABusyConnection;
using fork_in_calls::forkWhileCallsRun;
// Every scenario forks while other threads may allocate (the in-process
// peer's among them, even when every call is held).
using norvex::test::sanitizerAllocatorBlocksForks;

// Four threads inside calls, two on plain connections and two on TLS ones,
// each held by the peer when the fork comes.
TEST(ExportedForkInCalls, ChildrenForkedWhileCallsAreHeldRunRequestsAndExit) {
    if (sanitizerAllocatorBlocksForks()) GTEST_SKIP() << "the sanitizer's allocator blocks forks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkWhileCallsRun({2, 2, true}), ::testing::ExitedWithCode(0), "");
}

// Each fork comes as one plain call is held while three others connect,
// start requests and close (through the handle tables); the parent makes no
// TLS connect, so each child's is the process's first (the platform's
// trusted roots are loaded then).
TEST(ExportedForkInCalls, ChildrenForkedAmidCallsMakeTheFirstTlsConnect) {
    if (sanitizerAllocatorBlocksForks()) GTEST_SKIP() << "the sanitizer's allocator blocks forks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkWhileCallsRun({4, 0, false}), ::testing::ExitedWithCode(0), "");
}

// Each fork comes as one TLS call is held while three others are anywhere in
// theirs: making TLS connects (OpenSSL's method stores, the platform's
// trusted roots, its random generator), checking the server's certificate,
// exchanging records, closing. None of OpenSSL's process-wide locks may be
// held at the fork, or the child's TLS connect would wait on it for ever
// (about one fork in six hundred before): more children than the others.
TEST(ExportedForkInCalls, ChildrenForkedAmidTlsConnectsConnectOverTls) {
    if (sanitizerAllocatorBlocksForks()) GTEST_SKIP() << "the sanitizer's allocator blocks forks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkWhileCallsRun({0, 4, false, 20}), ::testing::ExitedWithCode(0), "");
}

// The library is loaded first inside each death test's process.
TEST(ExportedForkInCalls, AForkFromASecondThreadRightAfterLoadingLeavesAWorkingChild) {
    if (sanitizerAllocatorBlocksForks()) GTEST_SKIP() << "the sanitizer's allocator blocks forks";
    norvex::Result<norvex::test::StartedPeer> started = norvex::test::startTestPeer();
    ASSERT_TRUE(started.ok()) << started.error().text();
    const std::string sPlain =
        norvex::test::ConParamsJson::plain(started->peer->plainPort()).logmech("NONE").text();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each death test is a new process, which loads the library anew.
    for (int i = 0; i < envOr("NORVEX_FORK_LOADS", 3); ++i)
        EXPECT_EXIT(forkFromASecondThreadRightAfterLoading(sPlain), ::testing::ExitedWithCode(0),
                    "");
}

// A pool that pings, fetches from or closes its connections and results
// from its own fork handlers (registered before the library loaded) while
// another thread is inside a call on one of them: those calls fail at once
// instead of hanging the fork, and leave the connection and its results as
// they were, over plain TCP and TLS.
TEST(ExportedForkInCalls, AHostHandlersCallOnAConnectionInUseFailsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool bTls : {false, true}) {
        for (const auto where : {fork_in_calls::Handler::Prepare, fork_in_calls::Handler::Parent}) {
            SCOPED_TRACE(std::string(bTls ? "TLS, " : "plain, ") +
                         (where == fork_in_calls::Handler::Prepare ? "prepare" : "parent"));
            EXPECT_EXIT(forkWhileAHandlerCallsOnABusyConnection(where, bTls),
                        ::testing::ExitedWithCode(0), "");
        }
    }
}

// A cancel is made to reach a busy connection: from a host's fork handler,
// as from any thread, it ends the request under way (which answers the
// cancel once the fork is over), and the connection goes on.
TEST(ExportedForkInCalls, AHostHandlersCancelEndsTheBusyRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto where : {fork_in_calls::Handler::Prepare, fork_in_calls::Handler::Parent}) {
        SCOPED_TRACE(where == fork_in_calls::Handler::Prepare ? "prepare" : "parent");
        EXPECT_EXIT(fork_in_calls::forkWhileAHandlerCancelsABusyRequest(where),
                    ::testing::ExitedWithCode(0), "");
    }
}
