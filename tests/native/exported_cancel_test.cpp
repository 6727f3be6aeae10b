// Cancels through the exported functions, made from another thread as a
// wrapper makes them: a request that the server is still running, and a
// result that another thread is fetching. A cancel always reads as a cancel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PeerFlavors.h"
#include "PeerProtocol.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "exported_support.h"
#include "norvexsql.h"
#include "support/Eventually.h"
#include "support/PeerHold.h"

using namespace std::chrono_literals;

namespace {

using norvex::test::take;

constexpr auto WAIT_BOUND = 20s;
constexpr uint8_t KIND_ABORT = 7;
constexpr uint16_t FLAVOR_INDICREQ = 69;
constexpr const char* CANCELED_530 =
    "[Error 530] The context associated with this SQL request has been canceled by another "
    "thread.";

// Long enough that the Abort's grace passes many times over before it ends alone.
constexpr const char* LONG_SQL =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
    "SELECT COUNT(*) FROM c";

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

class ExportedCancel : public norvex::test::ExportedPeerTest {
  protected:
    unsigned long long connect(const std::string& sMaxBody = "") {
        auto p = params();
        if (!sMaxBody.empty()) p.set("max_message_body", sMaxBody);
        return norvex::test::connectWith(p.text());
    }

    // The rows handle of the request, or 0 with the error in sError.
    static unsigned long long open(unsigned long long uConn, const std::string& sText,
                                   std::string& sError) {
        auto [sFailure, uRows] = norvex::test::createRows(uConn, sText);
        sError = std::move(sFailure);
        return sError.empty() ? uRows : 0;
    }

    // Waits until the server has the request of sText (false after the bound).
    bool serverRuns(const std::string& sText) {
        return m_peer.peer->waitFor(
            [&](const std::vector<norvex::testpeer::PeerMessage>& v) {
                for (const auto& m : v) {
                    const auto* p = m.findParcel(FLAVOR_INDICREQ);
                    if (p && contains(std::string(p->abyData.begin(), p->abyData.end()), sText))
                        return true;
                }
                return false;
            },
            WAIT_BOUND);
    }

    static void closeRows(unsigned long long uRows) {
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    }
};

// What one fetch call returned: the INTEGER values of its rows, its error
// text, and whether it reported the end of the rows.
struct fetched {
    std::vector<int32_t> anValues;
    std::string sError;
    bool bEnd = false;
};

// The values of a block of one-INTEGER rows ('I', 4 bytes, 'Z' each).
std::vector<int32_t> blockValues(const uint8_t* p, size_t n, bool bLittleEndian) {
    std::vector<int32_t> an;
    for (size_t u = 0; u + 6 <= n && p[u] == 'I'; u += 6) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = bLittleEndian ? p[u + 4 - i] : p[u + 1 + i];
            v = (v << 8) | b;
        }
        an.push_back(int32_t(v));
    }
    return an;
}

fetched fetchGo(unsigned long long uRows) {
    fetched f;
    char* pcError = nullptr;
    void* pBlock = nullptr;
    int nBytes = 0;
    LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &pBlock);
    f.sError = take(pcError);
    if (!f.sError.empty()) return f;
    f.bEnd = pBlock == nullptr;
    if (pBlock) {
        f.anValues = blockValues(static_cast<uint8_t*>(pBlock), size_t(nBytes), false);
        LIBFN(goFreePointer)(0, pBlock);
    }
    return f;
}

fetched fetchJsgo(unsigned long long uRows) {
    fetched f;
    char* pcError = nullptr;
    void* pBlock = nullptr;
    long long nBytes = 0;
    LIBFN(jsgoFetchRow)(0, uRows, &pcError, &nBytes, &pBlock, 100);
    f.sError = take(pcError);
    if (!f.sError.empty()) return f;
    if (pBlock) {
        f.anValues = blockValues(static_cast<uint8_t*>(pBlock), size_t(nBytes), false);
        LIBFN(goFreePointer)(0, pBlock);
    }
    f.bEnd = f.anValues.empty();
    return f;
}

