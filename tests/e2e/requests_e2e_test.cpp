// Requests through the rows object against the test peer, which runs them in
// its SQLite database and checks every request's layout (a request that
// breaks it is answered with a Failure naming the problem).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "base/Context.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/NorvexValue.h"
#include "support/PeerSession.h"
#include "support/RowsTestAccess.h"
#include "wire/CookedTypes.h"
#include "wire/params/ConParams.h"

using namespace norvex;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// find returns npos when the part is absent, so an empty part counts as contained in every string.
// The tests match fragments of error texts with it because those texts can carry more than the
// fragment.
bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// Reads the parcel's first two bytes as a big-endian number and clears the top bit, so 0x000A and
// 0x800A both give 10. A slice of fewer than two bytes gives 0 instead of being read past its end.
uint16_t flavorOf(ByteView aby) { return aby.size() < 2 ? 0 : getUint16BE(aby.data()) & 0x7FFF; }

// The Config Response with the server's default transaction semantics "A".
std::vector<Bytes> ansiConfigParcels() {
    // Edits a copy of the default reply in place: one byte changes and no length does, so the
    // lengths inside the parcel still fit. If the five-byte pattern does not occur in the first
    // parcel, the reply comes back with its default semantics.
    std::vector<Bytes> a = testpeer::ConfigScenario::defaultReplyParcels();
    Bytes& cfg = a[0];
    const Bytes abyItem{0, 1, 0, 1, 'T'};
    auto it = std::search(cfg.begin(), cfg.end(), abyItem.begin(), abyItem.end());
    if (it != cfg.end()) *(it + 4) = 'A';
    return a;
}

class RequestsE2E : public test::PeerSessionTest {
  protected:
    // Creates the rows object, which sends the request and takes in the start of its answer, so a
    // test can look at both the error and the position straight after the call. The result holds
    // err and rows side by side; several tests read the rows although err is set.
    static RowsResult run(norvexConnection& con, const std::string& sSql,
                          std::vector<NamedValue> aValues = {},
                          const Context& ctx = Context::background()) {
        return newNorvexRows({&con, sSql}, ctx, std::move(aValues), true);
    }

    // The request texts of the Start messages, in order.
    std::vector<std::string> requestTexts() const {
        // Reads what the peer received, not what a test passed in, so transaction statements sent
        // by the driver itself (BT, ET, COMMIT) show up as entries of their own. Start messages
        // without a parcel of flavor 69 are left out.
        std::vector<std::string> a;
        for (const auto& m : m_peer->messagesOfKind(testpeer::PEER_KIND_START)) {
            if (const auto* p = m.findParcel(69))
                a.emplace_back(p->abyData.begin(), p->abyData.end());
        }
        return a;
    }
};

}  // namespace

