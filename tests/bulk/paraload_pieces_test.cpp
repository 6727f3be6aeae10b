// A load session's rows read where they lie in the call's converted rows:
// the request composed from a piece of the batch (every n-th row, each with
// its row number) against the bytes of the same rows copied with their
// row-number values appended, and the manager handing every session its
// rows piece by piece, converted as they are handed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "base/ByteOrder.h"
#include "scripted_load.h"
#include "session/values/BoundBatch.h"
#include "session/values/NorvexValue.h"
#include "support/CaptureStdout.h"
#include "support/HeldRowSource.h"
#include "support/RowsTestAccess.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"

namespace norvex::testing {
namespace {

using Bytes = std::vector<uint8_t>;

HostValue integer(int32_t n) {
    Bytes aby(4);
    putUint32BE(aby.data(), uint32_t(n));
    return HostValue(NorvexValue(T_INTEGER, SharedBytes(aby)));
}

struct LoadSession {
    std::unique_ptr<norvexConnection> con;
    std::unique_ptr<NorvexRows> rows;

    explicit LoadSession(uint32_t uRequestLimit) {
        ConParams params;
        params.M_sPartition = "paraload";
        params.m_sessionRole = SessionRole::Load;
        con = std::make_unique<norvexConnection>(params);
        con->m_config = std::make_shared<config>();
        rows = std::make_unique<NorvexRows>(norvexStatement{con.get(), ""});
        NorvexRowsTestAccess::requestLimit(*rows) = uRequestLimit;
    }

