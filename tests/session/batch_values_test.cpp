// Array batches made to fit one description per column: untyped and typed
// NULLs, deferred LOB columns, types that cannot follow each other, DECIMAL
// scales and fixed widths, and the request message such a batch becomes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "session/binds/BatchValues.h"
#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/BoundBatch.h"
#include "session/values/NorvexValue.h"
#include "support/CaptureStdout.h"
#include "support/HeldRowSource.h"
#include "support/HostValueTestAccess.h"
#include "support/RowsFixture.h"
#include "support/RowsTestAccess.h"
#include "support/SharedBytesTestAccess.h"
#include "value_testutil.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

using namespace norvex;
using norvex::testing::firstLine;
using norvex::testing::toHex;

namespace {

using Bytes = std::vector<uint8_t>;

struct Fixture : norvex::testing::RowsOnConnection {
    // Whether the values travel with StatementInfo: passed to each call.
    statementInfo sip = statementInfo::Sent;

    Result<std::vector<bindMetadata>> validate(std::vector<NamedValue>& a) {
        return validateBatchValues(*rows, sip, a);
    }
};

std::vector<NamedValue> batchOf(HostBatch batch) { return {NamedValue{"", 1, HostValue(batch)}}; }

const NorvexValue& cell(const std::vector<NamedValue>& a, size_t r, size_t c) {
    return a.front().Value.batch()[r][c].value();
}

HostValue text(size_t n, char ch = 'x') { return HostValue(std::string(n, ch)); }
HostValue decimal(const char* s) { return HostValue(ParseNorvexValueDecimal(s)); }

// The text after "[Norvex SQL Driver] " of an error's first line.
std::string message(const Error& err) {
    const std::string s = firstLine(err.text());
    const std::string sTag = "[Norvex SQL Driver] ";
    const size_t n = s.find(sTag);
    return n == std::string::npos ? s : s.substr(n + sTag.size());
}

// A plan as text: all that the conversion of its rows reads, or the
// message it refuses the batch with.
std::string planText(const Result<batchPlan>& p) {
    if (!p) return "refused: " + message(p.error());
    std::string s;
    for (const bindMetadata& b : p->aBind) s += bindMetadataText(b) + "\n";
    for (const batchPlan::nullHead& h : p->aHeads) {
        s += "head " + std::to_string(h.nRows) + " type " + std::to_string(h.uType) + " scale " +
             std::to_string(h.uScale) + " bytes " + std::to_string(h.uByteCount) + " was " +
             std::to_string(h.uOldType) + "\n";
    }
    const auto list = [&s](const char* sName, const auto& a) {
        s += sName;
        for (const auto n : a) s += " " + std::to_string(n);
        s += "\n";
    };
    list("rescale", p->anRescalePrecision);
    list("deferred from", p->auDeferFrom);
    list("walks from", p->auWalkFirst);
    list("walks", p->anWalk);
    s += "pieces " + std::to_string(p->bPieces) + " numbered " + std::to_string(p->bNumbered) +
         " tokens " + std::to_string(p->nTokens) + "\n";
    return s;
}

// The plan of a batch with values alike to the one before in their column
// passed over (nothing logged), and with every value described (with
// TRACE, which turns that shortcut off): the same plan. declared: the
// parameters' declared types.
void expectPlanAlikeWithoutTheShortcut(
    const HostBatch& batch, statementInfo sip = statementInfo::Sent,
    const std::map<int64_t, escParamDataTypeMetadata>& declared = {}) {
    Fixture quiet, traced;
    quiet.sip = traced.sip = sip;
    quiet.rows->m_options.m_mapParameterDataTypes = declared;
    traced.rows->m_options.m_mapParameterDataTypes = declared;
    traced.con->m_params.M_uLog = LOG_TRACE;
    const std::string sQuiet = planText(planBatchValues(*quiet.rows, quiet.sip, batchOf(batch)));
    std::string sTraced;
    (void)norvex::test::captureStdout(
        [&] { sTraced = planText(planBatchValues(*traced.rows, traced.sip, batchOf(batch))); });
    EXPECT_EQ(sQuiet, sTraced);
}

}  // namespace

TEST(BatchValues, BatchesThatAreRefused) {
    struct Case {
        const char* sName;
        HostBatch batch;
        std::string sMessage;
    };
    const Case aCases[] = {
        {"no rows", {}, "[Error 500] Empty batch contains no rows"},
        {"rows of 3 and 2 values",
         {{int32_t(1), int32_t(2), int32_t(3)}, {int32_t(1), int32_t(2)}},
         "[Error 501] Batch row 1 bound parameter count 3 differs from batch row 2 bound "
         "parameter count 2"},
        {"INTEGER then BIGINT",
         {{int32_t(1)}, {int64_t(2)}},
         "[Error 502] Batch row 2 bound parameter 1 type BIGINT (600) differs from batch row 1 "
         "type INTEGER (496)"},
        {"INTEGER then a BIGINT NULL",
         {{int32_t(1)}, {HostValue(NullInt64{})}},
         "[Error 502] Batch row 2 bound parameter 1 type BIGINT (600) differs from batch row 1 "
         "type INTEGER (496)"},
        {"a deferred BLOB then a short text",
         {{HostValue::bytes(Bytes(70000, 1))}, {text(1)}},
         "[Error 502] Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 "
         "type BLOB (404)"},
        {"FLOAT then INTEGER in the third row",
         {{1.5, int32_t(1)}, {2.5, int32_t(2)}, {int32_t(3), int32_t(3)}},
         "[Error 502] Batch row 3 bound parameter 1 type INTEGER (496) differs from batch row 1 "
         "type FLOAT (480)"},
        {"a host type that cannot be bound names its column",
         {{int32_t(1), int32_t(1)}, {int32_t(2), HostValue(std::vector<uint16_t>{1})}},
         "Parameter 2 is unexpected host data type []uint16"},
        {"a value past the length limit",
         {{HostValue(newNorvexTextValue(T_CHAR, "a"))},
          {HostValue(NorvexValue(T_CHAR, SharedBytes(Bytes(65536, ' '))))}},
         "Parameter 1 SQL data type CHAR 452 length 65536 is too large"},
        // 37 digits at scale 0 take 39 at the column's scale 2; 38 fit.
        {"a DECIMAL that its column's scale takes to 39 digits",
         {{decimal("0.01")}, {decimal("1234567890123456789012345678901234567")}},
         "Batch row 2 bound parameter 1 is an invalid value"},
    };
    for (const Case& c : aCases) {
        Fixture f;
        std::vector<NamedValue> a = batchOf(c.batch);
        Result<std::vector<bindMetadata>> r = f.validate(a);
        ASSERT_FALSE(r.ok()) << c.sName;
        EXPECT_EQ(message(r.error()), c.sMessage) << c.sName;
        // The caller's value is left as it was.
        EXPECT_EQ(a.front().Value.batch().size(), c.batch.size()) << c.sName;
        // The plan refuses it alone: a load sends nothing of such a batch.
        Result<batchPlan> plan = planBatchValues(*f.rows, f.sip, batchOf(c.batch));
        ASSERT_FALSE(plan.ok()) << c.sName;
        EXPECT_EQ(message(plan.error()), c.sMessage) << c.sName;
        expectPlanAlikeWithoutTheShortcut(c.batch);
    }
    Fixture f;
    std::vector<NamedValue> a =
        batchOf({{decimal("0.1")}, {decimal("1234567890123456789012345678901234567")}});
    ASSERT_TRUE(f.validate(a).ok());
    EXPECT_EQ(cell(a, 1, 0).String(), "1234567890123456789012345678901234567.0");
}