TEST_F(RequestsE2E, CreateInsertUpdateDeleteSelect) {
    auto con = connect();
    struct Step {
        // The expected activity type and count belong to the statement text beside them; the text
        // doubles as the label in failure output.
        const char* sSql;
        uint16_t uActivityType;
        uint64_t uActivityCount;
    };
    // The order matters, as each step works on the rows the earlier ones left. With ids 1, 2 and 3
    // stored, the UPDATE on id >= 2 touches two rows, the DELETE takes away id 3, and the SELECT
    // is left with two.
    const Step aSteps[] = {
        {"CREATE TABLE t1 (id INTEGER, name VARCHAR(20), amount DECIMAL(18,2))", 6, 0},
        {"INSERT INTO t1 VALUES (1, 'one', 1.5)", 2, 1},
        {"INSERT INTO t1 VALUES (2, 'two', 2.25)", 2, 1},
        {"INSERT INTO t1 VALUES (3, 'three', 3)", 2, 1},
        {"UPDATE t1 SET name = 'many' WHERE id >= 2", 3, 2},
        {"DELETE FROM t1 WHERE id = 3", 5, 1},
        {"SELECT id, name, amount FROM t1 ORDER BY id", 1, 2},
    };
    for (const Step& s : aSteps) {
        RowsResult r = run(*con, s.sSql);
        // Fatal on purpose: the checks below dereference r.rows, and a failed step would also
        // spoil the counts of the steps after it.
        ASSERT_TRUE(r.err.ok()) << s.sSql << ": " << r.err.text();
        EXPECT_EQ(r.rows->activityType(), s.uActivityType) << s.sSql;
        EXPECT_EQ(r.rows->activityCount(), s.uActivityCount) << s.sSql;
        // False means that closing the rows would not send a cancel. These answers are short
        // enough to arrive whole, unlike the split response in
        // ResponseSplitIntoBundlesIsContinued, where the flag is true at first.
        EXPECT_FALSE(NorvexRowsTestAccess::cancelsOnClose(*r.rows)) << s.sSql;
    }
    // The last result: its columns from the declared types, positioned at the first record.
    RowsResult r = run(*con, "SELECT id, name, amount FROM t1 ORDER BY id");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // Fatal, because the next checks index the first three column records and need all three to be
    // there.
    ASSERT_EQ(r.rows->metadata().columnNames(), (std::vector<std::string>{"id", "name", "amount"}));
    EXPECT_EQ(r.rows->metadata().m_aColumnMetadata[0].M_uCookedDataType, T_INTEGER);
    EXPECT_EQ(r.rows->metadata().m_aColumnMetadata[1].M_uCookedDataType, T_VARCHAR);
    // For a VARCHAR the byte count is the declared length, 20 here, not the length of a stored
    // value such as 'one'.
    EXPECT_EQ(r.rows->metadata().m_aColumnMetadata[1].M_uByteCount, 20u);
    EXPECT_EQ(r.rows->metadata().m_aColumnMetadata[2].M_uCookedDataType, T_DECIMAL);
    EXPECT_EQ(r.rows->metadata().m_aColumnMetadata[2].M_uPrecision, 18);
    EXPECT_EQ(r.rows->metadata().m_aColumnMetadata[2].M_uScale, 2);
    // An empty header would make flavorOf return 0 and give a misleading mismatch, so emptiness is
    // tested first.
    ASSERT_FALSE(NorvexRowsTestAccess::currentParcelHeader(*r.rows).empty());
    EXPECT_EQ(flavorOf(NorvexRowsTestAccess::currentParcelHeader(*r.rows)), 10);

    // A second session sees the rows the first one committed.
    auto con2 = connect();
    RowsResult r2 = run(*con2, "SELECT COUNT(*) FROM t1");
    ASSERT_TRUE(r2.err.ok()) << r2.err.text();
    // The activity count is the number of rows returned. COUNT(*) returns a single row, so 1 is
    // expected here although the table holds two records.
    EXPECT_EQ(r2.rows->activityCount(), 1u);
    // The exact decimals as the database keeps them.
    auto stored = m_sql->query("SELECT amount FROM t1 ORDER BY id");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, (std::vector<std::vector<std::string>>{{"1.5"}, {"2.25"}}));
}