    Result<composedRequest> compose(const HostBatch& batch, const loadRowsPiece* pPiece) {
        return rows->composeRequestMessage({{"", 1, HostValue(batch)}}, {}, {0, SIZE_MAX, pPiece});
    }
};

Bytes bodyOf(const Bytes& msg) { return Bytes(msg.begin() + MESSAGE_HEADER_LENGTH, msg.end()); }

TEST(ParaLoadPieces, APieceIsEveryNthRowWithItsNumber) {
    // Rows of one INTEGER; the piece takes rows 1 and 3, numbered 11 and 13.
    const HostBatch batch = {{integer(0)}, {integer(1)}, {integer(2)}, {integer(3)}};
    const loadRowsPiece piece{1, 2, 2, true, 11};
    LoadSession s(1000);
    Result<composedRequest> msg = s.compose(batch, &piece);
    ASSERT_TRUE(msg.ok()) << msg.error().text();
    // IndicData: one indicator byte for the two values, the value, the
    // number; then the load session's Resp parcel.
    // clang-format off
    EXPECT_EQ(bodyOf(msg->aby), (Bytes{0, 68, 0, 13, 0, 0, 0, 0, 1, 0, 0, 0, 11,   // row 1, number 11
                                   0, 68, 0, 13, 0, 0, 0, 0, 3, 0, 0, 0, 13,   // row 3, number 13
                                   0, 4, 0, 6, 0xFE, 0x50}));                  // Resp
    // clang-format on
    EXPECT_EQ(msg->nRows, 2u);

    // Room for one row: the request holds row 1 and says how many it took.
    LoadSession cut(6 + 13);
    msg = cut.compose(batch, &piece);
    ASSERT_TRUE(msg.ok()) << msg.error().text();
    EXPECT_EQ(bodyOf(msg->aby),
              (Bytes{0, 68, 0, 13, 0, 0, 0, 0, 1, 0, 0, 0, 11, 0, 4, 0, 6, 0xFE, 0x50}));
    EXPECT_EQ(msg->nRows, 1u);

    // A first row that alone does not fit is named by its load row number.
    LoadSession tiny(6 + 12);
    msg = tiny.compose(batch, &piece);
    ASSERT_FALSE(msg.ok());
    EXPECT_NE(msg.error().text().find("Batch row 11 takes 13 bytes in a load request, more than "
                                      "the 12 bytes that the request limit of 18 bytes leaves"),
              std::string::npos)
        << msg.error().text();
}

TEST(ParaLoadPieces, APieceComposesAsItsRowsCopiedWithTheirNumbers) {
    // Eight values, so that the row number needs a second indicator byte;
    // NULLs of a fixed and of a varying width; texts of several lengths.
    HostBatch batch;
    for (int r = 0; r < 23; ++r) {
        HostRow row;
        for (int c = 0; c < 6; ++c)
            row.push_back((r + c) % 5 == 0 ? HostValue(NorvexValue::null(T_INTEGER, 0, 4))
                                           : integer(r * 10 + c));
        row.push_back(r % 3 == 0 ? HostValue(NorvexValue::null(T_VARCHAR, 0, 0))
                                 : HostValue(newNorvexTextValue(
                                       T_VARCHAR, std::string(size_t(r % 7) + 1, 'x'))));
        row.push_back(integer(-r));
        batch.push_back(std::move(row));
    }
    struct Case {
        const char* sName;
        loadRowsPiece piece;
        uint32_t uRequestLimit;
    };
    const Case aCases[] = {
        {"every row, numbered", {0, 1, 23, true, 1}, 100000},
        {"every third from the second", {1, 3, 8, true, 40}, 100000},
        {"a count beyond the batch is cut at its end", {4, 8, 9, true, 7}, 100000},
        {"records without numbers", {2, 4, 6, false, 0}, 100000},
        {"cut by the request limit", {0, 2, 12, true, 1}, 200},
        {"numbers wrap as 32-bit values", {0, 1, 3, true, 0xFFFFFFFEu}, 100000},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        HostBatch copy;
        for (size_t k = 0; k < c.piece.uCount; ++k) {
            const size_t i = c.piece.uFirst + k * c.piece.uStride;
            if (i >= batch.size()) break;
            HostRow row = batch[i];
            if (c.piece.bNumbered)
                row.push_back(
                    loadRowNumberValue(uint32_t(c.piece.uFirstRowNumber + i - c.piece.uFirst)));
            copy.push_back(std::move(row));
        }
        LoadSession viewed(c.uRequestLimit), copied(c.uRequestLimit);
        Result<composedRequest> a = viewed.compose(batch, &c.piece);
        Result<composedRequest> b = copied.compose(copy, nullptr);
        ASSERT_TRUE(a.ok()) << a.error().text();
        ASSERT_TRUE(b.ok()) << b.error().text();
        EXPECT_EQ(a->aby, b->aby);
        EXPECT_EQ(a->nRows, b->nRows);
    }
}

TEST(ParaLoadPieces, ATracedRequestListsThePieceAsTheRowsItCarries) {
    // The piece is read where it lies whatever the log mask; the trace line
    // shows the rows as the request carries them, numbers included.
    const HostBatch batch = {{integer(5)}, {integer(6)}, {integer(7)}, {integer(8)}};
    const loadRowsPiece piece{1, 2, 2, true, 21};
    LoadSession s(1000);
    s.con->m_params.M_uLog = LOG_TRACE;
    const std::string sOut = norvex::test::captureStdout([&] {
        (void)newNorvexRows(norvexStatement{s.con.get(), ""}, Context::background(),
                            {{"", 1, HostValue(batch)}}, false, &piece);
    });
    EXPECT_NE(sOut.find("> enter newNorvexRows  bind=[[[6 21] [8 23]]]"), std::string::npos)
        << sOut;
}

// Records what each load session is handed, then lets the scripted session
// do what a server would.
struct HandedPiece {
    std::string sSession;
    size_t nBatchRows;  // the rows of the batch value the piece lies in
    bool bConverted;    // whether the piece's first value is a typed value
    loadRowsPiece piece;
};

class RecordingSession : public BulkSession {
  public:
    RecordingSession(std::unique_ptr<BulkSession> inner, std::vector<HandedPiece>& handed)
        : m_inner(std::move(inner)), m_handed(handed) {}
    norvexConnection& con() override { return m_inner->con(); }
    BulkExecResult exec(const Context& ctx, const std::string& sText,
                        std::vector<NamedValue> a) override {
        return m_inner->exec(ctx, sText, std::move(a));
    }
    BulkQueryResult query(const Context& ctx, const std::string& sText,
                          const BulkRowSink& onRow) override {
        return m_inner->query(ctx, sText, onRow);
    }
    BulkPrepared prepare(const Context& ctx, const std::string& sText) override {
        return m_inner->prepare(ctx, sText);
    }
    Error sendOnly(const Context& ctx, std::vector<NamedValue> a) override {
        return m_inner->sendOnly(ctx, std::move(a));
    }
    Result<size_t> sendPiece(const Context& ctx, const HostValue& batch,
                             const loadRowsPiece& piece) override {
        const HostBatch& rows = batch.batch();
        const bool bConverted = piece.uFirst < rows.size() && !rows[piece.uFirst].empty() &&
                                rows[piece.uFirst].front().kind() == HostKind::Value;
        m_handed.push_back(
            {static_cast<ScriptedSession&>(*m_inner).m_sName, rows.size(), bConverted, piece});
        return m_inner->sendPiece(ctx, batch, piece);
    }
    BulkExecResult receiveOnly(const Context& ctx) override { return m_inner->receiveOnly(ctx); }
    Error close() override { return m_inner->close(); }