// Rows converted with a plan made for other rows: a DECIMAL that cannot take
// the plan's scale is refused, never sent at a scale its column does not
// declare.
TEST(BatchValues, APieceRefusesADecimalItsPlanCannotRescale) {
    Fixture f;
    const std::vector<NamedValue> aPlanned = batchOf({{decimal("0.01")}, {decimal("1")}});
    Result<batchPlan> plan = planBatchValues(*f.rows, f.sip, aPlanned);
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    const HostValue other(
        HostBatch{{decimal("0.01")}, {decimal("1234567890123456789012345678901234567")}});
    HostBatch out;
    const Error err = convertBatchPiece(*f.rows, f.sip, other, *plan, 0, 1, 2, out, 0);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(message(err), "Batch row 2 bound parameter 1 is an invalid value");
}

// A cancel ends a batch's conversion with the cancel's error (530), before
// the plan meets a later row's fault and once the plan is made, before the
// rows are converted.
TEST(BatchValues, ACancelEndsTheConversionAsACancel) {
    const std::string sCancelled = firstLine(std::string(TEXT_DRIVER_ERROR_CANCELED));
    {
        SCOPED_TRACE("cancelled before the plan; row 2 cannot follow row 1");
        Fixture f;
        auto [ctx, cancel] = Context::background().withCancel();
        cancel();
        std::vector<NamedValue> a = batchOf({{int32_t(1)}, {int64_t(2)}});
        Result<std::vector<bindMetadata>> r = validateBatchValues(*f.rows, f.sip, a, false, ctx);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(message(r.error()), "[Error 530] " + sCancelled);
    }
    // Rows read on demand that the caller keeps: the cancel comes as the
    // conversion starts to read them, after the plan's walk.
    SCOPED_TRACE("cancelled between the plan and the conversion");
    Fixture f;
    auto [ctx, cancel] = Context::background().withCancel();
    auto source = std::make_shared<test::heldRowSource>(
        HostBatch{{int32_t(1), text(3)}, {int32_t(2), text(5)}});
    source->onWalk = [fCancel = cancel](int nWalk) {
        if (nWalk == 2) fCancel();
    };
    std::vector<NamedValue> a{
        NamedValue{"", 1, HostValue(std::shared_ptr<const batchRowSource>(source))}};
    Result<std::vector<bindMetadata>> r = validateBatchValues(*f.rows, f.sip, a, false, ctx);
    EXPECT_EQ(source->walks(), 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()), "[Error 530] " + sCancelled);
}

// Rows read on demand whose source can no longer be read (the call that
// bound them has returned): the conversion of the whole batch fails with the
// source's reason, not as an empty batch, over both inputs: a list the
// caller keeps, and a spent one (every request's), whose rows are decoded
// whole before the plan.
TEST(BatchValues, ABatchThatCanNoLongerBeReadSaysWhy) {
    struct CutCursor final : batchRowCursor {
        static Error cut() {
            return Error::fromText(
                "The bound rows cannot be read: the call that bound them has returned");
        }
        Error next(rowValues&) override { return cut(); }
        Error readAt(size_t, rowValues&) override { return cut(); }
    };
    struct CutRows final : batchRowSource {
        size_t rowCount() const override { return 2; }
        std::unique_ptr<batchRowCursor> cursor(size_t, size_t) const override {
            return std::make_unique<CutCursor>();
        }
        Result<HostBatch> decodeAll() const override { return CutCursor::cut(); }
    };
    for (const bool bSpent : {false, true}) {
        SCOPED_TRACE(bSpent ? "spent input" : "kept input");
        Fixture f;
        std::vector<NamedValue> a{NamedValue{"", 1, HostValue(std::make_shared<CutRows>())}};
        Result<std::vector<bindMetadata>> r =
            validateBatchValues(*f.rows, f.sip, a, bSpent, Context::background());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(firstLine(r.error().text()),
                  "The bound rows cannot be read: the call that bound them has returned");
    }
}

TEST(BatchValues, NullsTakeTheirColumnsType) {
    struct Case {
        const char* sName;
        HostBatch batch;
        uint16_t uColumnType;
        std::vector<std::pair<uint16_t, uint64_t>> aRows;  // type and NULL width of each row
    };
    const Case aCases[] = {
        {"NULL then INTEGER",
         {{nullptr}, {int32_t(7)}},
         T_INTEGER,
         {{T_INTEGER, 4}, {T_INTEGER, 0}}},
        {"INTEGER then NULL",
         {{int32_t(1)}, {nullptr}},
         T_INTEGER,
         {{T_INTEGER, 0}, {T_INTEGER, 4}}},
        {"NULLs of changing types before the first value",
         {{nullptr}, {HostValue(NullInt64{})}, {HostValue(NullFloat64{})}, {int32_t(5)}},
         T_INTEGER,
         {{T_INTEGER, 4}, {T_INTEGER, 4}, {T_INTEGER, 4}, {T_INTEGER, 0}}},
        {"NULL, short text, long text: a CLOB column",
         {{nullptr}, {text(3)}, {text(40000)}},
         T_CLOB_AS_DEFERRED,
         {{T_CLOB_AS_DEFERRED, 4}, {T_CLOB_AS_DEFERRED, 0}, {T_CLOB_AS_DEFERRED, 0}}},
        {"long text, short text, NULL",
         {{text(40000)}, {text(1)}, {nullptr}},
         T_CLOB_AS_DEFERRED,
         {{T_CLOB_AS_DEFERRED, 0}, {T_CLOB_AS_DEFERRED, 0}, {T_CLOB_AS_DEFERRED, 4}}},
        // The caller's value is already in the deferred form: the short texts
        // above it are deferred from its row up, as below a long text.
        {"short texts, then a caller's CLOB",
         {{text(2)},
          {text(3)},
          {HostValue(NorvexValue(T_CLOB_AS_DEFERRED, SharedBytes::copyOf(std::string(4, '\0'))))}},
         T_CLOB_AS_DEFERRED,
         {{T_CLOB_AS_DEFERRED, 0}, {T_CLOB_AS_DEFERRED, 0}, {T_CLOB_AS_DEFERRED, 0}}},
        {"a JSON column keeps a NULL of its width",
         {{HostValue(NorvexValue(T_JSON, SharedBytes::copyOf(std::string("{}"))))}, {nullptr}},
         T_JSON,
         {{T_JSON, 0}, {T_JSON, 16776192}}},
    };
    for (const Case& c : aCases) {
        Fixture f;
        std::vector<NamedValue> a = batchOf(c.batch);
        Result<std::vector<bindMetadata>> r = f.validate(a);
        ASSERT_TRUE(r.ok()) << c.sName << ": " << r.error().text();
        expectPlanAlikeWithoutTheShortcut(c.batch);
        ASSERT_EQ(r->size(), 1u) << c.sName;
        EXPECT_EQ((*r)[0].m_uCookedDataType, c.uColumnType) << c.sName;
        EXPECT_EQ((*r)[0].m_uNullableDataType, c.uColumnType + 1) << c.sName;
        for (size_t i = 0; i < c.aRows.size(); ++i) {
            const NorvexValue& v = cell(a, i, 0);
            EXPECT_EQ(v.m_uCookedDataType, c.aRows[i].first) << c.sName << " row " << i + 1;
            if (!v.m_bPresent) {
                EXPECT_EQ(v.m_uByteCount, c.aRows[i].second) << c.sName << " row " << i + 1;
            }
        }
    }
}