TEST_F(RequestsE2E, BoundValuesStayExact) {
    auto con = connect();
    ASSERT_TRUE(run(*con, "CREATE TABLE b1 (d DECIMAL(38,2), n BIGINT, s VARCHAR(10), i INTEGER)")
                    .err.ok());
    Bytes abyMin(8);
    // The smallest BIGINT is the byte 0x80 followed by seven zero bytes in big-endian order. It
    // has no positive counterpart in 64 bits, so any detour through its absolute value would show
    // up in the stored text.
    putUint64BE(abyMin.data(), uint64_t(INT64_MIN));
    // The empty names leave the ordinals 1 to 4 to tie the values to the question marks. The
    // decimal has 36 digits before the point and 2 after it, which fills DECIMAL(38,2) completely
    // and is more than a double or a 64-bit integer can hold. The last value is a null that still
    // carries its type, INTEGER with 4 bytes.
    std::vector<NamedValue> aValues{
        {"", 1, HostValue(ParseNorvexValueDecimal("123456789012345678901234567890123456.78"))},
        {"", 2, HostValue(NorvexValue(T_BIGINT, SharedBytes(abyMin)))},
        {"", 3, HostValue(newNorvexTextValue(T_VARCHAR, "abc"))},
        {"", 4, HostValue(NorvexValue::null(T_INTEGER, 0, 4))}};
    RowsResult r = run(*con, "INSERT INTO b1 VALUES (?, ?, ?, ?)", aValues);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.rows->activityCount(), 1u);
    auto stored = m_sql->query("SELECT d, n, s, i FROM b1");
    ASSERT_TRUE(stored.ok());
    // The rows come back as text, with a null shown as the word NULL, so the comparison is digit
    // by digit and no number conversion can round it.
    EXPECT_EQ(*stored,
              (std::vector<std::vector<std::string>>{{"123456789012345678901234567890123456.78",
                                                      "-9223372036854775808", "abc", "NULL"}}));
    // The request carried StatementInfo (the server takes it) and multipart data.
    const auto msgs = m_peer->messagesOfKind(testpeer::PEER_KIND_START);
    ASSERT_FALSE(msgs.empty());
    // The INSERT is the last Start message: the query on the stored rows goes straight to the
    // database and sends none. These four parcels are therefore looked for in the request that
    // carried the bound values.
    EXPECT_NE(msgs.back().findParcel(169), nullptr);
    EXPECT_NE(msgs.back().findParcel(170), nullptr);
    EXPECT_NE(msgs.back().findParcel(142), nullptr);
    EXPECT_NE(msgs.back().findParcel(143), nullptr);
}

TEST_F(RequestsE2E, MultiStatementRequest) {
    auto con = connect();
    ASSERT_TRUE(run(*con, "CREATE TABLE m1 (a INTEGER)").err.ok());
    RowsResult r =
        run(*con, "INSERT INTO m1 VALUES (1);INSERT INTO m1 VALUES (2);SELECT a FROM m1");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // Three statements travel in one request, but the rows object stops at the first statement's
    // answer. Its activity type is 2, the value the table in the first test lists for an INSERT,
    // not the 1 of the closing SELECT.
    EXPECT_EQ(r.rows->statementNumber(), 1u);
    EXPECT_EQ(r.rows->activityType(), 2);
    // Splits the raw response into parcels from its first byte after the message header; without
    // the subspan the header bytes would be taken for a parcel. Counting flavor 8 then gives one
    // parcel per statement, 3 in all.
    auto parcels = getParcelHeadersFromCurrent(
        ByteView(NorvexRowsTestAccess::responseBytes(*r.rows)).subspan(MESSAGE_HEADER_LENGTH));
    ASSERT_TRUE(parcels.ok());
    const auto nHeads =
        std::ranges::count_if(*parcels, [](ByteView p) { return flavorOf(p) == 8; });
    EXPECT_EQ(nHeads, 3);
    // A failing statement fails the whole request and rolls it back.
    RowsResult f = run(*con, "INSERT INTO m1 VALUES (3);INSERT INTO nosuch VALUES (1)");
    EXPECT_TRUE(contains(f.err.text(), "[Norvex Database] [Error 3807]")) << f.err.text();
    auto stored = m_sql->query("SELECT COUNT(*) FROM m1");
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0][0], "2");
}