fetched fetchRgo(unsigned long long uRows) {
    fetched f;
    unsigned long long uLog = 0, uHandle = uRows, uErr = 0;
    int nErr = 0;
    long long nRowCount = 0, nBytes = 0;
    void* pBlock = nullptr;
    const uint8_t abyDesired[8] = {0, 0, 0, 0, 0, 0, 0, 100};
    LIBFN(rgoFetchRows)
    (&uLog, &uHandle, &nErr, &uErr, &nRowCount, const_cast<uint8_t*>(abyDesired), &nBytes, &pBlock);
    if (nErr > 0) {
        std::string s(size_t(nErr), '\0');
        char* pc = s.data();
        int n = nErr;
        LIBFN(rgoFreeCharPointer)(&uLog, &n, &uErr, reinterpret_cast<void**>(&pc));
        f.sError = s.c_str();
        return f;
    }
    if (pBlock) {
        f.anValues = blockValues(static_cast<uint8_t*>(pBlock), size_t(nBytes), true);
        EXPECT_EQ(size_t(nRowCount), f.anValues.size());
        LIBFN(goFreePointer)(0, pBlock);
    }
    f.bEnd = f.anValues.empty();
    return f;
}

// The ids of this process's threads now.
std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(pid_t(std::stol(e.path().filename().string())));
    return ids;
}

// Whether the thread is blocked in poll (the socket's wait for data).
bool waitsInPoll(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nSyscall = -1;
    f >> nSyscall;
    return nSyscall == SYS_poll || nSyscall == SYS_ppoll;
}

}  // namespace

// The server holds a request: the wait for its response runs on the caller's
// thread alone (no thread of the library's beside it), and a cancel from
// another thread still ends it, with the Abort sent after the wait.
TEST_F(ExportedCancel, ARequestTheServerHoldsWaitsOnTheCallersThreadAlone) {
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    const std::string sLong = LONG_SQL;
    // Threads that end meanwhile (a connection attempt's, the peer's) do not
    // count: only threads that began during the request do.
    const std::set<pid_t> before = threadIds();
    std::string sError;
    std::atomic<pid_t> tidRequest{0};
    std::thread t([&] {
        tidRequest = pid_t(::syscall(SYS_gettid));
        (void)open(uConn, sLong, sError);
    });
    const bool bRunning = serverRuns(sLong);
    // Counted once the request waits for its response, when a thread that
    // watched the wait would have begun.
    EXPECT_TRUE(norvex::test::eventually([&] { return waitsInPoll(tidRequest); }));
    std::vector<pid_t> aBegan;
    for (pid_t tid : threadIds())
        if (!before.count(tid) && tid != tidRequest) aBegan.push_back(tid);
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    t.join();
    ASSERT_TRUE(bRunning);
    // The request's own thread, nothing more.
    EXPECT_EQ(aBegan, std::vector<pid_t>{});
    EXPECT_TRUE(contains(firstLine(sError), CANCELED_530)) << sError.substr(0, 1200);
    EXPECT_EQ(m_peer.sql->stats().nAborted, 1u);
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    take(pcError);
}

// The server runs a long statement; goCancelRequest from another thread
// sends the Abort, which the server answers with a Failure for the request,
// as a server does. The request fails with the cancel, caused by that Failure.
TEST_F(ExportedCancel, CancelOfARunningRequestIsTheCancelCausedByTheServersFailure) {
    m_peer.peer->setHandler(KIND_ABORT, [](norvex::testpeer::PeerConnection& c,
                                           const norvex::testpeer::PeerMessage& m) {
        return norvex::testpeer::Reply::send(
            c.response(m, {norvex::testpeer::peerFailureParcel(
                              9, 1, 3110, "The transaction was aborted by the user.")}));
    });
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    const std::string sLong = LONG_SQL;
    std::string sError;
    std::thread t([&] { (void)open(uConn, sLong, sError); });
    const bool bRunning = serverRuns(sLong);
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    t.join();
    ASSERT_TRUE(bRunning);
    EXPECT_TRUE(contains(firstLine(sError), CANCELED_530)) << sError.substr(0, 1200);
    const size_t uCause = sError.find("Caused by ");
    ASSERT_NE(uCause, std::string::npos) << sError.substr(0, 1200);
    EXPECT_TRUE(contains(firstLine(sError.substr(uCause)),
                         "[Error 3110] The transaction was aborted by the user."))
        << sError.substr(0, 1200);
    EXPECT_EQ(m_peer.sql->stats().nAborted, 1u);
    // The connection goes on under a new context.
    std::string sNext;
    const unsigned long long uRows = open(uConn, "SELECT 1", sNext);
    EXPECT_NE(uRows, 0u) << sNext;
    if (uRows) closeRows(uRows);
    LIBFN(goCloseConnection)(0, uConn, &pcError);
}

