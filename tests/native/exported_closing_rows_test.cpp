// A result whose close has begun while another thread is inside its
// connection: every other call on it fails at once with an error, never
// reads as an end of rows, and the close itself succeeds, even when the
// connection's close sweeps the result meanwhile.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exported_support.h"
#include "support/PeerHold.h"
#include "support/ThreadSyscall.h"

using namespace std::chrono_literals;

// Named: the tests of this folder are built as one unit.
namespace closing_rows {

namespace tp = norvex::testpeer;
using norvex::test::take;

constexpr auto WAIT_BOUND = 20s;
constexpr uint16_t FLAVOR_INDICREQ = 69;
constexpr const char* HELD_SQL = "SELECT 'a reply held until the test lets it go' AS t";

// One call on a rows handle as a wrapper makes it: its error text ("" for
// none); bAnswered tells that it handed back something (a row, metadata, a
// next result) as if the result were open.
struct RowsCall {
    const char* sName;
    std::string (*call)(unsigned long long uRows, bool& bAnswered);
};

const RowsCall ROWS_CALLS[] = {
    {"goFetchRow",
     [](unsigned long long uRows, bool& bAnswered) {
         char* pcError = nullptr;
         int nBytes = 0;
         void* pBlock = nullptr;
         LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &pBlock);
         bAnswered = pBlock != nullptr;
         LIBFN(goFreePointer)(0, pBlock);
         return take(pcError);
     }},
    {"jsgoFetchRow",
     [](unsigned long long uRows, bool& bAnswered) {
         char* pcError = nullptr;
         long long nBytes = 0;
         void* pBlock = nullptr;
         LIBFN(jsgoFetchRow)(0, uRows, &pcError, &nBytes, &pBlock, 10);
         bAnswered = pBlock != nullptr;
         LIBFN(goFreePointer)(0, pBlock);
         return take(pcError);
     }},
    {"rgoFetchRows",
     [](unsigned long long uRows, bool& bAnswered) {
         unsigned long long uLog = 0, uErr = 0;
         int nErr = 0;
         long long nRowCount = 0, nBytes = 0;
         void* pBlock = nullptr;
         const uint8_t abyDesired[8] = {0, 0, 0, 0, 0, 0, 0, 10};
         LIBFN(rgoFetchRows)
         (&uLog, &uRows, &nErr, &uErr, &nRowCount, const_cast<uint8_t*>(abyDesired), &nBytes,
          &pBlock);
         bAnswered = pBlock != nullptr;
         LIBFN(goFreePointer)(0, pBlock);
         return norvex::test::takeRgoError(nErr, uErr);
     }},
    {"goResultMetaData",
     [](unsigned long long uRows, bool& bAnswered) {
         char* pcError = nullptr;
         char* pcName = nullptr;
         unsigned long long uCount = 0;
         unsigned short uType = 0;
         int nBytes = 0;
         void* pBlock = nullptr;
         LIBFN(goResultMetaData)(0, uRows, &pcError, &uCount, &uType, &pcName, &nBytes, &pBlock);
         bAnswered = pBlock != nullptr;
         LIBFN(goFreePointer)(0, pBlock);
         take(pcName);
         return take(pcError);
     }},
    {"goResultPOSIXlt",
     [](unsigned long long uRows, bool& bAnswered) {
         char* pcError = nullptr;
         int n = -1;
         LIBFN(goResultPOSIXlt)(0, uRows, &pcError, &n);
         bAnswered = n != -1;
         return take(pcError);
     }},
    {"goNextResult",
     [](unsigned long long uRows, bool& bAnswered) {
         char* pcError = nullptr;
         char cAvail = 0;
         LIBFN(goNextResult)(0, uRows, &pcError, &cAvail);
         bAnswered = cAvail != 0;
         return take(pcError);
     }},
    {"goCloseRows",
     [](unsigned long long uRows, bool& bAnswered) {
         char* pcError = nullptr;
         LIBFN(goCloseRows)(0, uRows, &pcError);
         bAnswered = pcError == nullptr;
         return take(pcError);
     }},
};