TEST_F(RequestsE2E, ResponseSplitIntoBundlesIsContinued) {
    // A body limit of 256 bytes forces the split: 40 rows of the 8-character text come to 320
    // bytes before any numbers or headers are added.
    auto con = connect(",\"max_message_body\":\"256\"");
    ASSERT_TRUE(run(*con, "CREATE TABLE c1 (a INTEGER, s VARCHAR(30))").err.ok());
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(
            run(*con, "INSERT INTO c1 VALUES (" + std::to_string(i) + ", 'row text')").err.ok());
    }
    RowsResult r = run(*con, "SELECT a, s FROM c1");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.rows->activityCount(), 40u);
    // Parcels are still waiting at the peer, so closing now would have to cancel the request. The
    // same check after the loop expects false, since by then the end of the request has been
    // reached.
    EXPECT_TRUE(NorvexRowsTestAccess::cancelsOnClose(*r.rows));
    int nRecords = 0;
    // Walks the response parcel by parcel, with fetchNextParcel sending a Continue when a bundle
    // is used up. The bound of 1000 ends the loop if the end-of-request parcel never comes; the
    // record count below would then expose it.
    for (int n = 0;
         n < 1000 && flavorOf(NorvexRowsTestAccess::currentParcelHeader(*r.rows)) != PCLENDREQUEST;
         ++n) {
        // Counted before the fetch, because the rows object already stands on a parcel when the
        // loop begins; counting afterwards would miss that one.
        if (flavorOf(NorvexRowsTestAccess::currentParcelHeader(*r.rows)) == PCLRECORD) ++nRecords;
        ASSERT_TRUE(r.rows->fetchNextParcel(norvex::Context::background()).ok());
    }
    EXPECT_EQ(nRecords, 40);
    EXPECT_FALSE(NorvexRowsTestAccess::cancelsOnClose(*r.rows));
    EXPECT_GT(m_peer->messagesOfKind(testpeer::PEER_KIND_CONTINUE).size(), 1u);
}

TEST_F(RequestsE2E, FailureAndErrorAnswers) {
    auto con = connect();
    RowsResult r = run(*con, "SELECT * FROM missing_table");
    EXPECT_TRUE(
        contains(r.err.text(), "[Norvex Database] [Error 3807] no such table: missing_table"))
        << r.err.text();
    // A failed request still hands back a rows object, and closing it sends no cancel because the
    // Failure already ended the request.
    EXPECT_FALSE(NorvexRowsTestAccess::cancelsOnClose(*r.rows));
    // Under ANSI semantics the peer answers with an Error parcel.
    m_sql->setOptions({false, true});
    auto conAnsi = connect(",\"tmode\":\"ANSI\"");
    RowsResult e = run(*conAnsi, "SELEC 1");
    EXPECT_TRUE(contains(e.err.text(), "[Error 3706]")) << e.err.text();
}

TEST_F(RequestsE2E, WarningsThatAreErrors) {
    auto con = connect();
    struct Case {
        uint16_t uCode;
        bool bError;
    };
    for (const Case& c :
         {Case{5526, true}, Case{5603, true}, Case{7980, true}, Case{3212, false}}) {
        // The handler is replaced in every round and stays installed after the round ends, so it
        // captures its case by value; a reference would dangle once the loop's list is gone. The
        // scripted Success parcel carries the warning code and text, so no procedure p has to
        // exist.
        m_peer->setHandler(testpeer::PEER_KIND_START, [c](testpeer::PeerConnection& pc,
                                                          const testpeer::PeerMessage& m) {
            return testpeer::Reply::send(
                pc.response(m, {testpeer::peerSuccessParcel(1, 0, c.uCode, 29, "something to note"),
                                testpeer::peerEndRequestParcel()}));
        });
        RowsResult r = run(*con, "CALL p()");
        // The code is kept on the rows object in both outcomes: for the three warnings that are
        // raised as errors and for 3212, which stays a warning.
        EXPECT_EQ(NorvexRowsTestAccess::warningCode(*r.rows), c.uCode);
        if (c.bError) {
            EXPECT_TRUE(contains(r.err.text(), "[Norvex Database] [Error " +
                                                   std::to_string(c.uCode) + "] something to note"))
                << r.err.text();
            // The raised error wraps the warning it came from, so the original warning text stays
            // readable behind the error.
            EXPECT_TRUE(contains(r.err.text(), "Caused by [Norvex Database] [Warning"))
                << r.err.text();
        } else {
            EXPECT_TRUE(r.err.ok()) << r.err.text();
            EXPECT_EQ(NorvexRowsTestAccess::warningMessage(*r.rows),
                      "[Norvex Database] [Warning 3212] something to note");
        }
    }
}