// One thread fetches a result of 5,000 rows while another cancels: the
// fetching thread sees either every row or the cancel's error after the rows
// it got, never an end of rows that comes early. In half of the runs the
// fetching thread waits for the cancel after k rows, so that its next fetch
// is the first after the cancel; in the others both run freely. The small
// response limit puts Continue requests into the fetch.
TEST_F(ExportedCancel, AFetchCutShortByACancelEndsWithTheCancel) {
    constexpr int32_t ROWS = 5000;
    ASSERT_TRUE(m_peer.sql->exec("CREATE TABLE big (x INTEGER)").ok());
    ASSERT_TRUE(m_peer.sql
                    ->exec("INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + "
                           "1 FROM c WHERE x < 5000) SELECT x FROM c")
                    .ok());
    const unsigned long long uConn = connect("8000");
    ASSERT_NE(uConn, 0u);
    struct Family {
        const char* sName;
        std::function<fetched(unsigned long long)> fetch;
    };
    const Family aFamilies[] = {
        {"goFetchRow", fetchGo}, {"jsgoFetchRow", fetchJsgo}, {"rgoFetchRows", fetchRgo}};
    constexpr int RUNS = 16;
    int nCutShort = 0;
    for (const Family& fam : aFamilies) {
        for (int i = 0; i < RUNS; ++i) {
            const bool bWaitForCancel = i % 2 == 0;
            const size_t k = 1 + size_t(i) * 397 % 4000;
            SCOPED_TRACE(std::string(fam.sName) + " run " + std::to_string(i) + " k " +
                         std::to_string(k) + (bWaitForCancel ? " waiting" : " free"));
            std::string sError;
            const unsigned long long uRows = open(uConn, "SELECT x FROM big ORDER BY x", sError);
            ASSERT_NE(uRows, 0u) << sError;

            std::mutex mutex;
            std::condition_variable cv;
            size_t nFetched = 0;
            bool bDone = false, bCancelled = false;
            std::vector<int32_t> anGot;
            std::string sFetchError;
            bool bAfterErrorEnds = true;
            std::thread fetcher([&] {
                for (int nCalls = 0; nCalls < 2 * ROWS; ++nCalls) {
                    fetched f = fam.fetch(uRows);
                    anGot.insert(anGot.end(), f.anValues.begin(), f.anValues.end());
                    std::unique_lock<std::mutex> lock(mutex);
                    nFetched = anGot.size();
                    cv.notify_all();
                    if (!f.sError.empty()) {
                        sFetchError = f.sError;
                        break;
                    }
                    if (f.bEnd) break;
                    if (bWaitForCancel && nFetched >= k)
                        cv.wait_for(lock, WAIT_BOUND, [&] { return bCancelled; });
                }
                if (!sFetchError.empty()) {
                    // Later calls find the result closed: the end of the rows.
                    const fetched after = fam.fetch(uRows);
                    bAfterErrorEnds = after.sError.empty() && after.bEnd;
                }
                std::lock_guard<std::mutex> lock(mutex);
                bDone = true;
                cv.notify_all();
            });
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait_for(lock, WAIT_BOUND, [&] { return bDone || nFetched >= k; });
            }
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
            {
                std::lock_guard<std::mutex> lock(mutex);
                bCancelled = true;
                cv.notify_all();
            }
            fetcher.join();

            // The rows that came are the first ones, in order.
            bool bInOrder = true;
            for (size_t u = 0; u < anGot.size(); ++u)
                bInOrder = bInOrder && anGot[u] == int32_t(u + 1);
            EXPECT_TRUE(bInOrder);
            if (sFetchError.empty()) {
                EXPECT_EQ(anGot.size(), size_t(ROWS)) << "the rows ended early without an error";
            } else {
                ++nCutShort;
                EXPECT_TRUE(contains(firstLine(sFetchError), CANCELED_530))
                    << sFetchError.substr(0, 1200);
                EXPECT_TRUE(bAfterErrorEnds);
            }
            if (bWaitForCancel) {
                EXPECT_FALSE(sFetchError.empty()) << "the first fetch after the cancel";
                EXPECT_LT(anGot.size(), size_t(ROWS));
            }
            closeRows(uRows);
        }
    }
    EXPECT_GE(nCutShort, RUNS / 2 * 3);
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
}