TEST(BatchValues, DeferredColumnRegistersEveryPresentValue) {
    Fixture f;
    const int32_t nBefore = f.con->registerDeferredLob({1});
    std::vector<NamedValue> a = batchOf({{text(1, 'a')}, {text(40000, 'b')}, {text(2, 'c')}});
    Result<std::vector<bindMetadata>> r = f.validate(a);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].m_uByteCount, 2097088000u);
    // Each row carries a token of its own, and the registry its bytes.
    std::vector<std::string> asWant = {"a", std::string(40000, 'b'), "cc"};
    for (size_t i = 0; i < 3; ++i) {
        const NorvexValue& v = cell(a, i, 0);
        ASSERT_EQ(v.m_abyValue.size(), 4u);
        const int32_t nToken = int32_t(getUint32BE(v.m_abyValue.data()));
        EXPECT_GT(nToken, nBefore);
        auto aby = f.con->unRegisterDeferredLob(nToken);
        ASSERT_TRUE(aby.has_value()) << "row " << i + 1;
        EXPECT_EQ(std::string(aby->begin(), aby->end()), asWant[i]);
    }
}

// The tokens of deferred values are numbered in the order the rows come,
// column by column, except where a column's first long value defers the
// shorter values above it: those follow its own token, from the nearest row
// up. A server asks for the LOBs by these numbers.
TEST(BatchValues, DeferredTokensFollowTheRowsInOrder) {
    Fixture f;
    const int32_t nBefore = f.con->registerDeferredLob({1});
    std::vector<NamedValue> a = batchOf({{text(1, 'a'), text(2, 'p')},
                                         {text(2, 'b'), text(40000, 'q')},
                                         {nullptr, text(3, 'r')},
                                         {text(40000, 'c'), nullptr},
                                         {text(1, 'd'), text(1, 's')}});
    Result<std::vector<bindMetadata>> r = f.validate(a);
    ASSERT_TRUE(r.ok()) << r.error().text();
    struct Want {
        size_t r, c;
        int32_t nToken;  // after the one registered before
        std::string sBytes;
    };
    const Want aWant[] = {
        {1, 1, 1, std::string(40000, 'q')},
        {0, 1, 2, "pp"},
        {2, 1, 3, "rrr"},
        {3, 0, 4, std::string(40000, 'c')},
        {1, 0, 5, "bb"},
        {0, 0, 6, "a"},
        {4, 0, 7, "d"},
        {4, 1, 8, "s"},
    };
    for (const Want& w : aWant) {
        SCOPED_TRACE("row " + std::to_string(w.r + 1) + " column " + std::to_string(w.c + 1));
        const NorvexValue& v = cell(a, w.r, w.c);
        ASSERT_EQ(v.m_abyValue.size(), 4u);
        EXPECT_EQ(int32_t(getUint32BE(v.m_abyValue.data())), nBefore + w.nToken);
        auto aby = f.con->unRegisterDeferredLob(nBefore + w.nToken);
        ASSERT_TRUE(aby.has_value());
        EXPECT_EQ(std::string(aby->begin(), aby->end()), w.sBytes);
    }
    // The NULLs of the two columns: CLOB NULLs of the token's 4 bytes.
    for (const auto& [row, col] : {std::pair<size_t, size_t>{2, 0}, {3, 1}}) {
        EXPECT_EQ(cell(a, row, col).m_uCookedDataType, T_CLOB_AS_DEFERRED);
        EXPECT_FALSE(cell(a, row, col).m_bPresent);
        EXPECT_EQ(cell(a, row, col).m_uByteCount, 4u);
    }
}

TEST(BatchValues, FailureTakesRegisteredLobsBack) {
    Fixture f;
    const int32_t nBefore = f.con->registerDeferredLob({1});
    std::vector<NamedValue> a = batchOf({{text(40000)}, {text(40000)}, {int32_t(1)}});
    ASSERT_FALSE(f.validate(a).ok());
    EXPECT_FALSE(f.con->unRegisterDeferredLob(nBefore + 1).has_value());
    EXPECT_FALSE(f.con->unRegisterDeferredLob(nBefore + 2).has_value());
    EXPECT_TRUE(f.con->unRegisterDeferredLob(nBefore).has_value());
}

TEST(BatchValues, ValuesTakeTheirColumnsWidthAndScale) {
    struct Case {
        const char* sName;
        HostBatch batch;
        std::vector<std::string> asHex;  // the bytes of each row's value
        uint64_t uByteCount;
        uint8_t uPrecision, uScale;
    };
    const auto chars = [](const char* s) { return HostValue(newNorvexTextValue(T_CHAR, s)); };
    const Case aCases[] = {
        {"DECIMAL scales 2 and 4: the first rescaled, the column as wide as its digits",
         {{decimal("1.25")}, {decimal("0.0001")}},
         {"00 00 30 d4", "00 00 00 01"},
         4,
         9,
         4},
        {"DECIMAL rescaled beyond its column's widest value widens the column",
         {{decimal("99.9")}, {decimal("0.00001")}},
         {"00 98 6f 70", "00 00 00 01"},
         4,
         9,
         5},
        {"DECIMAL of 1 and 8 bytes",
         {{decimal("5")}, {decimal("12345678901")}},
         {"00 00 00 00 00 00 00 05", "00 00 00 02 df dc 1c 35"},
         8,
         18,
         0},
        {"DECIMALs of one length, scales 1, 1 and 2: the last raises the scale",
         {{decimal("1.2")}, {decimal("3.4")}, {decimal("0.12")}},
         {"00 78", "01 54", "00 0c"},
         2,
         4,
         2},
        {"CHAR of 2 and 4 bytes: blanks appended",
         {{chars("ab")}, {chars("cdef")}},
         {"61 62 20 20", "63 64 65 66"},
         4,
         0,
         0},
        {"DATE texts of 10 and 8 bytes: blanks appended",
         {{HostValue(newNorvexTextValue(T_DATE_ANSI, "2024-01-02"))},
          {HostValue(newNorvexTextValue(T_DATE_ANSI, "2024-1-2"))}},
         {"32 30 32 34 2d 30 31 2d 30 32", "32 30 32 34 2d 31 2d 32 20 20"},
         10,
         0,
         0},
        {"VARCHAR keeps its length",
         {{HostValue("ab")}, {HostValue("cdef")}},
         {"61 62", "63 64 65 66"},
         4,
         0,
         0},
    };
    for (const Case& c : aCases) {
        Fixture f;
        std::vector<NamedValue> a = batchOf(c.batch);
        Result<std::vector<bindMetadata>> r = f.validate(a);
        ASSERT_TRUE(r.ok()) << c.sName << ": " << r.error().text();
        expectPlanAlikeWithoutTheShortcut(c.batch);
        for (size_t i = 0; i < c.asHex.size(); ++i)
            EXPECT_EQ(toHex(cell(a, i, 0).m_abyValue), c.asHex[i]) << c.sName << " row " << i + 1;
        ASSERT_EQ(r->size(), 1u) << c.sName;
        EXPECT_EQ((*r)[0].m_uByteCount, c.uByteCount) << c.sName;
        EXPECT_EQ((*r)[0].m_uPrecision, c.uPrecision) << c.sName;
        EXPECT_EQ((*r)[0].m_uScale, c.uScale) << c.sName;
    }
}

