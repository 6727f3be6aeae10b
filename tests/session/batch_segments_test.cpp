// Cutting a batch into segments that each fit one request message, the
// length a row takes in a request, and the per-row error entries and texts
// of a batch (row numbers above 65535 included).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/Version.h"
#include "session/binds/BatchValues.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/NorvexValue.h"
#include "support/HeldRowSource.h"
#include "support/RequestErrorsTestAccess.h"
#include "support/RowsFixture.h"
#include "support/RowsTestAccess.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"

using namespace norvex;

namespace {

using Bytes = std::vector<uint8_t>;

struct Fixture : norvex::testing::RowsOnConnection {
    explicit Fixture(bool bUseLOB = false) {
        rows->m_options.m_bUseLOB = bUseLOB;
        NorvexRowsTestAccess::requestLimit(*rows) = 1000000;
    }
};

// A row of one present VARCHAR of n bytes: its data parcel is a 4-byte
// header, one indicator byte, a 2-byte length and the n bytes.
HostRow varcharRow(size_t n) {
    return {HostValue(NorvexValue(T_VARCHAR, SharedBytes(Bytes(n, 'x'))))};
}

HostBatch rowsOf(size_t nRows, size_t nBytes) { return HostBatch(nRows, varcharRow(nBytes)); }

}  // namespace

TEST(BatchSegments, CutByRowCountAndByBudget) {
    struct Case {
        const char* sName;
        HostBatch batch;
        uint64_t uBudget;
        std::vector<uint32_t> aWant;
    };
    // Rows of 86 text bytes take 93 bytes in a request.
    HostBatch mixed = rowsOf(3, 86);
    mixed.push_back(varcharRow(893));  // 900 bytes: a segment of its own
    mixed.push_back(varcharRow(0));    // 7 bytes: joins it (907)
    mixed.push_back(varcharRow(86));   // 1000 would pass 999
    const Case aCases[] = {
        {"one row", rowsOf(1, 1), 1000, {0, 1}},
        {"16383 rows are one segment", rowsOf(16383, 1), 1000000000, {0, 16383}},
        {"16384 rows are two", rowsOf(16384, 1), 1000000000, {0, 16383, 16384}},
        {"three full segments and one row",
         rowsOf(3 * 16383 + 1, 0),
         1000000000,
         {0, 16383, 32766, 49149, 49150}},
        {"ten rows of 93 bytes fill 930 of 1000", rowsOf(25, 86), 1000, {0, 10, 20, 25}},
        {"rows that fill the budget exactly stay together", rowsOf(4, 243), 1000, {0, 4}},
        {"a big row starts its own segment", mixed, 999, {0, 3, 5, 6}},
        {"a row of exactly the budget", rowsOf(2, 993), 1000, {0, 1, 2}},
    };
    for (const Case& c : aCases) {
        Fixture f;
        Result<std::vector<uint32_t>> r = f.rows->batchSegmentBoundaries(c.batch, c.uBudget);
        ASSERT_TRUE(r.ok()) << c.sName << ": " << r.error().text();
        EXPECT_EQ(*r, c.aWant) << c.sName;
    }
}