namespace {

namespace tp = norvex::testpeer;

// A call far above the Abort's grace (2 s) and the time-outs the tests set,
// far below the 30 s a close waits on a server that never answers.
constexpr auto CALL_BOUND = 15s;

// Continue requests that carried the rows' Cancel.
size_t cancelsSent(const tp::TestPeer& peer) {
    size_t n = 0;
    for (const auto& m : peer.messagesOfKind(tp::PEER_KIND_CONTINUE))
        n += m.findParcel(tp::F_CANCEL) != nullptr;
    return n;
}

// The outcome of a call made on another thread, or a failure when it does
// not end within CALL_BOUND (the peer is stopped then, which ends it).
std::string finishWithin(std::future<std::string>& call, tp::TestPeer& peer) {
    if (call.wait_for(CALL_BOUND) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not end within the bound";
        peer.stop();
    }
    return call.get();
}

}  // namespace

// A fetch waits on the server for the next rows; a cancel or the request's
// time-out sends the Abort, which the server answers with a Failure: the
// request is over on the server, its spool with it. The fetch ends with the
// interrupt caused by that Failure and closes the rows without a Cancel (a
// server that has dropped the request never answers one), and the
// connection goes on.
TEST_F(ExportedCancel, AFetchWhoseAbortFailsEndsWithoutACancel) {
    ASSERT_TRUE(m_peer.sql->exec("CREATE TABLE big (x INTEGER)").ok());
    ASSERT_TRUE(m_peer.sql
                    ->exec("INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + "
                           "1 FROM c WHERE x < 5000) SELECT x FROM c")
                    .ok());
    m_peer.peer->setHandler(tp::PEER_KIND_CONTINUE,
                            [](tp::PeerConnection&, const tp::PeerMessage& m) {
                                if (m.findParcel(tp::F_CANCEL)) return tp::Reply::none();
                                tp::Reply r;  // dropped when the Abort arrives
                                r.durDelay = std::chrono::hours(1);
                                return r;
                            });
    m_peer.peer->setHandler(KIND_ABORT, [](tp::PeerConnection& c, const tp::PeerMessage& m) {
        return tp::Reply::send(c.response(
            m, {tp::peerFailureParcel(9, 1, 3110, "The transaction was aborted by the user.")}));
    });
    struct Case {
        const char* sName;
        bool bCancel;
        const char* sError;
    };
    for (const Case& k :
         {Case{"cancel", true, "[Error 530]"}, Case{"request time-out", false, "[Error 531]"}}) {
        SCOPED_TRACE(k.sName);
        auto p = params();
        p.set("max_message_body", "8000");
        if (!k.bCancel) p.set("request_timeout", "2");
        const unsigned long long uConn = norvex::test::connectWith(p.text());
        ASSERT_NE(uConn, 0u);
        std::string sError;
        const unsigned long long uRows = open(uConn, "SELECT x FROM big ORDER BY x", sError);
        ASSERT_NE(uRows, 0u) << sError;
        const size_t nContinues = m_peer.peer->messagesOfKind(tp::PEER_KIND_CONTINUE).size();
        auto fetching = std::async(std::launch::async, [&] {
            for (int i = 0; i < 10000; ++i) {
                const fetched f = fetchGo(uRows);
                if (!f.sError.empty()) return f.sError;
                if (f.bEnd) break;
            }
            return std::string("the rows ended without the interrupt");
        });
        if (k.bCancel) {
            EXPECT_TRUE(norvex::test::eventually([&] {
                return m_peer.peer->messagesOfKind(tp::PEER_KIND_CONTINUE).size() > nContinues;
            }));
            char* pcError = nullptr;
            LIBFN(goCancelRequest)(0, uConn, &pcError);
            EXPECT_EQ(pcError, nullptr) << take(pcError);
        }
        const std::string sFetchError = finishWithin(fetching, *m_peer.peer);
        EXPECT_TRUE(contains(firstLine(sFetchError), k.sError)) << sFetchError.substr(0, 1200);
        EXPECT_TRUE(contains(sFetchError, "[Error 3110]")) << sFetchError.substr(0, 1200);
        EXPECT_EQ(cancelsSent(*m_peer.peer), 0u);
        closeRows(uRows);
        std::string sNext;
        const unsigned long long uNext = open(uConn, "SELECT 1", sNext);
        EXPECT_NE(uNext, 0u) << sNext;
        if (uNext) closeRows(uNext);
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    }
}

