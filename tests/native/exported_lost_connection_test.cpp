// A connection handle whose connection was lost or closed while a request
// ran, through the exported functions: the next request reports the closed
// connection, and a close racing a request leaves no rows handle behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerMechLogon.h"
#include "exported_support.h"
#include "norvexsql.h"
#include "support/Eventually.h"
#include "support/TaggedRows.h"
#include "wire/ParcelFlavors.h"

using namespace std::chrono_literals;

namespace {

using norvex::test::createRows;
using norvex::test::lib;
using norvex::test::take;

constexpr auto WAIT_BOUND = 20s;

std::string requestText(const norvex::testpeer::PeerMessage& m) {
    const auto* p = m.findParcel(69);
    return p ? std::string(p->abyData.begin(), p->abyData.end()) : std::string();
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

class ExportedLostConnection : public norvex::test::ExportedPeerTest {
  protected:
    unsigned long long connect() { return norvex::test::connectWith(params().text()); }

    bool waitForRequest(const std::string& sText) {
        return m_peer.peer->waitFor(
            [sText](const std::vector<norvex::testpeer::PeerMessage>& v) {
                for (const auto& m : v)
                    if (m.uKind == norvex::testpeer::PEER_KIND_START && requestText(m) == sText)
                        return true;
                return false;
            },
            WAIT_BOUND);
    }

    // The peer closes the connection when the third request with bound rows
    // (a batch's third segment) arrives; the others go to the SQL engine.
    // The count of such requests so far.
    std::shared_ptr<std::atomic<int>> closeAtThirdDataRequest() {
        auto pnData = std::make_shared<std::atomic<int>>(0);
        m_peer.peer->setHandler(
            norvex::testpeer::PEER_KIND_START,
            [inner = m_peer.sql->startHandler(), pnData](norvex::testpeer::PeerConnection& pc,
                                                         const norvex::testpeer::PeerMessage& m) {
                const bool bData = m.findParcel(norvex::PCLINDICDATA) ||
                                   m.findParcel(norvex::PCLMULTIPARTINDICDATA);
                if (bData && ++*pnData == 3) return norvex::testpeer::Reply::close();
                return inner(pc, m);
            });
        return pnData;
    }

    // Start requests whose text ends with sText get the reply that fn makes;
    // the others go to the SQL engine.
    void onRequest(const std::string& sText, std::function<norvex::testpeer::Reply()> fn) {
        m_peer.peer->setHandler(
            norvex::testpeer::PEER_KIND_START,
            [inner = m_peer.sql->startHandler(), sText, fn](
                norvex::testpeer::PeerConnection& pc, const norvex::testpeer::PeerMessage& m) {
                const std::string s = requestText(m);
                if (s.size() >= sText.size() &&
                    s.compare(s.size() - sText.size(), sText.size(), sText) == 0)
                    return fn();
                return inner(pc, m);
            });
    }
};

}  // namespace

TEST_F(ExportedLostConnection, NextRequestAfterALostConnectionSaysConnectionIsClosed) {
    onRequest("LOSE THE CONNECTION", [] { return norvex::testpeer::Reply::close(); });
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    const auto [sLost, uLost] = createRows(uConn, "LOSE THE CONNECTION");
    EXPECT_TRUE(sLost.find("[Error 503]") != std::string::npos) << sLost.substr(0, 600);
    const auto [sNext, uNext] = createRows(uConn, "SELECT 1");
    // The connection's own error, as the driver's query door gives it.
    const std::string sLine = firstLine(sNext);
    EXPECT_TRUE(sLine.size() >= 20 &&
                sLine.compare(sLine.size() - 20, 20, "Connection is closed") == 0)
        << sNext.substr(0, 600);
    EXPECT_TRUE(sLine.find("[Norvex SQL Driver]") != std::string::npos) << sLine;
    LIBFN(goCloseConnection)(0, uConn, nullptr);
}

// goCloseConnection while goCreateRows waits for its answer: the close waits
// for the request, and the request's rows handle is not left valid on the
// closed connection.
TEST_F(ExportedLostConnection, CloseRacingCreateRowsLeavesNoRowsHandle) {
    // The answer of "SELECT 42" is the engine's, a second late.
    m_peer.peer->setHandler(
        norvex::testpeer::PEER_KIND_START,
        [inner = m_peer.sql->startHandler()](norvex::testpeer::PeerConnection& pc,
                                             const norvex::testpeer::PeerMessage& m) {
            norvex::testpeer::Reply r = inner(pc, m);
            if (requestText(m).find("SELECT 42") != std::string::npos) {
                r.durDelay = 1s;
                r.bDropOnNewMessage = false;
            }
            return r;
        });
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    std::pair<std::string, unsigned long long> res;
    std::thread t([&] { res = createRows(uConn, "SELECT 42"); });
    const bool bSeen = m_peer.peer->waitFor(
        [](const std::vector<norvex::testpeer::PeerMessage>& v) {
            for (const auto& m : v)
                if (requestText(m).find("SELECT 42") != std::string::npos) return true;
            return false;
        },
        WAIT_BOUND);
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    t.join();
    ASSERT_TRUE(bSeen);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    if (res.first.empty()) {
        // Registered before the close swept the table: the close closed it.
        void* pBlock = nullptr;
        int nBytes = 0;
        LIBFN(goFetchRow)(0, res.second, &pcError, &nBytes, &pBlock);
        EXPECT_EQ(take(pcError), std::to_string(res.second) + " is not a valid rows handle");
    } else {
        EXPECT_EQ(res.first, std::to_string(uConn) + " is not a valid connection pool handle");
        char* pcRowsError = nullptr;
        LIBFN(goCloseRows)(0, res.second, &pcRowsError);
        EXPECT_EQ(take(pcRowsError), std::to_string(res.second) + " is not a valid rows handle");
    }
}

// The connection lost while a batch's third segment waits for its answer:
// the batch ends there, and its error names every row from that segment
// on, none of which was stored.
TEST_F(ExportedLostConnection, ALostConnectionEndsABatchAndNamesEveryRowNotInserted) {
    constexpr size_t nRows = 2000;
    const std::shared_ptr<std::atomic<int>> pnData = closeAtThirdDataRequest();
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(200))"));
    const unsigned long long uConn =
        norvex::test::connectWith(params().raw(",\"max_message_body\":\"3001\"").text());
    ASSERT_NE(uConn, 0u);
    const auto [sError, uRows] = createRows(uConn, "INSERT INTO t (id, name) VALUES (?, ?)",
                                            norvex::test::idNameRows(nRows, 3));
    EXPECT_EQ(*pnData, 3);
    const auto a = m_peer.sql->dataRequests();
    ASSERT_GE(a.size(), 2u);
    const size_t nStored = a[0].nRows + a[1].nRows;
    const auto stored = m_peer.sql->query("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0][0], std::to_string(nStored));
    EXPECT_NE(sError.find("[Error 528] A failure occurred while executing rows " +
                          std::to_string(nStored + 1) + " through " + std::to_string(nRows) +
                          " of a batch request"),
              std::string::npos)
        << sError.substr(0, 2000);
    EXPECT_NE(sError.find("[Error 503]"), std::string::npos) << sError.substr(0, 2000);
    LIBFN(goCloseConnection)(0, uConn, nullptr);
}

// The connection lost while a batch's third segment waits for its answer,
// in each transaction mode the caller may set (or none): the rows the
// batch's error lists as not inserted are exactly the rows the database
// does not hold once the peer has ended the session. With the peer's
// default (NORVA semantics, as its Config Response says) each segment
// committed as it ran; under ANSI semantics the open transaction goes with
// the session.
TEST_F(ExportedLostConnection, ALostBatchListsExactlyTheRowsNotStoredInEveryTransactionMode) {
    constexpr size_t nRows = 2000;
    const std::shared_ptr<std::atomic<int>> pnData = closeAtThirdDataRequest();
    // A logon that carries the session's mode (a connection with logmech
    // NONE logs on to nothing, so its mode is the library's alone).
    norvex::testpeer::PeerLogonAccounts accounts;
    accounts.sQv2User = "carol";
    accounts.sQv2Password = "secret";
    norvex::testpeer::installPeerLogons(*m_peer.peer, accounts);
    const struct {
        const char* sTMode;  // null: none set
        bool bWholeBatchUndone;
    } cases[] = {{nullptr, false}, {"DEFAULT", false}, {"NORVA", false}, {"ANSI", true}};
    int nCase = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sTMode ? c.sTMode : "no tmode");
        const std::string sTable = "t" + std::to_string(++nCase);
        ASSERT_FALSE(
            m_peer.sql->exec("CREATE TABLE " + sTable + " (id INTEGER, name VARCHAR(200))"));
        *pnData = 0;
        std::string sExtra = ",\"max_message_body\":\"3001\"";
        if (c.sTMode) sExtra += std::string(",\"tmode\":\"") + c.sTMode + "\"";
        const unsigned long long uConn = norvex::test::connectWith(
            params().logmech("QV2").user("carol", "secret").raw(sExtra).text());
        ASSERT_NE(uConn, 0u);
        const auto [sError, uRows] =
            createRows(uConn, "INSERT INTO " + sTable + " (id, name) VALUES (?, ?)",
                       norvex::test::idNameRows(nRows, 3));
        EXPECT_EQ(*pnData, 3);
        LIBFN(goCloseConnection)(0, uConn, nullptr);
        // The peer has ended the session (and with it what it left open).
        ASSERT_TRUE(
            norvex::test::eventually([&] { return m_peer.peer->liveConnectionCount() == 0; }));
        const auto stored = m_peer.sql->query("SELECT COUNT(*), MIN(id), MAX(id) FROM " + sTable);
        ASSERT_TRUE(stored.ok()) << stored.error().text();
        // No row: the table is locked by a session left open.
        ASSERT_EQ(stored->size(), 1u) << "the table cannot be read";
        const size_t nStored = std::stoul((*stored)[0][0]);
        const std::string sListed = "[Error 528] A failure occurred while executing rows " +
                                    std::to_string(nStored + 1) + " through " +
                                    std::to_string(nRows) + " of a batch request";
        EXPECT_NE(sError.find(sListed), std::string::npos)
            << "stored " << nStored << ": " << sError.substr(0, 300);
        if (nStored > 0) {
            EXPECT_EQ((*stored)[0][1], "1");
            EXPECT_EQ((*stored)[0][2], std::to_string(nStored));
        }
        EXPECT_EQ(nStored == 0, c.bWholeBatchUndone) << nStored << " rows stored";
    }
}