std::string closeRows(unsigned long long uRows) {
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    return take(pcError);
}

// A thread of the test whose id is known once it runs.
class Caller {
  public:
    explicit Caller(std::function<std::string()> fn)
        : m_thread([this, fn = std::move(fn)] {
              m_tid.store(norvex::test::threadId());
              m_sResult = fn();
          }) {}
    ~Caller() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Whether the thread came to wait on a lock (a futex) within the bound.
    bool waitsOnALock() const {
        const auto tEnd = std::chrono::steady_clock::now() + WAIT_BOUND;
        while (std::chrono::steady_clock::now() < tEnd) {
            const pid_t tid = m_tid.load();
            if (tid != 0 && norvex::test::blockedIn(tid, {SYS_futex})) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::string result() {
        m_thread.join();
        return m_sResult;
    }

  private:
    std::atomic<pid_t> m_tid{0};
    std::string m_sResult;
    std::thread m_thread;
};

class ExportedClosingRows : public norvex::test::ExportedPeerTest {
  protected:
    void SetUp() override {
        norvex::test::ExportedPeerTest::SetUp();
        m_peer.peer->setHandler(
            tp::PEER_KIND_START, [this, inner = m_peer.sql->startHandler()](
                                     tp::PeerConnection& pc, const tp::PeerMessage& m) {
                tp::Reply r = inner(pc, m);
                const auto* p = m.findParcel(FLAVOR_INDICREQ);
                if (p && std::string(p->abyData.begin(), p->abyData.end()) == HELD_SQL)
                    r.hold = m_hold.hook();
                return r;
            });
        // A result whose rows the server still holds: its own close would
        // send a Cancel.
        ASSERT_TRUE(m_peer.sql
                        ->exec("CREATE TABLE big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                               "SELECT x + 1 FROM c WHERE x < 5000) SELECT x FROM c")
                        .ok());
        m_uConn = norvex::test::connectWith(params().set("max_message_body", "8000").text());
        ASSERT_NE(m_uConn, 0u);
        std::string sError;
        std::tie(sError, m_uRows) = norvex::test::createRows(m_uConn, "SELECT x FROM big");
        ASSERT_EQ(sError, "");
    }
    void TearDown() override { m_hold.release(); }

    // Another thread's request, held by the peer with the connection's call
    // lock; false when it was not held within the bound.
    bool holdARequest() {
        m_held.emplace([this] {
            std::string sError = norvex::test::createRows(m_uConn, HELD_SQL).first;
            m_bHeldEnded = true;
            return sError;
        });
        return m_hold.reached();
    }

    // Whether the held request has ended: the peer answers it only once the
    // test lets it go (or the hold's bound has passed), so a call that ends
    // while this is false did not wait for it.
    bool heldRequestEnded() const { return m_bHeldEnded; }

    // Each call on the result, but its close, made on this thread while the
    // request is held: refused as for a closed handle, and before the
    // request ends.
    void everyCallFailsBeforeTheHeldRequestEnds() {
        for (const closing_rows::RowsCall& c : closing_rows::ROWS_CALLS) {
            SCOPED_TRACE(c.sName);
            bool bAnswered = false;
            EXPECT_EQ(c.call(m_uRows, bAnswered), notValid());
            EXPECT_FALSE(bAnswered);
            EXPECT_FALSE(heldRequestEnded()) << "the call waited for the held request";
        }
    }

    std::string notValid() const { return std::to_string(m_uRows) + " is not a valid rows handle"; }

    // Declared before the peer: a connection thread held in it ends first.
    norvex::test::PeerHold m_hold{WAIT_BOUND};
    unsigned long long m_uConn = 0;
    unsigned long long m_uRows = 0;
    std::atomic<bool> m_bHeldEnded{false};
    std::optional<Caller> m_held;
};

}  // namespace closing_rows

using closing_rows::Caller;
using closing_rows::ExportedClosingRows;

// The close waits for the held request; meanwhile, and after it, every call
// on the result is refused as for a closed handle, never answered as an
// open or ended result: a call made after the close began at once, and one
// that looked the result up before and waited for the lock ahead of the
// close once it has the lock.
TEST_F(ExportedClosingRows, ACallOnAResultWhoseCloseWaitsFailsAtOnce) {
    ASSERT_TRUE(holdARequest());
    Caller fetchFirst([this] {
        bool bAnswered = false;
        const std::string s = closing_rows::ROWS_CALLS[0].call(m_uRows, bAnswered);
        return bAnswered ? "a row" : s;
    });
    ASSERT_TRUE(fetchFirst.waitsOnALock());
    Caller close([this] { return closing_rows::closeRows(m_uRows); });
    ASSERT_TRUE(close.waitsOnALock());
    everyCallFailsBeforeTheHeldRequestEnds();
    m_hold.release();
    EXPECT_EQ(m_held->result(), "");
    EXPECT_EQ(fetchFirst.result(), notValid());
    EXPECT_EQ(close.result(), "");
    EXPECT_EQ(norvex::test::closeConnection(m_uConn), "");
}

// A result's close begun first succeeds although its connection's close,
// begun after it, sweeps the result while both wait for the held request;
// the result is closed once, by the connection's close, which sends no
// Cancel for it (its Logoff releases the spool). The result's close has the
// lock first (the first to wait), so a close that did not see the sweep
// would send one.
TEST_F(ExportedClosingRows, ACloseBegunFirstSucceedsWhenItsConnectionClosesMeanwhile) {
    ASSERT_TRUE(holdARequest());
    Caller closeRows([this] { return closing_rows::closeRows(m_uRows); });
    ASSERT_TRUE(closeRows.waitsOnALock());
    Caller closeConnection([this] { return norvex::test::closeConnection(m_uConn); });
    ASSERT_TRUE(closeConnection.waitsOnALock());
    m_hold.release();
    m_held->result();
    EXPECT_EQ(closeRows.result(), "");
    EXPECT_EQ(closeConnection.result(), "");
    size_t nCancels = 0;
    for (const tp::PeerMessage& m : m_peer.peer->messages())
        nCancels += m.findParcel(tp::F_CANCEL) != nullptr;
    EXPECT_EQ(nCancels, 0u);
    EXPECT_EQ(closing_rows::closeRows(m_uRows), notValid());
}

// A connection's close marks the results it sweeps as closing: a call that
// looked one up before the sweep and waits for the call lock beside the
// close, ahead of it or behind it, answers as for a closed handle, never as
// an open result nor as one that ended (a fetch's end of rows with no error
// would lose the rows it did not read). A call made while the close waits
// for the held request fails at once, before that request ends.
TEST_F(ExportedClosingRows, ACallWaitingBesideItsConnectionsCloseFailsAtOnce) {
    ASSERT_TRUE(holdARequest());
    std::vector<std::unique_ptr<Caller>> aWaiting;
    std::vector<const char*> asNames;
    for (const closing_rows::RowsCall& c : closing_rows::ROWS_CALLS) {
        // A close of the result begun first succeeds (the test above).
        if (std::string(c.sName) == "goCloseRows") continue;
        aWaiting.push_back(std::make_unique<Caller>([this, &c] {
            bool bAnswered = false;
            const std::string s = c.call(m_uRows, bAnswered);
            return bAnswered ? std::string("answered as open") : s;
        }));
        asNames.push_back(c.sName);
        ASSERT_TRUE(aWaiting.back()->waitsOnALock()) << c.sName;
    }
    Caller closeConnection([this] { return norvex::test::closeConnection(m_uConn); });
    ASSERT_TRUE(closeConnection.waitsOnALock());
    everyCallFailsBeforeTheHeldRequestEnds();
    m_hold.release();
    m_held->result();
    for (size_t i = 0; i < aWaiting.size(); ++i)
        EXPECT_EQ(aWaiting[i]->result(), notValid()) << asNames[i];
    EXPECT_EQ(closeConnection.result(), "");
}