// A server reads a row's values of fixed width by the widths its request
// declares for their columns, so in every row such a value, a NULL's zero
// bytes included, is as long as its column's byte count, with StatementInfo
// and without. A PERIOD(TIME) is 12 bytes whatever its scale.
TEST(BatchValues, FixedWidthValuesAreTheirColumnsWidthInEveryRow) {
    const auto typed = [](uint16_t t, const char* s) {
        return HostValue(newNorvexTextValue(t, s));
    };
    const HostValue null;
    const std::pair<const char*, HostBatch> aCases[] = {
        {"PERIOD(TIME) of scales 0 and 6",
         {{null},
          {HostValue(ParseNorvexValuePeriodTime("09:05:07,10:00:00"))},
          {null},
          {HostValue(ParseNorvexValuePeriodTime("09:05:07.123456,10:00:00.5"))},
          {null}}},
        {"PERIOD(TIME WITH TIME ZONE)",
         {{null},
          {HostValue(ParseNorvexValuePeriodTimeWithTimeZone("10:00:00+05:30,11:30:00.5-08:00"))},
          {null}}},
        {"PERIOD(DATE)",
         {{null}, {HostValue(ParseNorvexValuePeriodDate("2024-01-02,2024-02-03"))}, {null}}},
        {"DATE texts of 10, 8 and 11 bytes",
         {{null},
          {typed(T_DATE_ANSI, "2024-01-02")},
          {typed(T_DATE_ANSI, "2024-1-2")},
          {null},
          {typed(T_DATE_ANSI, "+2024-01-02")},
          {null}}},
        {"TIME of 8, 10 and 15 bytes",
         {{null},
          {typed(T_TIME, "12:34:56")},
          {null},
          {typed(T_TIME, "12:34:56.1")},
          {typed(T_TIME, "12:34:56.123456")},
          {null}}},
        {"TIMESTAMP WITH TIME ZONE of 25 and 32 bytes",
         {{typed(T_TIMESTAMP_WITH_TIME_ZONE, "2024-01-02 12:34:56+01:00")},
          {null},
          {typed(T_TIMESTAMP_WITH_TIME_ZONE, "2024-01-02 12:34:56.123456+01:00")},
          {null}}},
        {"INTERVAL DAY of 2 and 5 bytes",
         {{typed(T_INTERVAL_DAY, " 1")}, {null}, {typed(T_INTERVAL_DAY, "-1234")}, {null}}},
        {"CHAR of 2 and 5 bytes",
         {{typed(T_CHAR, "ab")}, {null}, {typed(T_CHAR, "abcde")}, {null}}},
        {"DECIMAL of 1 and 8 bytes", {{null}, {decimal("5")}, {null}, {decimal("12345678901")}}},
        {"INTEGER and FLOAT", {{null, null}, {int32_t(1), 1.5}, {null, null}}},
    };
    for (const bool bSIP : {true, false}) {
        for (const auto& [sName, batch] : aCases) {
            SCOPED_TRACE(std::string(sName) + (bSIP ? " with StatementInfo" : " without"));
            Fixture f;
            f.sip = bSIP ? statementInfo::Sent : statementInfo::NotSent;
            std::vector<NamedValue> a = batchOf(batch);
            Result<std::vector<bindMetadata>> r = f.validate(a);
            ASSERT_TRUE(r.ok()) << r.error().text();
            expectPlanAlikeWithoutTheShortcut(batch, f.sip);
            // The parcel's header and indicator byte, then each value.
            uint64_t uWant = 4 + 1;
            bool bFixed = true;
            for (const bindMetadata& bmd : *r) {
                // Values with a length prefix say their own length.
                bFixed = bFixed && dataTypeInfo(bmd.m_uCookedDataType).nLengthPrefixSize == 0;
                uWant += bmd.m_uByteCount;
            }
            if (!bFixed) continue;
            for (const HostRow& row : a.front().Value.batch()) {
                Result<Bytes> parcel = f.rows->composeDataParcel(row);
                ASSERT_TRUE(parcel.ok());
                EXPECT_EQ(parcel->size(), uWant) << toHex(*parcel);
            }
        }
    }
}

TEST(BatchValues, ConvertedRowsReplaceTheBatch) {
    Fixture f;
    std::vector<NamedValue> a = batchOf({{int32_t(1), HostValue("a")}, {int32_t(2), nullptr}});
    a.front().Name = "rows";
    a.front().Ordinal = 7;
    ASSERT_TRUE(f.validate(a).ok());
    EXPECT_EQ(a.front().Name, "");
    EXPECT_EQ(a.front().Ordinal, 1);
    const HostBatch& out = a.front().Value.batch();
    ASSERT_EQ(out.size(), 2u);
    for (const HostRow& row : out) {
        ASSERT_EQ(row.size(), 2u);
        for (const HostValue& v : row) EXPECT_EQ(v.kind(), HostKind::Value);
    }
    EXPECT_EQ(toHex(cell(a, 1, 0).m_abyValue), "00 00 00 02");
    EXPECT_EQ(cell(a, 1, 1).m_uCookedDataType, T_VARCHAR);
    EXPECT_FALSE(cell(a, 1, 1).m_bPresent);
}

// A batch with NULLs first, values of several widths and a LOB column, as
// the request message carries it: StatementInfo items from the column
// descriptions and one data parcel per row.
TEST(BatchValues, MixedBatchBecomesOneRequest) {
    Fixture f;
    f.rows->m_options.m_bSendSIP = true;
    f.rows->m_options.m_sNativeSQL = "INSERT INTO t VALUES (?, ?, ?)";
    NorvexRowsTestAccess::requestLimit(*f.rows) = 1000000;
    NorvexRowsTestAccess::responseLimit(*f.rows) = 1000000;
    std::vector<NamedValue> a = batchOf({{nullptr, nullptr, nullptr},
                                         {int32_t(-2), decimal("1.5"), text(3, 'c')},
                                         {nullptr, decimal("12.25"), text(40000, 'l')}});
    Result<std::vector<bindMetadata>> r = f.validate(a);
    ASSERT_TRUE(r.ok()) << r.error().text();
    Result<Bytes> msg = messageOf(f.rows->composeRequestMessage(a, *r));
    ASSERT_TRUE(msg.ok()) << msg.error().text();
    // StatementInfo items: INTEGER 4; DECIMAL(4,2) of 2 bytes; deferred CLOB.
    const std::string sHex = toHex(*msg);
    EXPECT_NE(sHex.find("00 02 00 08 00 10 01 f1 00 00 00 00 00 00 00 04 00 00 00 00 00 00"),
              std::string::npos);
    EXPECT_NE(sHex.find("00 02 00 08 00 10 01 e5 00 00 00 00 00 00 00 02 00 04 00 00 00 02"),
              std::string::npos);
    EXPECT_NE(sHex.find("00 02 00 08 00 10 01 a5 00 00 00 00 7c ff 06 00 00 00 00 00 00 00"),
              std::string::npos);
    // Row 1: all three NULL (indicator e0), each as zero bytes of its
    // width: INTEGER 4, DECIMAL(4,2) 2, the CLOB's token 4.
    EXPECT_NE(sHex.find("00 44 00 0f e0 00 00 00 00 00 00 00 00 00 00"), std::string::npos);
    // Row 2: -2, 1.50, and the short text deferred as the column is.
    EXPECT_NE(sHex.find("00 44 00 0f 00 ff ff ff fe 00 96"), std::string::npos);
}

