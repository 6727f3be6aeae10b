// A failed batch of many rows through the exported functions: every row's
// error is listed for {fn norvex_get_errors}, each with its stack lines,
// whether the batch was cancelled at its start from another thread or the
// server refused its rows one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exported_support.h"
#include "support/TaggedRows.h"
#include "wire/ParcelFlavors.h"
#include "wire/WireProtocol.h"

namespace {

using namespace std::chrono_literals;
using norvex::test::take;
using Bytes = std::vector<uint8_t>;

constexpr size_t ROWS = 30000;
constexpr auto WAIT_BOUND = 60s;
const char* const INSERT = "INSERT INTO t (id, name) VALUES (?, ?)";

// Rows (id, name) with ids 1.. and 200-byte names, in the tagged format.
Bytes boundRows(size_t nRows) { return norvex::test::idNameRows(nRows, 200); }

// A request that carries rows (with or without LOB parts).
bool isData(const norvex::testpeer::PeerMessage& m) {
    return m.findParcel(norvex::PCLINDICDATA) || m.findParcel(norvex::PCLMULTIPARTINDICDATA);
}

// The last statement whose status a reply carries: its Success, statement
// status and statement error parcels, as the server numbers them.
uint32_t lastStatementAnswered(const norvex::testpeer::Reply& r) {
    namespace tp = norvex::testpeer;
    uint32_t u = 0;
    for (const Bytes& aby : r.aabyMessages) {
        for (const tp::PeerParcel& p : tp::parsePeerMessage(aby).parcels) {
            const uint8_t* d = p.abyData.data();
            if ((p.uFlavor == norvex::PCLSUCCESS || p.uFlavor == norvex::PCLSTMTERROR) &&
                p.abyData.size() >= 2)
                u = std::max<uint32_t>(u, tp::peerGet16(d));
            if (p.uFlavor == norvex::PCLSTMTSTATUS && p.abyData.size() >= 8)
                u = std::max(u, tp::peerGet32(d + 4));
        }
    }
    return u;
}

class ExportedBatchErrors : public norvex::test::ExportedPeerTest {
  protected:
    unsigned long long connect(const std::string& sExtra = "") {
        return norvex::test::connectWith(params().raw(sExtra).text());
    }

    // The server answers an Abort with a Failure.
    void answerAbortsWithAFailure() {
        m_peer.peer->setHandler(
            norvex::MESSAGE_KIND_ABORT,
            [](norvex::testpeer::PeerConnection& pc, const norvex::testpeer::PeerMessage& m) {
                return norvex::testpeer::Reply::send(pc.response(
                    m, {norvex::testpeer::peerFailureParcel(9, 1, 2646, "aborted by user")}));
            });
    }

    // The errors listed for the batch's rows.
    std::vector<std::string> listedErrors(unsigned long long uConn) {
        std::string sListed;
        const std::string sError =
            request(uConn, std::string("{fn norvex_nativesql}{fn norvex_get_errors}") + INSERT,
                    {'Z'}, &sListed);
        EXPECT_EQ(sError, "");
        return norvex::test::splitListedErrors(sListed);
    }

    // The request's error text; its rows closed when it succeeded.
    std::string request(unsigned long long uConn, const std::string& sText, const Bytes& bind,
                        std::string* psFirstColumn = nullptr) {
        const auto [sError, uRows] = norvex::test::createRows(uConn, sText, bind);
        if (!sError.empty()) return sError;
        if (psFirstColumn) *psFirstColumn = norvex::test::firstTextCell(uRows);
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        return sError;
    }