TEST(BatchSegments, EveryRowIsInExactlyOneSegmentThatFits) {
    std::mt19937 gen(20261213);
    for (int nRun = 0; nRun < 12; ++nRun) {
        const bool bUseLOB = nRun % 2 == 1;
        Fixture f(bUseLOB);
        const uint64_t uBudget = 2000 + gen() % 200000;
        HostBatch batch;
        const size_t nRows = 1 + gen() % 20000;
        // Mostly small rows; now and then one near the budget.
        for (size_t i = 0; i < nRows; ++i) {
            const size_t nMax = gen() % 500 == 0 ? size_t(uBudget) - 20 : 40;
            batch.push_back(varcharRow(gen() % (nMax + 1)));
        }
        Result<std::vector<uint32_t>> r = f.rows->batchSegmentBoundaries(batch, uBudget);
        ASSERT_TRUE(r.ok()) << r.error().text();
        const std::vector<uint32_t>& aB = *r;
        ASSERT_GE(aB.size(), 2u);
        EXPECT_EQ(aB.front(), 0u);
        EXPECT_EQ(aB.back(), nRows);
        for (size_t s = 0; s + 1 < aB.size(); ++s) {
            ASSERT_LT(aB[s], aB[s + 1]) << "empty segment " << s;
            ASSERT_LE(aB[s + 1] - aB[s], MAX_BATCH_SEGMENT_ROWS);
            uint64_t uBytes = 0;
            for (uint32_t i = aB[s]; i < aB[s + 1]; ++i)
                uBytes += f.rows->dataParcelLength(batch[i]);
            ASSERT_LE(uBytes, uBudget) << "segment " << s;
            // No segment ends early: the next row would not have fitted.
            if (s + 2 < aB.size() && aB[s + 1] - aB[s] < MAX_BATCH_SEGMENT_ROWS) {
                EXPECT_GT(uBytes + f.rows->dataParcelLength(batch[aB[s + 1]]), uBudget);
            }
        }
    }
}

// A row above the budget forms a segment of its own, wherever it stands.
TEST(BatchSegments, ARowAboveTheBudgetFormsASegmentOfItsOwn) {
    struct Case {
        std::vector<size_t> aiBig;
        std::vector<uint32_t> aBoundaries;
    };
    const Case aCases[] = {
        {{0}, {0, 1, 5}},
        {{2}, {0, 2, 3, 5}},
        {{4}, {0, 4, 5}},
        {{1, 2}, {0, 1, 2, 3, 5}},
    };
    for (const Case& c : aCases) {
        Fixture f;
        HostBatch batch = rowsOf(5, 10);
        for (size_t i : c.aiBig) batch[i] = varcharRow(994);  // 1001 bytes
        Result<std::vector<uint32_t>> r = f.rows->batchSegmentBoundaries(batch, 1000);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(*r, c.aBoundaries);
    }
}

TEST(BatchSegments, RowLengthIsTheComposedParcelsLength) {
    const auto integer = [](int32_t n) {
        Bytes aby(4);
        putUint32BE(aby.data(), uint32_t(n));
        return HostValue(NorvexValue(T_INTEGER, SharedBytes(aby)));
    };
    struct Case {
        const char* sName;
        HostRow row;
    };
    const Case aCases[] = {
        {"no values", {}},
        {"integer", {integer(7)}},
        {"nine values: two indicator bytes",
         {integer(1), integer(2), integer(3), integer(4), integer(5), integer(6), integer(7),
          integer(8), integer(9)}},
        {"NULL INTEGER takes its width", {HostValue(newNorvexBoundNull(T_INTEGER, 0, 0, 0, 0))}},
        {"NULL VARCHAR takes its length field",
         {HostValue(newNorvexBoundNull(T_VARCHAR, 0, 0, 0, 0))}},
        {"NULL TIMESTAMP(6)", {HostValue(newNorvexBoundNull(T_TIMESTAMP, 0, 0, 6, 0))}},
        {"body just below the long header", {varcharRow(65528)[0]}},
        {"body that needs the long header", {varcharRow(65529)[0]}},
        {"deferred CLOB token",
         {HostValue(NorvexValue(T_CLOB_AS_DEFERRED, SharedBytes(Bytes{0, 0, 0, 1})))}},
    };
    for (bool bUseLOB : {false, true}) {
        Fixture f(bUseLOB);
        for (const Case& c : aCases) {
            Result<Bytes> aby = f.rows->composeDataParcel(c.row);
            ASSERT_TRUE(aby.ok()) << c.sName;
            EXPECT_EQ(f.rows->dataParcelLength(c.row), aby->size() + (bUseLOB ? 4 : 0))
                << c.sName << " lob=" << bUseLOB;
        }
    }
}