TEST_F(RequestsE2E, TransactionSequences) {
    {
        // NORVA, autocommit off: BT before the request, nothing after it.
        auto con = connect();
        ASSERT_TRUE(run(*con, "CREATE TABLE x1 (a INTEGER)").err.ok());
        // Switching the flag sends nothing by itself. The driver acts on it at the next request,
        // which is why the expected list below has BT directly in front of the first INSERT.
        con->m_bAutoCommit = false;
        ASSERT_TRUE(run(*con, "INSERT INTO x1 VALUES (1)").err.ok());
        EXPECT_TRUE(con->m_bInTransaction);
        // Autocommit on again: the open transaction is ended with ET.
        con->m_bAutoCommit = true;
        ASSERT_TRUE(run(*con, "INSERT INTO x1 VALUES (2)").err.ok());
        EXPECT_FALSE(con->m_bInTransaction);
        // The full list also proves what is absent: no BT around the CREATE, which ran under
        // autocommit, and no second BT before the later INSERT, which still belongs to the open
        // transaction. ET follows that INSERT, so both rows end together.
        EXPECT_EQ(requestTexts(), (std::vector<std::string>{"CREATE TABLE x1 (a INTEGER)", "BT",
                                                            "INSERT INTO x1 VALUES (1)",
                                                            "INSERT INTO x1 VALUES (2)", "ET"}));
    }
    struct Case {
        const char* sTMode;
        bool bAnsiConfig;
    };
    for (const Case& c : {Case{"ANSI", false}, Case{"DEFAULT", true}}) {
        // Run by hand to start each round afresh: the list of request texts is compared from its
        // first entry on, and both rounds create a table named x2.
        SetUp();
        m_sql->setOptions({false, true});
        // With tmode DEFAULT the server's configuration decides, so the Config Response must name
        // ANSI semantics. The handler has to be in place before connect, since the configuration
        // is exchanged while connecting.
        if (c.bAnsiConfig) {
            testpeer::ConfigScenario scenario;
            scenario.aabyParcels = ansiConfigParcels();
            m_peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler(scenario));
        }
        auto con = connect(std::string(",\"tmode\":\"") + c.sTMode + "\"");
        ASSERT_TRUE(run(*con, "CREATE TABLE x2 (a INTEGER)").err.ok());
        con->m_bAutoCommit = false;
        ASSERT_TRUE(run(*con, "INSERT INTO x2 VALUES (1)").err.ok());
        EXPECT_TRUE(con->m_bInTransaction);
        con->m_bAutoCommit = true;
        ASSERT_TRUE(run(*con, "INSERT INTO x2 VALUES (2)").err.ok());
        EXPECT_FALSE(con->m_bInTransaction);
        // No BT appears under ANSI semantics, where a transaction opens by itself. With autocommit
        // on, each request is followed by COMMIT; the first INSERT has none because autocommit was
        // off, and the COMMIT after the second one ends both.
        EXPECT_EQ(requestTexts(), (std::vector<std::string>{"CREATE TABLE x2 (a INTEGER)", "COMMIT",
                                                            "INSERT INTO x2 VALUES (1)",
                                                            "INSERT INTO x2 VALUES (2)", "COMMIT"}))
            << c.sTMode;
    }
}