    // Every row is listed once, in order, with its stack lines.
    void expectEveryRowListed(unsigned long long uConn, const std::string& sWhy) {
        std::string sListed;
        const std::string sError =
            request(uConn, std::string("{fn norvex_nativesql}{fn norvex_get_errors}") + INSERT,
                    {'Z'}, &sListed);
        ASSERT_EQ(sError, "");
        const std::vector<std::string> a = norvex::test::splitListedErrors(sListed);
        ASSERT_EQ(a.size(), ROWS);
        for (size_t i = 0; i < a.size(); ++i) {
            const std::string sRow =
                "Batched statement " + std::to_string(i + 1) + " failed to execute because of ";
            ASSERT_NE(a[i].find(sRow), std::string::npos) << a[i];
            ASSERT_NE(a[i].find(sWhy), std::string::npos) << a[i];
            ASSERT_NE(a[i].find("\n at "), std::string::npos) << a[i];
        }
        // The rows' errors were made at one place: the same stack lines, and
        // the same text before the row's number.
        const auto lines = [](const std::string& s) { return s.substr(s.find("\n at ")); };
        const auto head = [](const std::string& s) { return s.substr(0, s.find("Batched ")); };
        for (const std::string& s : a) {
            ASSERT_EQ(lines(s), lines(a.front())) << s;
            ASSERT_EQ(head(s), head(a.front())) << s;
        }
    }
};

}  // namespace

TEST_F(ExportedBatchErrors, BatchCancelledAtItsStartListsEveryRow) {
    // The first data request is not run: its answer would wait until the
    // Abort (and be dropped then), which the server answers with a Failure.
    auto pnData = std::make_shared<std::atomic<int>>(0);
    m_peer.peer->setHandler(
        norvex::testpeer::PEER_KIND_START,
        [inner = m_peer.sql->startHandler(), pnData](norvex::testpeer::PeerConnection& pc,
                                                     const norvex::testpeer::PeerMessage& m) {
            if (!isData(m) || ++*pnData != 1) return inner(pc, m);
            norvex::testpeer::Reply reply = norvex::testpeer::Reply::send(pc.response(
                m, {norvex::testpeer::peerFailureParcel(9, 1, 2646, "never answered")}));
            reply.durDelay = 60s;
            return reply;
        });
    answerAbortsWithAFailure();
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(200))"));
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    const Bytes bind = boundRows(ROWS);
    std::string sError;
    std::thread t([&] { sError = request(uConn, INSERT, bind); });
    const bool bStarted = m_peer.peer->waitFor(
        [](const std::vector<norvex::testpeer::PeerMessage>& v) {
            return std::ranges::any_of(v, isData);
        },
        WAIT_BOUND);
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(take(pcError), "");
    t.join();
    ASSERT_TRUE(bStarted);
    EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
    expectEveryRowListed(uConn, "Norvex SQL Driver error 529");
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    take(pcError);
}

TEST_F(ExportedBatchErrors, RowsRefusedOneByOneAreEachListed) {
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(200))"));
    ASSERT_FALSE(m_peer.sql->exec(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(ROWS) + ") INSERT INTO t SELECT x, 'taken' FROM c"));
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    const std::string sError = request(uConn, INSERT, boundRows(ROWS));
    EXPECT_NE(sError.find("Batched statement 1 failed"), std::string::npos) << sError;
    expectEveryRowListed(uConn, "Norvex Database error 2801");
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    take(pcError);
}