TEST(BatchSegments, BudgetIsTheRequestLimitLessTheOtherParcels) {
    Fixture f;
    f.rows->m_options.m_sNativeSQL = "INSERT INTO t VALUES (?)";
    bindMetadata b;
    b.m_uCookedDataType = T_INTEGER;
    b.m_uNullableDataType = T_INTEGER + 1;
    b.m_uByteCount = 4;
    // Options (4 + 10), IndicRequest (4 + 24), DataInfo (4 + 2 + 4), BigResp (4 + 4).
    NorvexRowsTestAccess::requestLimit(*f.rows) = 1000;
    Result<uint64_t> u = f.rows->batchDataBudget({b});
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(*u, 1000u - 14 - 28 - 10 - 8);
    NorvexRowsTestAccess::requestLimit(*f.rows) = 60;
    EXPECT_FALSE(f.rows->batchDataBudget({b}).ok());
}

TEST(BatchErrors, EntriesAboveRow65535KeepTheirRowNumbers) {
    Fixture f;
    NorvexRows& rows = *f.rows;
    NorvexRowsTestAccess::batchStatementErrors(rows)[65537] = {2801,
                                                               "Duplicate unique prime key error"};
    Error err = rows.generateBatchErrors(65536, 65538, Error::fromText("segment failed"));
    EXPECT_TRUE(err.isError());
    Error errFirst;
    const std::vector<std::string> a = rows.batchRowErrors(65538, errFirst).texts();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_NE(a[0].find("Batched statement 65536 failed to execute because of Norvex SQL Driver "
                        "error 529"),
              std::string::npos)
        << a[0];
    EXPECT_NE(a[1].find("Batched statement 65537 failed to execute because of Norvex Database "
                        "error 2801, Duplicate unique prime key error"),
              std::string::npos)
        << a[1];
    EXPECT_NE(a[2].find("Batched statement 65538 failed to execute because of Norvex SQL Driver "
                        "error 529, An failure occurred while executing a batch request. The "
                        "statement 65538 was not executed."),
              std::string::npos)
        << a[2];
}

TEST(BatchErrors, ListTextsNameRowAndCount) {
    Fixture f;
    NorvexRows& rows = *f.rows;
    NorvexRowsTestAccess::batchStatementErrors(rows)[3] = {
        529,
        "An failure occurred while executing a batch "
        "request. The statement 3 was not executed."};
    NorvexRowsTestAccess::batchStatementErrors(rows)[70000] = {2801,
                                                               "Duplicate unique prime key error"};
    NorvexRowsTestAccess::batchStatementErrors(rows)[70001] = {2801,
                                                               "beyond the batch: not listed"};
    const std::string sVersion = G_sVersionNumber.get();
    Error errFirst;
    const RequestErrors list = rows.batchRowErrors(70000, errFirst);
    const std::vector<std::string> a = list.texts();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(errFirst.kind(), ErrorKind::Driver);
    EXPECT_EQ(errFirst.text(), a[0]);
    EXPECT_EQ(a[0].substr(0, a[0].find('\n')),
              "[Version " + sVersion +
                  "] [Session 0] [Norvex SQL Driver] [Error 529] Batch request failed to execute "
                  "2 of 70000 batched statements. Batched statement 3 failed to execute because "
                  "of Norvex SQL Driver error 529, An failure occurred while executing a batch "
                  "request. The statement 3 was not executed.");
    EXPECT_NE(a[1].find("\n at "), std::string::npos) << a[1];
    EXPECT_EQ(a[1].substr(0, a[1].find('\n')),
              "[Version " + sVersion +
                  "] [Session 0] [Norvex Database] [Error 2801] Batch request failed to execute 2 "
                  "of 70000 batched statements. Batched statement 70000 failed to execute because "
                  "of Norvex Database error 2801, Duplicate unique prime key error");
}

