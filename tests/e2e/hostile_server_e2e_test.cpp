// A hostile or broken server, scripted in the test peer: each gives a clear
// driver error within the request's timeout or at its cancel, with bounded
// memory and a bounded number of round trips, and the connection usable.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Context.h"
#include "results_peer.h"
#include "support/RowsTestAccess.h"

using namespace norvex;
using namespace norvex::testing;
using namespace std::chrono_literals;
using testpeer::Bytes;
using testpeer::peerPut16;

namespace {

constexpr auto WAIT_BOUND = 20s;
constexpr uint16_t F_RECORD = 10, F_PREPINFO = 86, F_PREPINFOX = 125, F_MULTIPARTRECORD = 144,
                   F_ENDMULTIPARTRECORD = 145;
constexpr uint16_t ACTIVITY_SELECT = 1, ACTIVITY_CREATE_TABLE = 6;

std::string firstLine(const Error& err) { return err.text().substr(0, err.text().find('\n')); }

// PrepInfo of one VARCHAR column.
Bytes varcharColumn(const std::string& sName) {
    Bytes d(8, 0);
    peerPut16(d, 0);
    peerPut16(d, 1);
    peerPut16(d, 449);
    peerPut16(d, 2000);
    for (const std::string& s : {sName, std::string(), sName}) {
        peerPut16(d, uint16_t(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    return testpeer::peerParcel(F_PREPINFO, d);
}

// PrepInfoX of inline CLOB columns, each of uByteCount bytes at most.
Bytes lobColumns(const std::string& sName, uint64_t uByteCount, uint16_t nColumns = 1) {
    Bytes d(8, 0);
    peerPut16(d, 0);
    peerPut16(d, nColumns);
    for (uint16_t i = 0; i < nColumns; ++i) {
        peerPut16(d, 417);
        testpeer::peerPut64(d, uByteCount);
        d.push_back(0);  // charset
        d.push_back(0);  // flags
        for (const std::string& s : {sName, std::string(), sName}) {
            peerPut16(d, uint16_t(s.size()));
            d.insert(d.end(), s.begin(), s.end());
        }
    }
    return testpeer::peerParcel(F_PREPINFOX, d);
}

// A record of one VARCHAR value.
Bytes varcharRecord(const std::string& s) {
    Bytes d{0};
    peerPut16(d, uint16_t(s.size()));
    d.insert(d.end(), s.begin(), s.end());
    return testpeer::peerParcel(F_RECORD, d);
}

class HostileServerE2E : public ResultsPeerTest {
  protected:
    // Start requests answered with these parcels (no end of request unless given).
    void onStart(std::vector<Bytes> aParcels) {
        m_peer->setHandler(testpeer::PEER_KIND_START, [aParcels](testpeer::PeerConnection& pc,
                                                                 const testpeer::PeerMessage& m) {
            return testpeer::Reply::send(pc.response(m, aParcels));
        });
    }
    // Every Continue answered with these parcels.
    void onContinue(std::vector<Bytes> aParcels) {
        m_peer->setHandler(
            testpeer::PEER_KIND_CONTINUE,
            [aParcels](testpeer::PeerConnection& pc, const testpeer::PeerMessage& m) {
                return testpeer::Reply::send(pc.response(m, aParcels));
            });
    }
    // The SQL engine answers Start requests again.
    void restoreStart() { m_peer->setHandler(testpeer::PEER_KIND_START, m_sql->startHandler()); }
};

}  // namespace

// The server never answers a Continue: the request's timeout, or a cancel,
// ends the wait with the interrupt error, and the connection goes on.
TEST_F(HostileServerE2E, ContinueNeverAnsweredEndsAtTheTimeoutOrTheCancel) {
    ASSERT_FALSE(m_sql->exec("CREATE TABLE n (k INTEGER, s VARCHAR(40))"));
    std::string sInsert = "INSERT INTO n VALUES ";
    for (int i = 0; i < 2000; ++i) sInsert += (i ? ",(" : "(") + std::to_string(i) + ",'row')";
    ASSERT_FALSE(m_sql->exec(sInsert));
    m_peer->setHandler(testpeer::PEER_KIND_CONTINUE,
                       [](testpeer::PeerConnection&, const testpeer::PeerMessage&) {
                           testpeer::Reply r;  // dropped when the Abort arrives
                           r.durDelay = 60s;
                           return r;
                       });
    struct Case {
        const char* sName;
        const char* sExtra;
        bool bCancel;
        const char* sCode;
    };
    const Case aCases[] = {{"cancel", "", true, "[Error 530]"},
                           {"request_timeout", ",\"request_timeout\":\"1\"", false, "[Error 531]"}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        auto con = open(std::string(",\"max_message_body\":\"4000\"") + c.sExtra);
        ASSERT_TRUE(con);
        auto [ctx, cancel] = Context::background().withCancel();
        RowsResult r =
            newNorvexRows(norvexStatement{con.get(), "SELECT k, s FROM n"}, ctx, {}, true);
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        const size_t nContinues = count(testpeer::PEER_KIND_CONTINUE);
        std::vector<std::vector<std::string>> rows;
        // The fetch runs under the request's context, which the cancel ends.
        const Context ctxFetch = ctx;
        std::thread t([&] { rows = readAll(*r.rows, true, ctxFetch); });
        if (c.bCancel) {
            EXPECT_TRUE(m_peer->waitFor(
                [nContinues](const std::vector<testpeer::PeerMessage>& v) {
                    size_t n = 0;
                    for (const auto& m : v) n += m.uKind == testpeer::PEER_KIND_CONTINUE;
                    return n > nContinues;
                },
                WAIT_BOUND));
            cancel();
        }
        t.join();
        ASSERT_TRUE(m_errLast.isError());
        EXPECT_TRUE(hasText(firstLine(m_errLast), c.sCode)) << m_errLast.text().substr(0, 800);
        EXPECT_FALSE(m_errLast.is(ErrorKind::LostConnection));
        EXPECT_GT(rows.size(), 0u);
        EXPECT_LT(rows.size(), 2000u);
        EXPECT_TRUE(r.rows->Close().ok());
        // The Abort's reply was read: the connection answers the next request.
        std::shared_ptr<NorvexRows> next = query(*con, "SELECT 1");
        ASSERT_TRUE(next);
        EXPECT_EQ(readAll(*next), (std::vector<std::vector<std::string>>{{"1"}}));
    }
}

// Continue replies of nothing but EndMultipartRecord parcels end the fetch
// after a few round trips.
TEST_F(HostileServerE2E, EndMultipartRecordOnlyRepliesAreBounded) {
    auto con = open();
    ASSERT_TRUE(con);
    const Bytes abyEnd = testpeer::peerParcel(F_ENDMULTIPARTRECORD, {});
    onStart({testpeer::peerSuccessParcel(1, 1, 0, ACTIVITY_SELECT), varcharColumn("v"), abyEnd});
    onContinue({abyEnd});
    std::shared_ptr<NorvexRows> rows = query(*con, "SELECT v FROM t");
    ASSERT_TRUE(rows);
    const size_t nBefore = count(testpeer::PEER_KIND_CONTINUE);
    (void)readAll(*rows, true);
    ASSERT_TRUE(m_errLast.isError());
    EXPECT_TRUE(hasText(firstLine(m_errLast), "end-of-multipart-record parcels in a row"))
        << m_errLast.text().substr(0, 800);
    EXPECT_LE(count(testpeer::PEER_KIND_CONTINUE) - nBefore, size_t(MAX_END_MULTIPART_IN_A_ROW));
}

// A messages result set whose records never end: an error once its text
// passes its bound, after a bounded number of round trips.
TEST_F(HostileServerE2E, MessagesResultSetThatNeverEndsIsBounded) {
    auto con = open();
    ASSERT_TRUE(con);
    const std::string sLine(1000, 'm');
    std::vector<Bytes> aRecords(60, varcharRecord(sLine));
    std::vector<Bytes> aStart{testpeer::peerSuccessParcel(1, 1, 0, ACTIVITY_CREATE_TABLE),
                              varcharColumn("Messages")};
    aStart.insert(aStart.end(), aRecords.begin(), aRecords.end());
    onStart(aStart);
    onContinue(aRecords);
    const size_t nBefore = count(testpeer::PEER_KIND_CONTINUE);
    RowsResult r = newNorvexRows(norvexStatement{con.get(), "CREATE TABLE t (i INTEGER)"},
                                 Context::background(), {}, false);
    ASSERT_TRUE(r.err.isError());
    EXPECT_TRUE(hasText(firstLine(r.err), "messages result set of more than 1048576 bytes"))
        << r.err.text().substr(0, 800);
    const size_t nRoundTrips = count(testpeer::PEER_KIND_CONTINUE) - nBefore;
    EXPECT_LE(nRoundTrips, MAX_MESSAGES_BYTES / (60 * sLine.size()) + 2);
}

// A multipart row whose pieces never end: an error once the record passes
// what its columns allow, after a bounded number of round trips and with
// no more than that bound held.
TEST_F(HostileServerE2E, MultipartRowThatNeverEndsIsBounded) {
    auto con = open();
    ASSERT_TRUE(con);
    struct Case {
        const char* sName;
        Bytes abyColumn;
        Bytes abyFirst;  // indicators, then the start of the value's length
        uint64_t uBound;
    };
    const Case aCases[] = {
        {"VARCHAR", varcharColumn("v"), {0, 0x0F, 0xA0}, 1 + 2 + 0xFFFF},
        {"inline CLOB of 12000000 bytes",
         lobColumns("c", 12000000),
         {0, 0, 0, 0, 0, 0, 0xB7, 0x1B, 0x00},
         1 + 8 + 12000000},
        // Together, not each: a first value longer than its own column
        // still fits the record's bound, which the second value's room adds.
        {"two inline CLOBs of 6000000 bytes",
         lobColumns("c", 6000000, 2),
         {0, 0, 0, 0, 0, 0, 0xB7, 0x1B, 0x00},
         1 + 2 * (8 + 6000000)},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const Bytes abyPiece = testpeer::peerParcel(F_MULTIPARTRECORD, Bytes(1000000, 'p'), true);
        onStart({testpeer::peerSuccessParcel(1, 1, 0, ACTIVITY_SELECT), c.abyColumn,
                 testpeer::peerParcel(F_MULTIPARTRECORD, c.abyFirst)});
        onContinue({abyPiece});
        std::shared_ptr<NorvexRows> rows = query(*con, "SELECT v FROM t");
        ASSERT_TRUE(rows);
        const size_t nBefore = count(testpeer::PEER_KIND_CONTINUE);
        (void)readAll(*rows, true);
        ASSERT_TRUE(m_errLast.isError());
        EXPECT_TRUE(hasText(firstLine(m_errLast), "a record of more than " +
                                                      std::to_string(c.uBound) +
                                                      " bytes, which its columns allow"))
            << m_errLast.text().substr(0, 800);
        EXPECT_LE(count(testpeer::PEER_KIND_CONTINUE) - nBefore, c.uBound / 1000000 + 2);
        EXPECT_LE(NorvexRowsTestAccess::recordStorage(*rows).capacity(), c.uBound);
        (void)rows->Close();
    }
}

// An inline LOB column declared longer than the protocol allows: a clear
// error at the row's first piece, with nothing gathered for it. (A server
// that went on would be cut off after a few pieces.)
TEST_F(HostileServerE2E, ColumnDeclaredBeyondTheProtocolIsAnError) {
    auto con = open();
    ASSERT_TRUE(con);
    const Bytes abyPiece = testpeer::peerParcel(F_MULTIPARTRECORD, Bytes(1000000, 'p'), true);
    onStart({testpeer::peerSuccessParcel(1, 1, 0, ACTIVITY_SELECT),
             lobColumns("c", uint64_t(1) << 62),
             testpeer::peerParcel(F_MULTIPARTRECORD, {0, 0, 0, 0, 0, 0, 0xB7, 0x1B, 0x00})});
    auto pnPieces = std::make_shared<std::atomic<size_t>>(0);
    m_peer->setHandler(
        testpeer::PEER_KIND_CONTINUE,
        [abyPiece, pnPieces](testpeer::PeerConnection& pc, const testpeer::PeerMessage& m) {
            if (++*pnPieces > 20) return testpeer::Reply::close();
            return testpeer::Reply::send(pc.response(m, {abyPiece}));
        });
    std::shared_ptr<NorvexRows> rows = query(*con, "SELECT c FROM t");
    ASSERT_TRUE(rows);
    (void)readAll(*rows, true);
    ASSERT_TRUE(m_errLast.isError());
    EXPECT_TRUE(hasText(firstLine(m_errLast),
                        "declared column 1 of 4611686018427387904 bytes, more than the "
                        "2097088000 bytes a column can hold"))
        << m_errLast.text().substr(0, 800);
    EXPECT_EQ(pnPieces->load(), 0u);
    (void)rows->Close();
}

// A response of only Success and EndRequest: no rows, and no further result set.
TEST_F(HostileServerE2E, SuccessAndEndRequestOnlyEndTheRows) {
    auto con = open();
    ASSERT_TRUE(con);
    onStart(
        {testpeer::peerSuccessParcel(1, 0, 0, ACTIVITY_SELECT), testpeer::peerEndRequestParcel()});
    std::shared_ptr<NorvexRows> rows = query(*con, "SELECT v FROM t WHERE 1 = 0");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(readAll(*rows).empty());
    EXPECT_FALSE(m_errLast.isError()) << m_errLast.text();
    EXPECT_FALSE(rows->HasNextResultSet());
    Result<bool> next = rows->NextResultSet(norvex::Context::background());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_FALSE(*next);
    EXPECT_TRUE(rows->Close().ok());
    restoreStart();
    std::shared_ptr<NorvexRows> again = query(*con, "SELECT 3");
    ASSERT_TRUE(again);
    EXPECT_EQ(readAll(*again), (std::vector<std::vector<std::string>>{{"3"}}));
}