  private:
    std::unique_ptr<BulkSession> m_inner;
    std::vector<HandedPiece>& m_handed;
};

// A load whose sessions are handed what their requests were given.
struct RecordedLoad {
    ScriptedLoad load{"INSERT INTO d.t (a, b) VALUES (?, ?)"};
    std::vector<HandedPiece> handed;
    ParaLoadManagerResult m;

    RecordedLoad(uint32_t uSessions, size_t nMaxRowsPerRequest) {
        load.server.aParams = {column("a", T_VARCHAR, 20), column("b", T_INTEGER, 4, 10)};
        load.server.uAMPCount = uSessions;
        load.server.nMaxRowsPerRequest = nMaxRowsPerRequest;
        BulkSeams seams = load.seams();
        seams.open = [open = seams.open, this](const std::string& sJson, const Context& ctx) {
            OpenedBulkSession o = open(sJson, ctx);
            if (o.session && o.session->con().m_params.isLoadSession())
                o.session = std::make_unique<RecordingSession>(std::move(o.session), handed);
            return o;
        };
        m = newParaLoadManager(load.appRows, Context::background(), std::move(seams));
    }

    static HostBatch rowsOf(size_t nRows) {
        HostBatch rows;
        for (size_t i = 1; i <= nRows; ++i)
            rows.push_back({HostValue("v" + std::to_string(i)), HostValue(int32_t(i))});
        return rows;
    }
    Error insert(size_t nRows, uint64_t& uCount) {
        return m.manager->executeInsert(uCount, {NamedValue{"", 1, HostValue(rowsOf(nRows))}},
                                        Context::background());
    }
};

// A request that takes fewer rows than its piece leaves the rest converted
// for the next: every row is read twice, once by the check before the first
// request and once as its piece is converted, however the requests cut.
TEST(ParaLoadPieces, RowsARequestDidNotTakeAreNotConvertedAgain) {
    RecordedLoad l(3, 3);
    ASSERT_TRUE(l.m.err.ok()) << l.m.err.text();
    const auto source = std::make_shared<test::heldRowSource>(RecordedLoad::rowsOf(20));
    uint64_t uCount = 0;
    ASSERT_TRUE(
        l.m.manager
            ->executeInsert(uCount, {NamedValue{"", 1, HostValue(source)}}, Context::background())
            .ok());
    EXPECT_EQ(uCount, 20u);
    // The first row is also read for its count of values.
    std::vector<int> anExpected(20, 2);
    anExpected[0] = 3;
    EXPECT_EQ(source->reads(), anExpected);
    EXPECT_EQ(l.load.server.rowsBySession["load0"],
              (std::vector<uint32_t>{1, 4, 7, 10, 13, 16, 19}));
}

TEST(ParaLoadPieces, EverySessionIsHandedItsRowsConvertedPieceByPiece) {
    RecordedLoad l(3, 3);
    ASSERT_TRUE(l.m.err.ok()) << l.m.err.text();
    uint64_t uCount = 0;
    ASSERT_TRUE(l.insert(20, uCount).ok());
    EXPECT_EQ(uCount, 20u);
    // Three sessions of 7, 7 and 6 rows, three rows a request: three
    // pieces for sessions 0 and 1, two for session 2.
    ASSERT_EQ(l.handed.size(), 8u);
    // Session 0 is handed rows 1, 4, 7, ... converted side by side, and,
    // after each cut, a piece of what one request took, what did not fit
    // first: (first number, rows).
    std::vector<std::tuple<uint32_t, size_t>> a0;
    for (const HandedPiece& h : l.handed) {
        EXPECT_TRUE(h.bConverted);
        if (h.sSession != "load0") continue;
        EXPECT_EQ(h.piece.uStride, 1u);
        EXPECT_EQ(h.piece.uNumberStride, 3u);
        EXPECT_TRUE(h.piece.bNumbered);
        a0.emplace_back(h.piece.uFirstRowNumber, h.piece.uCount);
    }
    EXPECT_EQ(a0, (std::vector<std::tuple<uint32_t, size_t>>{{1, 7}, {10, 3}, {19, 1}}));
    EXPECT_EQ(l.load.server.rowsBySession["load0"],
              (std::vector<uint32_t>{1, 4, 7, 10, 13, 16, 19}));
    EXPECT_EQ(l.load.server.rowsBySession["load2"], (std::vector<uint32_t>{3, 6, 9, 12, 15, 18}));
}

// What is logged chooses nothing: with DEBUG or TRACE the sessions are
// handed the same pieces, converted as they are handed on, and DEBUG lists
// every value of every row (its row number too) once, as its piece is
// converted, naming its session and its place among the session's rows.
TEST(ParaLoadPieces, ALoggedLoadHandsOnTheSamePieces) {
    std::vector<std::tuple<std::string, uint32_t, size_t>> aUnlogged;
    for (const uint64_t uLog : {uint64_t(0), LOG_DEBUG, LOG_TRACE}) {
        SCOPED_TRACE(uLog);
        RecordedLoad l(3, 3);
        ASSERT_TRUE(l.m.err.ok()) << l.m.err.text();
        l.load.appCon->m_params.M_uLog = uLog;
        uint64_t uCount = 0;
        Error err;
        const std::string sOut = norvex::test::captureStdout([&] { err = l.insert(20, uCount); });
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(uCount, 20u);
        std::vector<std::tuple<std::string, uint32_t, size_t>> aHanded;
        for (const HandedPiece& h : l.handed) {
            EXPECT_TRUE(h.bConverted);
            aHanded.emplace_back(h.sSession, h.piece.uFirstRowNumber, h.piece.uCount);
        }
        if (uLog == 0) aUnlogged = aHanded;
        EXPECT_EQ(aHanded, aUnlogged);
        size_t nLines = 0;
        for (size_t k = sOut.find("aaBatchValuesInternal"); k != std::string::npos;
             k = sOut.find("aaBatchValuesInternal", k + 1))
            ++nLines;
        EXPECT_EQ(nLines, uLog == LOG_DEBUG ? 20u * 3 : 0u);
        if (uLog != LOG_DEBUG) continue;
        // Row 14 is session 1's fifth: its text, and its row number.
        EXPECT_NE(sOut.find("m_nParaLoadConIndex=1 m_aBindMetadata[0]={448 449 3 0 0 0 0} "
                            "NorvexValue(VARCHAR) aaBatchValuesInternal[4][0]=NamedValuev14 "
                            "(len=3)"),
                  std::string::npos)
            << sOut;
        EXPECT_NE(sOut.find("m_nParaLoadConIndex=1 appended RowNumber NorvexValue(INTEGER) "
                            "aaBatchValuesInternal[4][2]=NamedValue14 (len=2)"),
                  std::string::npos)
            << sOut;
    }
}

// However many rows a call has, the converted rows that a session holds are
// at most one piece: the rows its request carries are let go once sent, and
// the next piece is converted into their storage. A piece grows while
// requests take it whole, and shrinks to what one request took.
TEST(ParaLoadPieces, ConvertedRowsHeldAreAPieceWhateverTheCallsSize) {
    // More rows a session than two pieces.
    const size_t nRows = 4 * MAX_PIECE_ROWS + 2000;
    for (const size_t nPerRequest : {size_t(0), size_t(700)}) {
        SCOPED_TRACE(nPerRequest);
        RecordedLoad l(2, nPerRequest);
        ASSERT_TRUE(l.m.err.ok()) << l.m.err.text();
        uint64_t uCount = 0;
        ASSERT_TRUE(l.insert(nRows, uCount).ok());
        EXPECT_EQ(uCount, nRows);
        size_t nMost = 0;
        for (const HandedPiece& h : l.handed) nMost = std::max(nMost, h.nBatchRows);
        // One piece, at most twice what a request took whole, or the
        // largest piece.
        EXPECT_LE(nMost, nPerRequest ? std::max(2 * nPerRequest, MAX_PIECE_ROWS) : MAX_PIECE_ROWS);
        // Every row arrived once, in its session's order.
        const auto& by = l.load.server.rowsBySession;
        ASSERT_EQ(by.at("load0").size() + by.at("load1").size(), nRows);
        for (size_t k = 0; k < by.at("load1").size(); ++k)
            ASSERT_EQ(by.at("load1")[k], 2 * k + 2) << k;
    }
}

// A bad value in the last row fails the call with the conversion's message
// before any session is handed a row.
TEST(ParaLoadPieces, ABadValueAnywhereFailsBeforeAnyRowIsSent) {
    RecordedLoad l(2, 0);
    ASSERT_TRUE(l.m.err.ok()) << l.m.err.text();
    HostBatch rows;
    for (int i = 1; i <= 5000; ++i) rows.push_back({HostValue("v"), HostValue(int32_t(i))});
    rows.back()[1] = HostValue(int64_t(5000));
    uint64_t uCount = 0;
    Error err = l.m.manager->executeInsert(uCount, {NamedValue{"", 1, HostValue(rows)}},
                                           Context::background());
    EXPECT_NE(err.text().find("[Error 502] Batch row 5000 bound parameter 2 type BIGINT (600) "
                              "differs from batch row 1 type INTEGER (496)"),
              std::string::npos)
        << err.text();
    EXPECT_TRUE(l.handed.empty());
    EXPECT_TRUE(l.load.server.rowsBySession.empty());
}

}  // namespace
}  // namespace norvex::testing