// A list the caller drops after the request has its rows converted where
// they lie, with the same values and descriptions as a list the caller
// keeps; rows that another value shares are left alone and copied.
TEST(BatchValues, SpentRowsConvertInPlaceAsKeptOnes) {
    const HostBatch aBatches[] = {
        {{nullptr, HostValue("a"), decimal("1.5")},
         {int32_t(2), nullptr, decimal("0.25")},
         {int32_t(3), text(40000), nullptr}},
        {{HostValue::bytes(Bytes(70000, 1)), 1.5}, {HostValue::bytes(Bytes(3, 2)), nullptr}},
        {{HostValue(newNorvexTextValue(T_CHAR, "ab"))},
         {HostValue(newNorvexTextValue(T_CHAR, "cdef"))}},
    };
    for (size_t i = 0; i < std::size(aBatches); ++i) {
        SCOPED_TRACE("batch " + std::to_string(i + 1));
        const HostBatch& batch = aBatches[i];
        Fixture kept, spent;
        std::vector<NamedValue> a = batchOf(batch);
        std::vector<NamedValue> b = batchOf(batch);
        const HostValue* pRowStorage = b.front().Value.batch()[0].data();
        Result<std::vector<bindMetadata>> ra = kept.validate(a);
        Result<std::vector<bindMetadata>> rb = validateBatchValues(*spent.rows, spent.sip, b, true);
        ASSERT_TRUE(ra.ok()) << ra.error().text();
        ASSERT_TRUE(rb.ok()) << rb.error().text();
        ASSERT_EQ(ra->size(), rb->size());
        for (size_t c = 0; c < ra->size(); ++c)
            EXPECT_EQ(bindMetadataText((*ra)[c]), bindMetadataText((*rb)[c])) << "column " << c;
        EXPECT_EQ(b.front().Value.batch()[0].data(), pRowStorage);
        for (size_t r = 0; r < batch.size(); ++r) {
            for (size_t c = 0; c < batch[r].size(); ++c) {
                const NorvexValue& va = cell(a, r, c);
                const NorvexValue& vb = cell(b, r, c);
                EXPECT_EQ(va.m_uCookedDataType, vb.m_uCookedDataType) << r << "," << c;
                EXPECT_EQ(va.m_bPresent, vb.m_bPresent) << r << "," << c;
                EXPECT_EQ(va.m_uByteCount, vb.m_uByteCount) << r << "," << c;
                EXPECT_EQ(va.m_uScale, vb.m_uScale) << r << "," << c;
                // Deferred LOBs too: each connection numbers its tokens from the same start.
                EXPECT_EQ(toHex(va.m_abyValue), toHex(vb.m_abyValue)) << r << "," << c;
            }
        }
    }
    // Shared with another value: the rows that value reads stay host values.
    Fixture f;
    const HostValue shared(HostBatch{{int32_t(1)}, {int32_t(2)}});
    std::vector<NamedValue> c{NamedValue{"", 1, shared}};
    ASSERT_TRUE(validateBatchValues(*f.rows, f.sip, c, true).ok());
    EXPECT_EQ(shared.batch()[1][0].kind(), HostKind::Int32);
    EXPECT_EQ(toHex(cell(c, 1, 0).m_abyValue), "00 00 00 02");
}

// The typed values of a spent list's rows are taken as they are: their bytes
// are neither copied again nor their owner's count touched. A list the caller
// keeps has a short value's bytes copied next to the request's other values.
TEST(BatchValues, SpentRowsTakeTheirTypedValues) {
    const SharedBytes aby = SharedBytes::copyOf(std::string_view("short text"));
    const auto batch = [&] {
        return HostBatch{{HostValue(NorvexValue(T_VARCHAR, aby))},
                         {HostValue(NorvexValue(T_VARCHAR, aby.sub(0, 5)))}};
    };
    for (const bool bSpent : {false, true}) {
        SCOPED_TRACE(bSpent ? "spent" : "kept");
        Fixture f;
        std::vector<NamedValue> a = batchOf(batch());
        ASSERT_TRUE(validateBatchValues(*f.rows, f.sip, a, bSpent).ok());
        EXPECT_EQ(cell(a, 0, 0).m_abyValue.view(), "short text");
        EXPECT_EQ(cell(a, 1, 0).m_abyValue.view(), "short");
        EXPECT_EQ(sharesStorage(cell(a, 0, 0).m_abyValue, aby), bSpent);
        EXPECT_EQ(sharesStorage(cell(a, 1, 0).m_abyValue, aby), bSpent);
    }
}