TEST_F(RequestsE2E, StoredProcedureInPieces) {
    auto con = connect();
    // 999,501 bytes with a three-byte character across the first cut.
    std::string sText = "CREATE PROCEDURE P1 () BEGIN ";
    // Fills up to byte 999,495; the three-byte character then takes the text to 999,498 and END to
    // 999,501. The first piece is expected to hold 999,498 bytes, so the cut moves to just behind
    // the character instead of splitting it, and only END is left for the second piece.
    sText.append(999495 - sText.size(), 'a');
    sText += "\xE2\x82\xAC";
    sText += "END";
    ASSERT_EQ(sText.size(), 999501u);
    RowsResult r = run(*con, sText);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.rows->activityType(), 104);
    EXPECT_FALSE(NorvexRowsTestAccess::cancelsOnClose(*r.rows));
    // The peer joins the pieces again; equality with the whole text shows that no byte was lost or
    // doubled at the cut.
    EXPECT_EQ(m_sql->procedures()["P1"], sText);
    const auto msgs = m_peer->messagesOfKind(testpeer::PEER_KIND_START);
    ASSERT_EQ(msgs.size(), 2u);
    const auto* q1 = msgs[0].findParcel(128);
    const auto* q2 = msgs[1].findParcel(128);
    ASSERT_TRUE(q1 && q2);
    // The first two bytes are the piece's number, counted from 1, and the third marks the last
    // piece: {0, 1, 0} is piece 1 with more to come, {0, 2, 1} is piece 2 and the end.
    EXPECT_EQ(q1->abyData, (Bytes{0, 1, 0}));
    EXPECT_EQ(q2->abyData, (Bytes{0, 2, 1}));
    EXPECT_TRUE(q1->bLongHeader);
    // The second piece has only 3 bytes of text and still uses the long header. In a text sent in
    // pieces the header form does not depend on the size of the single piece.
    EXPECT_TRUE(q2->bLongHeader);
    EXPECT_EQ(msgs[0].findParcel(69)->abyData.size(), 999498u);
    EXPECT_EQ(msgs[1].findParcel(69)->abyData.size(), 3u);
    EXPECT_NE(msgs[0].findParcel(85), nullptr);
    // Only the first piece carries the parcel of flavor 85; the continuation goes without it.
    EXPECT_EQ(msgs[1].findParcel(85), nullptr);
}

// A procedure's text in one piece: its MultiQSR parcel takes the 8-byte
// header only when the text is too long for a 4-byte parcel header (65,532
// bytes and more), never at the lengths just below.
TEST_F(RequestsE2E, AProcedureTextTakesTheLongHeaderOnlyWhereTheShortCannotHoldIt) {
    auto con = connect();
    const struct {
        size_t nText;
        // The limit lies between the third and the fourth length: 65,531 bytes plus the 4-byte
        // header make 65,535, the largest number 16 bits hold, while 65,532 bytes would make
        // 65,536.
        bool bLong;
    } aCases[] = {{65527, false}, {65528, false}, {65531, false}, {65532, true}, {65533, true}};
    for (size_t i = 0; i < std::size(aCases); ++i) {
        SCOPED_TRACE(aCases[i].nText);
        std::string sText = "REPLACE PROCEDURE P" + std::to_string(i) + " () BEGIN ";
        // Keeps back 3 bytes for END, so the finished text has exactly nText bytes whatever the
        // length of its opening words.
        sText.append(aCases[i].nText - 3 - sText.size(), 'a');
        sText += "END";
        RowsResult r = run(*con, sText);
        ASSERT_TRUE(r.err.ok()) << r.err.text().substr(0, 300);
        const auto msgs = m_peer->messagesOfKind(testpeer::PEER_KIND_START);
        ASSERT_FALSE(msgs.empty());
        const auto* q = msgs.back().findParcel(128);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->bLongHeader, aCases[i].bLong);
        EXPECT_EQ(msgs.back().findParcel(69)->abyData.size(), aCases[i].nText);
    }
}