// Rows whose spool the server still holds when their request is cancelled
// between calls: the next fetch, or the close, sends the Cancel. A server
// that never answers it is given up at the Abort's grace, as the Abort
// itself would be, not at the 30 s a close without a request waits.
TEST_F(ExportedCancel, TheCancelOfRowsAfterACancelWaitsOnlyTheAbortsGrace) {
    ASSERT_NO_FATAL_FAILURE(norvex::test::serveBigTableWithSilentCancel(m_peer));
    struct Case {
        const char* sName;
        std::function<std::string(unsigned long long)> call;
    };
    const Case aCases[] = {
        {"goFetchRow", [](unsigned long long uRows) { return fetchGo(uRows).sError; }},
        {"goCloseRows", [](unsigned long long uRows) {
             char* pcError = nullptr;
             LIBFN(goCloseRows)(0, uRows, &pcError);
             return take(pcError);
         }}};
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.sName);
        const unsigned long long uConn = connect("8000");
        ASSERT_NE(uConn, 0u);
        std::string sError;
        const unsigned long long uRows = open(uConn, "SELECT x FROM big ORDER BY x", sError);
        ASSERT_NE(uRows, 0u) << sError;
        const size_t nCancels = cancelsSent(*m_peer.peer);
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        auto calling = std::async(std::launch::async, [&] { return k.call(uRows); });
        EXPECT_NE(finishWithin(calling, *m_peer.peer), "");
        EXPECT_EQ(cancelsSent(*m_peer.peer), nCancels + 1);
        if (std::string(k.sName) == "goFetchRow") {
            LIBFN(goCloseRows)(0, uRows, &pcError);
            (void)take(pcError);
        }
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        (void)take(pcError);
    }
}

namespace {

// A request whose reply stops halfway through its body (its header, and on
// the TLS port its frame header, went out whole) until the test lets the
// peer write the rest.
constexpr const char* HELD_SQL = "SELECT 'a reply held halfway through its body' AS t";

struct MidBodyCase {
    const char* sName;
    bool bTLS;
    bool bCancel;         // else the request's time-out (1 s) passes mid-body
    bool bOutlastsGrace;  // the rest comes only after the request has ended
};

void PrintTo(const MidBodyCase& k, std::ostream* os) { *os << k.sName; }

void closeRowsOf(unsigned long long uRows) {
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
}

class ExportedCancelMidBody : public ::testing::TestWithParam<MidBodyCase> {
  protected:
    void SetUp() override {
        ASSERT_NE(norvex::test::lib(), nullptr) << ::dlerror();
        norvex::test::PeerMode mode;
        mode.bTlsPort = GetParam().bTLS;
        norvex::Result<norvex::test::StartedPeer> started = norvex::test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started).value();
        m_peer.peer->setHandler(
            tp::PEER_KIND_START, [this, inner = m_peer.sql->startHandler()](
                                     tp::PeerConnection& pc, const tp::PeerMessage& m) {
                tp::Reply r = inner(pc, m);
                const auto* p = m.findParcel(FLAVOR_INDICREQ);
                if (!p || std::string(p->abyData.begin(), p->abyData.end()) != HELD_SQL ||
                    r.aabyMessages.size() != 1)
                    return r;
                const size_t nMessage = r.aabyMessages[0].size();
                const size_t nFrame = !pc.bTLS ? 0 : nMessage <= 125 ? 2 : 4;
                r.uHoldAfterBytes = nFrame + 52 + (nMessage - 52) / 2;
                r.hold = m_hold.hook();
                return r;
            });
    }
    void TearDown() override { m_hold.release(); }