namespace {

// A batch case of the plan's table: its rows, the declared types of its
// parameters, and whether the plan converts it piece by piece.
struct PlanCase {
    std::string sName;
    HostBatch batch;
    bool bPieces = true;
    std::map<int64_t, escParamDataTypeMetadata> declared = {};
};

// A column of one type: n untyped NULLs, then values, a NULL, a value.
HostBatch leadingNulls(size_t n, const HostValue& v, const HostValue& w) {
    HostBatch b(n, HostRow{HostValue()});
    for (const HostValue& x : {v, w, HostValue(), v}) b.push_back({x});
    return b;
}

std::vector<PlanCase> planCases() {
    const auto chars = [](const char* s) { return HostValue(newNorvexTextValue(T_CHAR, s)); };
    const auto json = HostValue(NorvexValue(T_JSON, SharedBytes::copyOf(std::string("{}"))));
    const auto periodTime = [](const char* s) { return HostValue(ParseNorvexValuePeriodTime(s)); };
    // Sent as text without StatementInfo, in their own forms with it.
    const auto typedText = [](uint16_t t, const char* s) {
        return HostValue(newNorvexTextValue(t, s));
    };
    std::vector<PlanCase> a = {
        {"NULL then INTEGER", {{nullptr}, {int32_t(7)}}},
        {"INTEGER then NULLs", {{int32_t(1)}, {nullptr}, {nullptr}}},
        {"NULLs of changing types before the first value",
         {{nullptr}, {HostValue(NullInt64{})}, {HostValue(NullFloat64{})}, {int32_t(5)}}},
        {"CHAR of 2, a NULL, CHAR of 4: every row at the column's width",
         {{chars("ab")}, {nullptr}, {chars("cdef")}, {nullptr}}},
        {"DECIMAL of 1 and 8 bytes, a NULL between",
         {{decimal("5")}, {nullptr}, {decimal("12345678901")}}},
        {"a JSON column keeps a NULL of its width", {{json}, {nullptr}}},
        {"mixed columns with NULLs and texts of growing length",
         {{int32_t(1), HostValue("a"), nullptr, 1.5},
          {nullptr, text(5), int64_t(7), nullptr},
          {int32_t(3), nullptr, nullptr, 2.5},
          {int32_t(4), text(9), int64_t(9), 3.5},
          {nullptr, HostValue(""), nullptr, nullptr}}},
        {"every width of integer, FLOAT, and texts of 0, 64, 65 and 300 bytes",
         {{HostValue(int8_t(1)), HostValue(int16_t(2)), int32_t(3), int64_t(4), 0.5, HostValue("")},
          {HostValue(int8_t(-1)), nullptr, int32_t(-3), nullptr, nullptr, text(64)},
          {nullptr, HostValue(int16_t(-2)), nullptr, int64_t(-4), -0.5, text(65)},
          {HostValue(int8_t(5)), HostValue(int16_t(6)), int32_t(7), int64_t(8), 1e300, text(300)}}},
        {"mixed integer widths: SMALLINT then BYTEINT",
         {{HostValue(int16_t(1))}, {HostValue(int8_t(2))}}},
        {"mixed integer widths after NULLs: BYTEINT, SMALLINT, INTEGER columns",
         {{nullptr, nullptr, nullptr},
          {nullptr, HostValue(int16_t(2)), nullptr},
          {HostValue(int8_t(1)), HostValue(int8_t(3)), int32_t(4)},
          {nullptr, nullptr, nullptr}}},
        {"texts that shrink, then grow past the column's widest",
         {{text(10)}, {text(3)}, {nullptr}, {text(10)}, {text(12)}, {text(5)}, {nullptr}}},
        {"NULLs in INTEGER, FLOAT and text columns after their first values",
         {{int32_t(1), 1.5, text(4)},
          {nullptr, nullptr, nullptr},
          {int32_t(2), 2.5, text(2)},
          {nullptr, nullptr, nullptr}}},
        {"a BIGINT after INTEGERs and a NULL",
         {{int32_t(1)}, {int32_t(2)}, {nullptr}, {int64_t(3)}}},
        {"a text after FLOATs and a NULL", {{1.5}, {nullptr}, {2.5}, {text(2)}}},
        {"an INTEGER after a NULL and an empty text",
         {{nullptr}, {HostValue("")}, {nullptr}, {int32_t(3)}}},
        {"a text in an INTEGER column", {{int32_t(1)}, {nullptr}, {text(3)}}},
        // DECIMALs of mixed scales: the lower scales take the column's.
        {"DECIMALs of scales 2 and 4", {{decimal("1.25")}, {decimal("0.0001")}}},
        {"DECIMALs of mixed scales, NULLs and a NULL head",
         {{nullptr},
          {nullptr},
          {decimal("-7")},
          {decimal("1.5")},
          {nullptr},
          {decimal("123456789012345")},
          {decimal("0.000001")},
          {decimal("0")}}},
        {"a DECIMAL that its column's scale widens to 16 bytes",
         {{decimal("12345678901234567")}, {decimal("0.0001")}, {nullptr}}},
        {"a DECIMAL that cannot take its column's scale",
         {{decimal("1234567890123456789012345678901234567")}, {decimal("0.001")}}},
        // A column whose width grows after its NULLs and shorter texts: every
        // row travels at the final width. A PERIOD(TIME) is 12 bytes
        // whatever its scale.
        {"DATE texts of 10, 8 and 11 bytes, NULLs before, between and after",
         {{nullptr},
          {HostValue(newNorvexTextValue(T_DATE_ANSI, "2024-01-02"))},
          {HostValue(newNorvexTextValue(T_DATE_ANSI, "2024-1-2"))},
          {nullptr},
          {HostValue(newNorvexTextValue(T_DATE_ANSI, "+2024-01-02"))},
          {nullptr}}},
        {"PERIOD(TIME) NULLs before and after a wider value",
         {{periodTime("09:05:07,10:00:00")},
          {nullptr},
          {periodTime("09:05:07.123456,10:00:00.5")},
          {nullptr}}},
        {"TIMESTAMPs of scales 0 and 6, INTERVAL DAYs of 2 and 4 digits, NULLs between",
         {{nullptr, typedText(T_INTERVAL_DAY, " 12")},
          {typedText(T_TIMESTAMP, "2024-01-02 03:04:05"), nullptr},
          {nullptr, typedText(T_INTERVAL_DAY, " 1234")},
          {typedText(T_TIMESTAMP, "2024-01-02 03:04:05.123456"), nullptr}}},
        {"a long text after short ones: deferred",
         {{text(5)}, {text(3)}, {nullptr}, {text(40000)}},
         false},
        {"a deferred CLOB column", {{nullptr}, {text(3)}, {text(40000)}}, false},
        {"a deferred BLOB then a short text",
         {{HostValue::bytes(Bytes(70000, 1))}, {text(1)}},
         false},
        // Values alike to the one above in all but a length or a scale:
        // each must widen its column, whatever its neighbours.
        {"texts of 1 to 4 bytes, shorter, then longer",
         {{text(1)}, {text(2)}, {text(3)}, {text(4)}, {text(2)}, {text(5)}}},
        {"CHARs of 1 to 4 bytes, shorter, then longer",
         {{chars("a")},
          {chars("ab")},
          {chars("abc")},
          {chars("abcd")},
          {chars("ab")},
          {chars("abcde")}}},
        {"byte values of 1 to 3 bytes, shorter, then longer",
         {{HostValue::bytes(Bytes(1, 1))},
          {HostValue::bytes(Bytes(2, 2))},
          {HostValue::bytes(Bytes(3, 3))},
          {HostValue::bytes(Bytes(1, 4))},
          {HostValue::bytes(Bytes(6, 5))}}},
        {"DECIMAL scales rising, falling and rising",
         {{decimal("1.2")},
          {decimal("1.23")},
          {decimal("1.234")},
          {decimal("1.2")},
          {decimal("1.23456")}}},
        {"DECIMALs of one scale in 1, 2, 4, 8 and 16 bytes, and back",
         {{decimal("1")},
          {decimal("123")},
          {decimal("123456")},
          {decimal("1234567890")},
          {decimal("12345678901234567890")},
          {decimal("5")}}},
        {"TIMESTAMPs of scales 0, 3, 6 and 3",
         {{typedText(T_TIMESTAMP, "2024-01-02 03:04:05")},
          {typedText(T_TIMESTAMP, "2024-01-02 03:04:05.123")},
          {typedText(T_TIMESTAMP, "2024-01-02 03:04:05.123456")},
          {typedText(T_TIMESTAMP, "2024-01-02 03:04:05.123")}}},
        {"characters of 1 to 4 bytes at one and two characters",
         {{HostValue("a"), chars("a")},
          {HostValue("\xc3\xa9"), chars("\xc3\xa9")},
          {HostValue("\xe2\x82\xac"), chars("\xe2\x82\xac")},
          {HostValue("\xf0\x9f\x98\x80"), chars("\xf0\x9f\x98\x80")},
          {HostValue("a\xc3\xa9"), chars("a\xc3\xa9")},
          {HostValue("\xe2\x82\xac\xf0\x9f\x98\x80"), chars("\xe2\x82\xac\xf0\x9f\x98\x80")}}},
        {"a NULL before each longer value",
         {{nullptr, nullptr},
          {text(1), decimal("1.5")},
          {nullptr, nullptr},
          {text(2), decimal("1.25")},
          {nullptr, nullptr},
          {text(3), decimal("12.125")}}},
        {"texts of 31999 and 32000 bytes stay inline",
         {{text(31999)}, {text(32000)}, {text(1)}, {text(32000)}}},
        {"a text of 32001 bytes after 32000: deferred",
         {{text(1)}, {text(32000)}, {text(32001)}, {text(2)}},
         false},
        // Refused by the plan as by the whole conversion.
        {"rows of 3 and 2 values",
         {{int32_t(1), int32_t(2), int32_t(3)}, {int32_t(1), int32_t(2)}}},
        {"INTEGER then BIGINT", {{int32_t(1)}, {int64_t(2)}}},
        {"FLOAT then INTEGER in the third row",
         {{1.5, int32_t(1)}, {2.5, int32_t(2)}, {int32_t(3), int32_t(3)}}},
        {"a host type that cannot be bound",
         {{int32_t(1), int32_t(1)}, {int32_t(2), HostValue(std::vector<uint16_t>{1})}}},
    };
    // Declared parameter types: the values take the declared type, and the
    // column's description grows from them.
    a.push_back(
        {"declared BIGINT, DECIMAL(10,3) and CHAR(5)",
         {{nullptr, HostValue("1.5"), HostValue("ab")},
          {int64_t(5), nullptr, nullptr},
          {int32_t(7), HostValue("22.125"), HostValue("abcd")}},
         true,
         {{1, {T_BIGINT, 0, 0, 0, 0}}, {2, {T_DECIMAL, 0, 0, 10, 3}}, {3, {T_CHAR, 0, 5, 0, 0}}}});
    a.push_back({"declared DECIMAL(4,1) beside undeclared DECIMALs of other scales",
                 {{HostValue("1.5"), decimal("1.25")}, {HostValue("2"), decimal("3")}},
                 true,
                 {{1, {T_DECIMAL, 0, 0, 4, 1}}}});
    a.push_back({"a declared number beyond the row", {{int32_t(1)}}, true, {{2, {T_BIGINT}}}});
    a.push_back({"declared CHAR(4) and VARCHAR(10) of texts growing a byte a row",
                 {{HostValue("a"), HostValue("a")},
                  {HostValue("ab"), HostValue("ab")},
                  {HostValue("abc"), HostValue("abc")},
                  {HostValue("a"), HostValue("abcdefg")}},
                 true,
                 {{1, {T_CHAR, 0, 4, 0, 0}}, {2, {T_VARCHAR, 0, 10, 0, 0}}}});
    a.push_back({"a declared dataset: deferred",
                 {{HostValue("a,b")}, {HostValue("c,d")}},
                 false,
                 {{1, {T_DATASET_CSV, 0, 100, 0, 0}}}});
    // Leading NULLs in each type: 1, 2 and 1,000 of them.
    const std::pair<const char*, std::pair<HostValue, HostValue>> aTypes[] = {
        {"BYTEINT", {HostValue(int8_t(1)), HostValue(int8_t(-2))}},
        {"SMALLINT", {HostValue(int16_t(1)), HostValue(int16_t(-2))}},
        {"INTEGER", {HostValue(int32_t(1)), HostValue(int32_t(-2))}},
        {"BIGINT", {HostValue(int64_t(1)), HostValue(int64_t(-2))}},
        {"FLOAT", {HostValue(1.5), HostValue(-2.5)}},
        {"VARCHAR", {text(3), text(7)}},
        {"VARBYTE", {HostValue::bytes(Bytes(2, 1)), HostValue::bytes(Bytes(9, 2))}},
        {"DECIMAL", {decimal("1.5"), decimal("-12.25")}},
        {"DATE",
         {HostValue(ParseNorvexValueDateInteger("2024-01-02")),
          HostValue(ParseNorvexValueDateInteger("1999-12-31"))}},
        {"CHAR", {chars("ab"), chars("abcde")}},
        {"PERIOD(TIME)", {periodTime("09:05:07,10:00:00"), periodTime("09:05:07.5,10:00:00")}},
        {"ANSI DATE", {typedText(T_DATE_ANSI, "2024-01-02"), typedText(T_DATE_ANSI, "1999-12-31")}},
        {"TIMESTAMP",
         {typedText(T_TIMESTAMP, "2024-01-02 03:04:05"),
          typedText(T_TIMESTAMP, "2024-01-02 03:04:05.5")}},
        {"INTERVAL DAY", {typedText(T_INTERVAL_DAY, " 12"), typedText(T_INTERVAL_DAY, " 123")}},
    };
    for (const auto& [sType, values] : aTypes) {
        for (const size_t n : {size_t(1), size_t(2), size_t(1000)}) {
            a.push_back({std::to_string(n) + " leading NULLs in " + sType,
                         leadingNulls(n, values.first, values.second)});
        }
    }
    // Leading NULLs in every numeric column of a row at once.
    HostBatch wide(2, HostRow{nullptr, nullptr, nullptr, nullptr});
    for (int i = 0; i < 5; ++i)
        wide.push_back({int32_t(i), i % 2 ? HostValue() : HostValue(int64_t(i) * 7),
                        HostValue("customer-" + std::to_string(i)), double(i) / 3});
    a.push_back({"2 leading NULLs in INTEGER, BIGINT, VARCHAR and FLOAT columns", wide});
    return a;
}

std::vector<std::pair<statementInfo, PlanCase>> withEachStatementInfo(std::vector<PlanCase> a) {
    std::vector<std::pair<statementInfo, PlanCase>> out;
    for (const statementInfo sip : {statementInfo::Sent, statementInfo::NotSent}) {
        for (const PlanCase& c : a) out.emplace_back(sip, c);
    }
    return out;
}

}  // namespace