TEST_F(RequestsE2E, CancelBetweenPiecesSendsTheEmptyLastPiece) {
    auto con = connect();
    auto [ctx, cancel] = Context::background().withCancel();
    auto startHandler = m_sql->startHandler();
    auto fnCancel = cancel;
    // Wraps the peer's normal Start handler: the cancel fires when piece 1 arrives, and the piece
    // is still answered as usual. The driver therefore finds the cancelled context after a
    // complete exchange, between two pieces and not in the middle of a wait.
    m_peer->setHandler(
        testpeer::PEER_KIND_START,
        [startHandler, fnCancel](testpeer::PeerConnection& pc, const testpeer::PeerMessage& m) {
            const auto* q = m.findParcel(128);
            // The size is tested before the index, and byte 1 is the low byte of the piece number,
            // so only the first piece triggers the cancel.
            if (q && q->abyData.size() == 3 && q->abyData[1] == 1) fnCancel();
            return startHandler(pc, m);
        });
    std::string sText = "REPLACE PROCEDURE P2 () BEGIN ";
    // Long enough for three pieces of just under a million bytes each. Seeing only two messages
    // below shows that the remaining text was given up.
    sText.append(2100000 - sText.size(), 'c');
    RowsResult r = run(*con, sText, {}, ctx);
    EXPECT_TRUE(contains(r.err.text(), "[Error 530]")) << r.err.text().substr(0, 300);
    const auto msgs = m_peer->messagesOfKind(testpeer::PEER_KIND_START);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].findParcel(128)->abyData, (Bytes{0, 1, 0}));
    // Number 2 with the last-piece mark and, as the next check shows, no text: the peer learns
    // that the sequence is over without receiving the rest of the procedure.
    EXPECT_EQ(msgs[1].findParcel(128)->abyData, (Bytes{0, 2, 1}));
    EXPECT_TRUE(msgs[1].findParcel(69)->abyData.empty());
}

TEST_F(RequestsE2E, CancelAnsweredBySuccessfulAbortIsAnInterrupt) {
    // The server drops the request when the Abort arrives and answers the
    // Abort with a success: the request is still interrupted, and the Abort's
    // reply is not read as the request's answer.
    auto con = connect();
    auto [ctx, cancel] = Context::background().withCancel();
    auto startHandler = m_sql->startHandler();
    auto fnCancel = cancel;
    m_peer->setHandler(testpeer::PEER_KIND_START,
                       [startHandler, fnCancel](testpeer::PeerConnection& pc,
                                                const testpeer::PeerMessage& m) -> testpeer::Reply {
                           const auto* p = m.findParcel(69);
                           // Only the text SLOW is held back. Everything else goes to the normal
                           // handler, which the SELECT at the end of the test relies on.
                           if (p && std::string(p->abyData.begin(), p->abyData.end()) == "SLOW") {
                               // Cancelling from inside the handler guarantees that the request
                               // has already reached the peer, so the driver has to send an Abort
                               // and cannot simply skip the request.
                               fnCancel();
                               testpeer::Reply r;  // never answered: the Abort ends the wait
                               r.durDelay = 60s;
                               return r;
                           }
                           return startHandler(pc, m);
                       });
    constexpr uint8_t KIND_ABORT = 7;
    m_peer->setHandler(KIND_ABORT, [](testpeer::PeerConnection& pc,
                                      const testpeer::PeerMessage& m) {
        return testpeer::Reply::send(pc.response(m, {testpeer::peerSuccessParcel(1, 0, 0, 28)}));
    });
    RowsResult r = run(*con, "SLOW", {}, ctx);
    EXPECT_TRUE(contains(r.err.text(), "[Error 530]")) << r.err.text().substr(0, 400);
    // The connection goes on with the next request's own answer.
    RowsResult next = run(*con, "SELECT 1");
    EXPECT_TRUE(next.err.ok()) << next.err.text().substr(0, 400);
}