// Rows not executed are named by ranges that can overlap (a cancel after a
// failed segment names the batch from its start again): each row is listed
// once, in order, and a row the server refused keeps the server's error.
TEST(BatchErrors, RowsNotExecutedAreListedOnceInOrder) {
    Fixture f;
    NorvexRows& rows = *f.rows;
    NorvexRowsTestAccess::batchStatementErrors(rows)[4] = {2801, "taken"};
    NorvexRowsTestAccess::batchStatementErrors(rows)[9] = {2801, "taken"};
    (void)rows.generateBatchErrors(2, 5, Error::fromText("segment failed"));
    (void)rows.generateBatchErrors(7, 7, Error::fromText("segment failed"));
    (void)rows.generateBatchErrors(1, 3, Error::fromText("cancelled"));
    Error errFirst;
    const std::vector<std::string> a = rows.batchRowErrors(9, errFirst).texts();
    const std::vector<std::pair<int, int>> aExpected = {{1, 529}, {2, 529}, {3, 529}, {4, 2801},
                                                        {5, 529}, {7, 529}, {9, 2801}};
    ASSERT_EQ(a.size(), aExpected.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const auto [nRow, nCode] = aExpected[i];
        const std::string sRow = std::to_string(nRow);
        const std::string sCause =
            nCode == 529 ? "Norvex SQL Driver error 529, An failure occurred while executing a "
                           "batch request. The statement " +
                               sRow + " was not executed."
                         : "Norvex Database error 2801, taken";
        EXPECT_EQ(a[i].substr(0, a[i].find('\n')),
                  "[Version " + std::string(G_sVersionNumber.get()) + "] [Session 0] [" +
                      (nCode == 529 ? "Norvex SQL Driver" : "Norvex Database") + "] [Error " +
                      std::to_string(nCode) +
                      "] Batch request failed to execute 7 of 9 batched statements. Batched "
                      "statement " +
                      sRow + " failed to execute because of " + sCause);
    }
}

// Rows not executed stay runs of rows in the list the connection keeps, not
// an entry each: a large batch cut short early lists its rows in a few bytes,
// and each text still names its own row.
TEST(BatchErrors, RowsNotExecutedAreKeptAsRuns) {
    Fixture f;
    NorvexRows& rows = *f.rows;
    NorvexRowsTestAccess::batchStatementErrors(rows)[100000] = {2801, "taken"};
    (void)rows.generateBatchErrors(1, 200000, Error::fromText("segment failed"));
    Error errFirst;
    const RequestErrors list = rows.batchRowErrors(200000, errFirst);
    ASSERT_EQ(list.size(), 200000u);
    EXPECT_LT(RequestErrorsTestAccess::storedBytes(list), 4096u);
    const struct {
        size_t i;
        const char* sCause;
    } aCases[] = {
        {0, "Batched statement 1 failed to execute because of Norvex SQL Driver error 529"},
        {99998, "Batched statement 99999 failed to execute because of Norvex SQL Driver"},
        {99999,
         "Batched statement 100000 failed to execute because of Norvex Database error "
         "2801, taken"},
        {100000, "The statement 100001 was not executed."},
        {199999, "The statement 200000 was not executed."},
    };
    for (const auto& c : aCases)
        EXPECT_NE(list[c.i].find(c.sCause), std::string::npos) << list[c.i];
}