// A batch planned without keeping its rows, then converted piece by piece,
// travels as all its rows converted together do (a request's batch): the
// same description per column and the same data parcel for every row,
// whichever rows a piece takes. A batch that the request refuses is refused
// by the plan with the same message. Only deferred LOBs keep a batch from
// its pieces, and the plan still describes it as the request does. Both
// with StatementInfo and without it, as a load converts its rows.
TEST(BatchValues, PlannedPiecesTravelAsTheWholeBatch) {
    for (const auto& [sip, c] : withEachStatementInfo(planCases())) {
        SCOPED_TRACE(c.sName + (sip == statementInfo::Sent ? "" : ", without StatementInfo"));
        Fixture whole, planned;
        whole.sip = planned.sip = sip;
        whole.rows->m_options.m_mapParameterDataTypes = c.declared;
        planned.rows->m_options.m_mapParameterDataTypes = c.declared;
        std::vector<NamedValue> a = batchOf(c.batch);
        Result<std::vector<bindMetadata>> r = whole.validate(a);
        const std::vector<NamedValue> aCaller = batchOf(c.batch);
        Result<batchPlan> plan = planBatchValues(*planned.rows, planned.sip, aCaller);
        expectPlanAlikeWithoutTheShortcut(c.batch, sip, c.declared);
        if (!plan.ok()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(message(plan.error()), message(r.error()));
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(plan->bPieces, c.bPieces);
        ASSERT_EQ(plan->aBind.size(), r->size());
        for (size_t k = 0; k < r->size(); ++k)
            EXPECT_EQ(bindMetadataText(plan->aBind[k]), bindMetadataText((*r)[k])) << k;
        HostBatch out;
        if (!plan->bPieces) {
            EXPECT_FALSE(convertBatchPiece(*planned.rows, planned.sip, aCaller.front().Value, *plan,
                                           0, 1, 1, out, 0)
                             .ok());
            continue;
        }
        const HostBatch& aWhole = a.front().Value.batch();
        // Every second row from each end, then all rows into reused storage.
        const size_t n = c.batch.size();
        for (const auto& [uFirst, uStride, nCount] :
             {std::tuple<size_t, size_t, size_t>{0, 2, (n + 1) / 2}, {1, 2, n / 2}, {0, 1, n}}) {
            ASSERT_TRUE(convertBatchPiece(*planned.rows, planned.sip, aCaller.front().Value, *plan,
                                          uFirst, uStride, nCount, out, 0)
                            .ok());
            for (size_t k = 0; k < nCount; ++k) {
                const size_t i = uFirst + k * uStride;
                Result<Bytes> want = whole.rows->composeDataParcel(aWhole[i]);
                Result<Bytes> got = planned.rows->composeDataParcel(out[k]);
                ASSERT_TRUE(want.ok() && got.ok());
                ASSERT_EQ(toHex(*got), toHex(*want)) << "row " << i + 1;
            }
        }
    }
}

// The pieces of a load's sessions converted in one walk are the pieces
// converted one by one, row for row, and a source is walked once: each row
// wanted is read once, and only the rows between that no piece takes are
// moved over (one by one, each piece would move over the rows of all the
// others). Pieces far apart are converted one by one, with the same rows.
TEST(BatchValues, PiecesConvertedInOneWalkAreThePiecesOneByOne) {
    HostBatch batch;
    for (size_t i = 0; i < 64; ++i) {
        batch.push_back({i % 5 ? HostValue(int32_t(i)) : HostValue(), text(i % 9),
                         i % 7 ? HostValue(double(i) / 4) : HostValue()});
    }
    struct Case {
        const char* sName;
        size_t uStride;
        std::vector<std::pair<size_t, size_t>> aPieces;  // first row, count
        bool bOneWalk;
    };
    const Case aCases[] = {
        {"four sessions side by side, the dealing starting at the third",
         4,
         {{2, 5}, {3, 5}, {0, 6}, {1, 4}},
         true},
        {"sessions a few rows out of step", 3, {{0, 6}, {7, 4}, {14, 2}}, true},
        {"one session far ahead of the others", 4, {{0, 2}, {1, 2}, {45, 3}}, false},
        {"a session with nothing to convert", 2, {{10, 5}, {1, 0}}, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        Fixture f;
        const std::vector<NamedValue> aCaller = batchOf(batch);
        Result<batchPlan> plan = planBatchValues(*f.rows, f.sip, aCaller);
        ASSERT_TRUE(plan.ok()) << plan.error().text();
        ASSERT_TRUE(plan->bPieces);
        auto source = std::make_shared<test::heldRowSource>(batch);
        const HostValue onDemand{std::shared_ptr<const batchRowSource>(source)};
        // Each piece goes after a row already held, which must stay.
        std::vector<HostBatch> aOut(c.aPieces.size(), HostBatch{{HostValue(int32_t(-1))}});
        std::vector<batchPieceWant> wants;
        size_t nWanted = 0, uLow = SIZE_MAX, uHigh = 0;
        for (size_t k = 0; k < c.aPieces.size(); ++k) {
            const auto [uFirst, nCount] = c.aPieces[k];
            wants.push_back({uFirst, nCount, &aOut[k], 1});
            nWanted += nCount;
            if (nCount == 0) continue;
            uLow = std::min(uLow, uFirst);
            uHigh = std::max(uHigh, uFirst + (nCount - 1) * c.uStride + 1);
        }
        ASSERT_TRUE(convertBatchPieces(*f.rows, f.sip, onDemand, *plan, c.uStride, wants).ok());
        if (c.bOneWalk) {
            EXPECT_EQ(source->readCount(), nWanted);
            EXPECT_EQ(source->movedOverCount(), uHigh - uLow - nWanted);
        }
        for (size_t k = 0; k < c.aPieces.size(); ++k) {
            const auto [uFirst, nCount] = c.aPieces[k];
            HostBatch one;
            ASSERT_TRUE(convertBatchPiece(*f.rows, f.sip, aCaller.front().Value, *plan, uFirst,
                                          c.uStride, nCount, one, 0)
                            .ok());
            ASSERT_GE(aOut[k].size(), nCount + 1) << k;
            EXPECT_EQ(aOut[k][0], HostRow{HostValue(int32_t(-1))}) << k;
            for (size_t i = 0; i < nCount; ++i) {
                Result<Bytes> want = f.rows->composeDataParcel(one[i]);
                Result<Bytes> got = f.rows->composeDataParcel(aOut[k][1 + i]);
                ASSERT_TRUE(want.ok() && got.ok());
                EXPECT_EQ(toHex(*got), toHex(*want)) << "piece " << k << " row " << i;
            }
        }
    }
}

// The pass that plans a batch's pieces traces as itself, and the whole
// conversion as itself: each trace name is one function's.
TEST(BatchValues, PlanAndWholeConversionTraceUnderTheirOwnNames) {
    Fixture f;
    f.con->m_params.M_uLog = LOG_TRACE | LOG_DEBUG;
    // The DEBUG lines too: a NULL retyped at a column's head, every value.
    const HostBatch batch = {{nullptr}, {HostValue(int32_t(1))}, {HostValue(int32_t(2))}};
    const std::string sPlan = norvex::test::captureStdout([&] {
        Result<batchPlan> plan = planBatchValues(*f.rows, f.sip, batchOf(batch));
        EXPECT_TRUE(plan.ok()) << plan.error().text();
    });
    EXPECT_NE(sPlan.find("> enter planBatchValues "), std::string::npos) << sPlan;
    EXPECT_NE(sPlan.find("< leave planBatchValues "), std::string::npos) << sPlan;
    EXPECT_NE(sPlan.find("planBatchValues: iParam=0"), std::string::npos) << sPlan;
    EXPECT_NE(sPlan.find("planBatchValues: Updating null value: row=1"), std::string::npos)
        << sPlan;
    EXPECT_EQ(sPlan.find("validateBatchValues"), std::string::npos) << sPlan;
    std::vector<NamedValue> a = batchOf(batch);
    const std::string sWhole = norvex::test::captureStdout([&] {
        Result<std::vector<bindMetadata>> r = f.validate(a);
        EXPECT_TRUE(r.ok()) << r.error().text();
    });
    EXPECT_NE(sWhole.find("> enter validateBatchValues "), std::string::npos) << sWhole;
    EXPECT_NE(sWhole.find("< leave validateBatchValues "), std::string::npos) << sWhole;
    EXPECT_NE(sWhole.find("validateBatchValues: Updating null value: row=1"), std::string::npos)
        << sWhole;
    EXPECT_EQ(sWhole.find("planBatchValues"), std::string::npos) << sWhole;
}

// A NULL that the deferral of its column rewrites is logged with the type it
// had before: the column's inline type when the NULL was met, not the
// deferred type it takes.
TEST(BatchValues, ARetypedNullIsLoggedWithItsOldType) {
    Fixture f;
    f.con->m_params.M_uLog = LOG_DEBUG;
    // Rows 2 and 3 are NULLs below a VARCHAR; row 4 defers the column.
    const HostBatch batch = {{text(1, 'a')}, {nullptr}, {nullptr}, {text(40000, 'b')}};
    std::vector<NamedValue> a = batchOf(batch);
    const std::string sLog = norvex::test::captureStdout([&] {
        Result<std::vector<bindMetadata>> r = f.validate(a);
        EXPECT_TRUE(r.ok()) << r.error().text();
    });
    for (const char* sRow : {"row=2", "row=3"}) {
        const std::string sWant = std::string("validateBatchValues: Updating null value: ") + sRow +
                                  " col=1 new uCookedDataType=420 old uCookedDataType=448 new "
                                  "uByteCount 4 new uScale 0";
        EXPECT_NE(sLog.find(sWant), std::string::npos) << sWant << "\n" << sLog;
    }
    EXPECT_EQ(sLog.find("old uCookedDataType=420"), std::string::npos) << sLog;
    // Nothing sent changes: both NULLs are CLOB NULLs.
    EXPECT_EQ(cell(a, 1, 0).m_uCookedDataType, T_CLOB_AS_DEFERRED);
    EXPECT_EQ(cell(a, 2, 0).m_uCookedDataType, T_CLOB_AS_DEFERRED);
}