// A cancel while a segment's statuses are read through Continue requests:
// the server ran that segment (its rows are stored), so none of its rows
// is listed as failed; the error names the first row whose status was not
// read and says that the outcome from there is unknown, and names the later
// rows, which are listed as not executed.
TEST_F(ExportedBatchErrors, CancelWhileReadingAnsweredStatusesListsOnlyLaterRows) {
    constexpr size_t nRows = 2000;
    // The first Continue of the second segment is not answered: the Abort
    // abandons it, and the server answers the Abort with a Failure.
    auto pnData = std::make_shared<std::atomic<int>>(0);
    auto pbHeld = std::make_shared<std::atomic<bool>>(false);
    // The statuses of the second segment that its answer carries: the
    // client reads them, and no more.
    auto puAnswered = std::make_shared<std::atomic<uint32_t>>(0);
    m_peer.peer->setHandler(
        norvex::testpeer::PEER_KIND_START,
        [inner = m_peer.sql->startHandler(), pnData, puAnswered](
            norvex::testpeer::PeerConnection& pc, const norvex::testpeer::PeerMessage& m) {
            if (isData(m)) ++*pnData;
            norvex::testpeer::Reply reply = inner(pc, m);
            if (isData(m) && *pnData == 2) *puAnswered = lastStatementAnswered(reply);
            return reply;
        });
    m_peer.peer->setHandler(
        norvex::MESSAGE_KIND_CONTINUE,
        [inner = m_peer.sql->continueHandler(), pnData, pbHeld](
            norvex::testpeer::PeerConnection& pc, const norvex::testpeer::PeerMessage& m) {
            norvex::testpeer::Reply reply = inner(pc, m);
            if (*pnData == 2 && !pbHeld->exchange(true)) reply.durDelay = 60s;
            return reply;
        });
    answerAbortsWithAFailure();
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(200))"));
    const unsigned long long uConn = connect(",\"max_message_body\":\"3001\"");
    ASSERT_NE(uConn, 0u);
    std::string sError;
    std::thread t([&] { sError = request(uConn, INSERT, norvex::test::idNameRows(nRows, 3)); });
    // A Continue after the second data request.
    const bool bHeld = m_peer.peer->waitFor(
        [](const std::vector<norvex::testpeer::PeerMessage>& v) {
            int nData = 0;
            for (const auto& m : v) {
                nData += isData(m);
                if (nData == 2 && m.uKind == norvex::MESSAGE_KIND_CONTINUE) return true;
            }
            return false;
        },
        WAIT_BOUND);
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(take(pcError), "");
    t.join();
    ASSERT_TRUE(bHeld);
    const auto a = m_peer.sql->dataRequests();
    ASSERT_EQ(a.size(), 2u);
    const size_t nStored = a[0].nRows + a[1].nRows;
    const auto stored = m_peer.sql->query("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0][0], std::to_string(nStored));
    EXPECT_NE(sError.find("[Error 528] A failure occurred while executing rows " +
                          std::to_string(nStored + 1) + " through " + std::to_string(nRows)),
              std::string::npos)
        << sError.substr(0, 2000);
    ASSERT_GT(*puAnswered, 0u);
    ASSERT_LT(*puAnswered, a[1].nRows);
    const size_t nFirstUnknown = a[0].nRows + *puAnswered + 1;
    EXPECT_NE(sError.find("ran rows " + std::to_string(nFirstUnknown) + " through " +
                          std::to_string(nStored) +
                          " of a batch request, but their statuses could not be read"),
              std::string::npos)
        << sError.substr(0, 2000);
    EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError.substr(0, 2000);
    const std::vector<std::string> listed = listedErrors(uConn);
    ASSERT_EQ(listed.size(), nRows - nStored);
    for (size_t i = 0; i < listed.size(); ++i) {
        ASSERT_NE(listed[i].find("Batched statement " + std::to_string(nStored + 1 + i) +
                                 " failed to execute because of Norvex SQL Driver error 529"),
                  std::string::npos)
            << listed[i];
    }
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    take(pcError);
}

// An ANSI session's batch whose connection is lost at its second segment:
// the server rolls the session's transaction back with the connection, the
// first segment's rows too, so the error names every row of the batch.
TEST_F(ExportedBatchErrors, AnAnsiBatchWhoseConnectionIsLostNamesEveryRow) {
    constexpr size_t nRows = 2000;
    norvex::testpeer::PeerSqlOptions o;
    o.bAnsi = true;
    m_peer.sql->setOptions(o);
    auto pnData = std::make_shared<std::atomic<int>>(0);
    m_peer.peer->setHandler(
        norvex::testpeer::PEER_KIND_START,
        [inner = m_peer.sql->startHandler(), pnData](norvex::testpeer::PeerConnection& pc,
                                                     const norvex::testpeer::PeerMessage& m) {
            if (isData(m) && ++*pnData == 2) return norvex::testpeer::Reply::close();
            return inner(pc, m);
        });
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(200))"));
    const unsigned long long uConn = connect(",\"tmode\":\"ANSI\",\"max_message_body\":\"3001\"");
    ASSERT_NE(uConn, 0u);
    const std::string sError = request(uConn, INSERT, norvex::test::idNameRows(nRows, 3));
    ASSERT_EQ(pnData->load(), 2);
    EXPECT_NE(sError.find("[Error 528] A failure occurred while executing rows 1 through " +
                          std::to_string(nRows) + " of a batch request"),
              std::string::npos)
        << sError.substr(0, 2000);
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    take(pcError);
}