namespace {

// Rows of every widening a plan decides: NULLs at the head of a column
// (typed later), texts growing longer, DECIMALs of rising scales, fixed-width
// texts of other lengths (brought to the column's width), NULLs throughout.
HostBatch wideningRows(size_t nRows) {
    HostBatch b;
    b.reserve(nRows);
    for (size_t i = 0; i < nRows; ++i) {
        const std::string sScale(1 + i * 4 / nRows, '5');
        b.push_back({
            i < 5 ? HostValue() : HostValue(int32_t(i)),
            i < 3 ? HostValue() : HostValue(std::string(i % 37 + i / 400, char('a' + i % 26))),
            i % 7 == 0 ? HostValue() : HostValue(int64_t(i) * 1000003),
            i % 11 == 0 ? HostValue() : HostValue(double(i) / 3),
            i % 13 == 0 ? HostValue()
                        : HostValue(ParseNorvexValueDecimal(std::to_string(i) + "." + sScale)),
            HostValue(newNorvexTextValue(
                T_TIMESTAMP, i % 3 ? "2024-01-31 10:00:00" : "2024-01-31 10:00:00.123456")),
        });
    }
    return b;
}

// Rows whose two text columns go as deferred LOBs from different rows, each
// from its long value on, with NULLs above and below that value (which take
// no token) and present values above it (which take theirs after it).
HostBatch deferringRows(size_t nRows) {
    HostBatch b;
    b.reserve(nRows);
    const auto textAt = [nRows](size_t i, size_t iLong, size_t nNullEvery, char ch) {
        if (i == iLong) return HostValue(std::string(40000, ch));
        if (i % nNullEvery == 0 || i == iLong + 1 || i + 1 == iLong) return HostValue();
        return HostValue(std::string(1 + i * 20 / nRows, ch));
    };
    for (size_t i = 0; i < nRows; ++i) {
        b.push_back({HostValue(int32_t(i)), textAt(i, nRows / 3, 5, 'a'),
                     textAt(i, nRows * 2 / 3, 7, 'b')});
    }
    return b;
}

// The deferred LOBs the connection holds registered.
size_t registeredLobs(norvexConnection& con) {
    std::lock_guard<std::mutex> lock(con.m_mutexDeferredLobs);
    return con.m_mapDeferredLobs.size();
}

// The request messages of a batch, each with the batch's rows it carries.
struct sentSegments {
    std::vector<std::pair<uint32_t, uint32_t>> aRows;
    std::vector<Bytes> aMessages;
};

}  // namespace