    norvex::test::ConParamsJson params() const {
        norvex::test::ConParamsJson p =
            GetParam().bTLS
                ? norvex::test::ConParamsJson::tls(m_peer.peer->plainPort(), m_peer.peer->tlsPort())
                : norvex::test::ConParamsJson::plain(m_peer.peer->plainPort());
        p.logmech("NONE");
        if (!GetParam().bCancel) p.set("request_timeout", "1");
        return p;
    }

    // Declared before the peer: a connection thread held in it ends first.
    norvex::test::PeerHold m_hold{WAIT_BOUND};
    norvex::test::StartedPeer m_peer;
};

}  // namespace

// A cancel or the request's time-out that comes while a reply's body is
// arriving does not cut it: the server has answered. A body whole within the
// Abort's grace is the request's answer, and the connection goes on; one that
// is not is given up as the interrupt (530 or 531), caused by the lost
// connection. Never a bare lost connection (503).
TEST_P(ExportedCancelMidBody, ABodyArrivingWhenTheRequestEndsIsReadWithinTheGrace) {
    const MidBodyCase& k = GetParam();
    const unsigned long long uConn = norvex::test::connectWith(params().text());
    ASSERT_NE(uConn, 0u);
    auto request =
        std::async(std::launch::async, [&] { return norvex::test::createRows(uConn, HELD_SQL); });
    ASSERT_TRUE(m_hold.reached());
    const auto tReached = std::chrono::steady_clock::now();
    // The body is not whole yet: the request still waits for it.
    ASSERT_GT(m_hold.bytesLeft(), 0u);
    ASSERT_NE(request.wait_for(0s), std::future_status::ready);
    if (k.bCancel) {
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
    } else if (!k.bOutlastsGrace) {
        // The request's deadline, a second after it began, is behind the
        // clock a second after its reply began.
        std::this_thread::sleep_until(tReached + 1s);
    }
    if (k.bOutlastsGrace) {
        ASSERT_EQ(request.wait_for(WAIT_BOUND), std::future_status::ready);
    } else {
        EXPECT_NE(request.wait_for(0s), std::future_status::ready);
    }
    m_hold.release();
    ASSERT_EQ(request.wait_for(WAIT_BOUND), std::future_status::ready);
    const auto [sError, uRows] = request.get();
    const std::string sInterrupt = k.bCancel ? "[Error 530]" : "[Error 531]";
    // A lost connection is at most the interrupt's cause.
    EXPECT_FALSE(contains(firstLine(sError), "[Error 503]")) << sError.substr(0, 1200);
    const bool bLost = contains(sError, "Lost connection to the Norvex Database");
    if (k.bOutlastsGrace) {
        EXPECT_TRUE(contains(firstLine(sError), sInterrupt)) << sError.substr(0, 1200);
        EXPECT_TRUE(bLost) << sError.substr(0, 1200);
    } else {
        // The server answered: its answer is the request's.
        EXPECT_EQ(sError, "");
        EXPECT_NE(uRows, 0u);
    }
    if (uRows && sError.empty()) closeRowsOf(uRows);
    // A reply read whole leaves the connection in step; one given up closes it.
    const auto [sNext, uNext] = norvex::test::createRows(uConn, "SELECT 1");
    if (bLost) {
        EXPECT_TRUE(contains(firstLine(sNext), "Connection is closed")) << sNext.substr(0, 600);
    } else {
        EXPECT_EQ(sNext, "");
    }
    if (uNext && sNext.empty()) closeRowsOf(uNext);
    (void)norvex::test::closeConnection(uConn);
}

INSTANTIATE_TEST_SUITE_P(
    Held, ExportedCancelMidBody,
    ::testing::Values(MidBodyCase{"CancelBodyCompletes", false, true, false},
                      MidBodyCase{"CancelBodyOutlastsTheGrace", false, true, true},
                      MidBodyCase{"TimeoutBodyCompletes", false, false, false},
                      MidBodyCase{"TimeoutBodyOutlastsTheGrace", false, false, true},
                      MidBodyCase{"TlsCancelBodyCompletes", true, true, false},
                      MidBodyCase{"TlsCancelBodyOutlastsTheGrace", true, true, true}),
    [](const ::testing::TestParamInfo<MidBodyCase>& info) { return info.param.sName; });