// Segments converted one at a time as they are sent make the requests that
// the whole batch converted at once makes: the same cuts, byte for byte;
// from rows held as host values (converted into the segment's storage) and
// from rows read on demand that fit the decode budget (decoded once and
// converted where they lie).
TEST(BatchSegments, SegmentsConvertedAsSentAreTheWholeBatchsRequests) {
    struct Case {
        const char* sName;
        HostBatch batch;
        uint32_t uRequestLimit;
        bool bUseLOB;
    };
    HostBatch bigRow = wideningRows(300);
    bigRow[150][1] = HostValue(std::string(5000, 'z'));  // above the budget: a segment of its own
    // A text long enough to go as a deferred LOB late in its column: every
    // present text of the column goes so, those above it numbered after it.
    HostBatch lateLob = wideningRows(3000);
    lateLob[2900][1] = HostValue(std::string(40000, 'L'));
    const Case aCases[] = {
        {"many segments cut by bytes", wideningRows(3000), 4000, false},
        {"the same with LOB support on", wideningRows(3000), 4000, true},
        {"segments cut by rows", HostBatch(40000, HostRow{HostValue(int32_t(7))}), 2097000, false},
        {"a row above the budget", bigRow, 4000, false},
        {"a deferred LOB late in its column", lateLob, 4000, true},
        {"two columns deferred from different rows, NULLs among them", deferringRows(3000), 4000,
         true},
        {"one segment", wideningRows(20), 2097000, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        // Connections alike, so that the requests' numbers agree.
        const auto alike = [&c](Fixture& f) {
            NorvexRowsTestAccess::processingBatchRequest(*f.rows) = true;
            NorvexRowsTestAccess::requestLimit(*f.rows) = c.uRequestLimit;
        };
        Fixture fWhole(c.bUseLOB);
        alike(fWhole);
        // Converted whole, then cut.
        sentSegments whole;
        std::vector<NamedValue> aWhole{NamedValue{"", 1, HostValue(c.batch)}};
        Result<std::vector<bindMetadata>> aBind =
            validateBatchValues(*fWhole.rows, statementInfoOf(*fWhole.rows), aWhole);
        ASSERT_TRUE(aBind.ok()) << aBind.error().text();
        Result<uint64_t> uBudget = fWhole.rows->batchDataBudget(*aBind);
        ASSERT_TRUE(uBudget.ok());
        Result<std::vector<uint32_t>> aB =
            fWhole.rows->batchSegmentBoundaries(aWhole.front().Value.batch(), *uBudget);
        ASSERT_TRUE(aB.ok());
        for (size_t i = 0; i + 1 < aB->size(); ++i) {
            Result<composedRequest> m =
                fWhole.rows->composeRequestMessage(aWhole, *aBind, {(*aB)[i], (*aB)[i + 1]});
            ASSERT_TRUE(m.ok()) << m.error().text();
            whole.aRows.emplace_back((*aB)[i], (*aB)[i + 1]);
            whole.aMessages.push_back(std::move(m->aby));
        }
        ASSERT_GT(whole.aRows.size(), c.batch.size() > 20 ? 1u : 0u);
        // Converted a segment at a time: from rows held, from rows read on
        // demand that fit the decode budget (decoded once) and from rows
        // that do not (read where they lie, by the plan and by the segments).
        enum class road { Held, Decoded, Walked };
        for (const road rd : {road::Held, road::Decoded, road::Walked}) {
            SCOPED_TRACE(rd == road::Held      ? "rows held"
                         : rd == road::Decoded ? "rows read on demand, decoded"
                                               : "rows read on demand, walked");
            Fixture fSent(c.bUseLOB);
            alike(fSent);
            const auto source = std::make_shared<test::heldRowSource>(
                c.batch, rd == road::Decoded ? 0 : DECODED_BATCH_BUDGET + 1);
            std::vector<NamedValue> aSent{NamedValue{
                "", 1,
                rd != road::Held ? HostValue(std::shared_ptr<const batchRowSource>(source))
                                 : HostValue(c.batch)}};
            Result<std::unique_ptr<batchSegmentRows>> segments = batchSegmentRows::plan(
                *fSent.rows, statementInfoOf(*fSent.rows), aSent, Context::background());
            ASSERT_TRUE(segments.ok()) << segments.error().text();
            batchSegmentRows& s = **segments;
            ASSERT_TRUE(s.start(*uBudget).ok());
            sentSegments sent;
            for (;;) {
                Result<std::optional<batchSegmentRows::segment>> seg = s.next();
                ASSERT_TRUE(seg.ok()) << seg.error().text();
                if (!*seg) break;
                const HostBatch& rows = (*seg)->pValues->front().Value.batch();
                // Rows converted where they are held: those of the segments
                // sent before, each one's last included, are let go.
                const size_t nNotLetGo = size_t(
                    std::ranges::count_if(rows.begin(), rows.begin() + long((*seg)->uComposeFirst),
                                          [](const HostRow& row) { return !row.empty(); }));
                EXPECT_EQ(nNotLetGo, 0u) << "rows before the segment from " << (*seg)->uFirst;
                // The cut's count of the segment's bytes is the rows' own,
                // and the request composed with it is the same.
                uint64_t uCounted = 0;
                for (size_t r = (*seg)->uComposeFirst; r < (*seg)->uComposeEnd; ++r)
                    uCounted += fSent.rows->dataParcelLength(rows[r]);
                EXPECT_EQ((*seg)->uDataBytes, uCounted) << "rows from " << (*seg)->uFirst;
                Result<composedRequest> m = fSent.rows->composeRequestMessage(
                    *(*seg)->pValues, s.bind(),
                    {(*seg)->uComposeFirst, (*seg)->uComposeEnd, nullptr, (*seg)->uDataBytes});
                ASSERT_TRUE(m.ok()) << m.error().text();
                sent.aRows.emplace_back((*seg)->uFirst, (*seg)->uEnd);
                sent.aMessages.push_back(std::move(m->aby));
                // The LOBs held registered are this segment's, and at most
                // those of the next one's first row (converted to end this
                // one): a sent segment's are taken back.
                size_t nTokens = 0;
                for (size_t r = (*seg)->uComposeFirst; r < (*seg)->uComposeEnd; ++r) {
                    for (const HostValue& v : rows[r]) {
                        nTokens +=
                            v.value().m_bPresent && inlineFormOf(v.value().m_uCookedDataType) != 0;
                    }
                }
                const size_t nHeld = registeredLobs(*fSent.con);
                EXPECT_GE(nHeld, nTokens) << "rows from " << (*seg)->uFirst;
                EXPECT_LE(nHeld, nTokens + s.bind().size()) << "rows from " << (*seg)->uFirst;
            }
            if (rd == road::Held) {
                EXPECT_EQ(source->decodes() + source->walks(), 0);
            } else {
                // Decoded once and never walked, or never decoded.
                EXPECT_EQ(source->decodes(), rd == road::Decoded ? 1 : 0);
                EXPECT_EQ(source->walks(), rd == road::Walked ? 2 : 0);
            }
            // The batch took as many tokens as the whole conversion registered.
            EXPECT_EQ(fSent.con->m_nDeferredLobToken, fWhole.con->m_nDeferredLobToken);
            ASSERT_EQ(s.bind().size(), aBind->size());
            for (size_t c = 0; c < aBind->size(); ++c)
                EXPECT_EQ(bindMetadataText(s.bind()[c]), bindMetadataText((*aBind)[c])) << c;
            ASSERT_EQ(sent.aRows, whole.aRows);
            for (size_t i = 0; i < whole.aMessages.size(); ++i)
                ASSERT_TRUE(sent.aMessages[i] == whole.aMessages[i]) << "segment " << i;
            segments->reset();
            EXPECT_EQ(registeredLobs(*fSent.con), 0u);
        }
    }
}

// A batch read on demand is decoded once when what its rows hold decoded is
// within the budget, the budget itself included, and otherwise read where
// it lies: the plan and the segments then walk it once each.
TEST(BatchSegments, RowsAreDecodedOnlyWithinTheDecodeBudget) {
    const struct {
        size_t nDecodedBytes;
        bool bDecoded;
    } aCases[] = {
        {0, true},
        {DECODED_BATCH_BUDGET - 1, true},
        {DECODED_BATCH_BUDGET, true},
        {DECODED_BATCH_BUDGET + 1, false},
        {SIZE_MAX, false},
    };
    const HostBatch batch = wideningRows(300);
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.nDecodedBytes);
        Fixture f;
        NorvexRowsTestAccess::processingBatchRequest(*f.rows) = true;
        const auto source = std::make_shared<test::heldRowSource>(batch, c.nDecodedBytes);
        std::vector<NamedValue> a{
            NamedValue{"", 1, HostValue(std::shared_ptr<const batchRowSource>(source))}};
        Result<std::unique_ptr<batchSegmentRows>> segments =
            batchSegmentRows::plan(*f.rows, statementInfoOf(*f.rows), a, Context::background());
        ASSERT_TRUE(segments.ok()) << segments.error().text();
        ASSERT_TRUE((*segments)->start(4000).ok());
        size_t nRows = 0;
        for (;;) {
            Result<std::optional<batchSegmentRows::segment>> seg = (*segments)->next();
            ASSERT_TRUE(seg.ok()) << seg.error().text();
            if (!*seg) break;
            nRows += (*seg)->uEnd - (*seg)->uFirst;
        }
        EXPECT_EQ(nRows, batch.size());
        EXPECT_EQ(source->decodes(), c.bDecoded ? 1 : 0);
        EXPECT_EQ(source->walks(), c.bDecoded ? 0 : 2);
    }
}
