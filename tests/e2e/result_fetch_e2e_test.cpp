// Fetching results from the test peer: exactly one Continue per used-up
// bundle, multipart records joined across bundles, the metadata of every
// type the peer's SQLite tables hold in each of the five metadata forms,
// and truncated or malformed metadata and records from scripted answers,
// each a clear error and never a read past the bytes received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results_peer.h"
#include "support/RowsTestAccess.h"
#include "wire/CookedTypes.h"

using namespace norvex;
using namespace norvex::testing;
using testpeer::Bytes;

namespace {

class ResultFetchE2E : public ResultsPeerTest {
  protected:
    // k from 0 to n - 1 with a text that names it.
    void fillTable(int n) {
        // exec gives back something that tests as true on failure, hence ASSERT_FALSE. A fatal
        // check inside a helper leaves only the helper; the calling test goes on and would then
        // fail on its row count.
        ASSERT_FALSE(m_sql->exec("CREATE TABLE n (k INTEGER, s VARCHAR(200))"));
        std::string sInsert = "INSERT INTO n VALUES ";
        for (int i = 0; i < n; ++i) {
            // Builds one INSERT with all rows: (0,'row number 0'),(1,'row number 1') and so on,
            // with a comma before each group but the first. n must be at least 1, since an empty
            // VALUES list is not valid SQL.
            sInsert +=
                (i ? ",(" : "(") + std::to_string(i) + ",'row number " + std::to_string(i) + "')";
        }
        ASSERT_FALSE(m_sql->exec(sInsert));
    }

    // Must give the same text that fillTable stores, as the tests compare fetched cells with it.
    static std::string text(int i) { return "row number " + std::to_string(i); }
};

testpeer::PeerSqlStats minus(const testpeer::PeerSqlStats& a, const testpeer::PeerSqlStats& b) {
    // The peer's counters keep running across connections, so a test takes a snapshot before its
    // query and subtracts it afterwards; a is the later one. The values are set by position and
    // have to follow the order of the fields in PeerSqlStats.
    return {a.nStarts - b.nStarts, a.nBundles - b.nBundles, a.nContinues - b.nContinues,
            a.nCancels - b.nCancels, a.nRefusedContinues - b.nRefusedContinues};
}

}  // namespace

TEST_F(ResultFetchE2E, ExactlyOneContinuePerUsedUpBundle) {
    fillTable(3000);
    // The table is filled once and read under each limit. The small limits cut the answer into
    // many bundles and the largest leaves few or none to continue; the same rule has to hold for
    // all of them.
    for (const char* sLimit : {"4000", "8000", "30000", "1000000"}) {
        SCOPED_TRACE(sLimit);
        auto con = open(std::string(",\"max_message_body\":\"") + sLimit + "\"");
        ASSERT_TRUE(con);
        // The peer keeps the messages of earlier rounds too. This count marks where the Continues
        // of the present round begin in the full list.
        const size_t nContinueMessages = count(testpeer::PEER_KIND_CONTINUE);
        const testpeer::PeerSqlStats before = m_sql->stats();
        auto rows = query(*con, "SELECT k, s FROM n ORDER BY k");
        ASSERT_TRUE(rows);
        const auto all = readAll(*rows);
        ASSERT_EQ(all.size(), 3000u);
        // Spot checks at rows 0, 997, 1994 and 2991, so that order and content are verified near
        // the start, in the middle and near the end of the answer.
        for (int i = 0; i < 3000; i += 997) {
            EXPECT_EQ(all[size_t(i)], (std::vector<std::string>{std::to_string(i), text(i)}));
        }
        EXPECT_TRUE(rows->Close().ok());
        const testpeer::PeerSqlStats d = minus(m_sql->stats(), before);
        EXPECT_EQ(d.nStarts, 1u);
        // The first bundle comes as the answer to the Start message and each later one needs a
        // Continue. An answer in n bundles therefore takes n - 1 of them, and a single bundle
        // takes none.
        EXPECT_EQ(d.nContinues, d.nBundles - 1);
        EXPECT_EQ(d.nRefusedContinues, 0u);
        EXPECT_EQ(d.nCancels, 0u);  // the last bundle ended the request
        // Guards the test itself: at the smallest limit the answer must really have been split
        // more than ten times, or the equality above would prove little.
        EXPECT_TRUE(std::string(sLimit) != "4000" || d.nContinues > 10) << d.nContinues;
        // Each Continue: the request's number and one BigResp parcel of the limit.
        const auto continues = m_peer->messagesOfKind(testpeer::PEER_KIND_CONTINUE);
        ASSERT_EQ(continues.size(), nContinueMessages + d.nContinues);
        // Starts behind the messages of earlier rounds, whose request numbers and limits belong to
        // other connections.
        for (size_t i = nContinueMessages; i < continues.size(); ++i) {
            const testpeer::PeerMessage& m = continues[i];
            EXPECT_EQ(m.uRequestNumber, NorvexRowsTestAccess::requestNumber(*rows));
            ASSERT_EQ(m.parcels.size(), 1u);
            EXPECT_EQ(m.parcels[0].uFlavor, PCLBIGRESP);
            ASSERT_EQ(m.parcels[0].abyData.size(), 4u);
            // The four bytes hold the response size the driver will accept, so every Continue
            // repeats the limit the rows object works with.
            EXPECT_EQ(testpeer::peerGet32(m.parcels[0].abyData.data()),
                      NorvexRowsTestAccess::responseLimit(*rows));
        }
        EXPECT_TRUE(con->Close().ok());
    }
}

TEST_F(ResultFetchE2E, SkippingToTheNextResultSetContinuesOncePerBundle) {
    fillTable(2000);
    auto con = open(",\"max_message_body\":\"6000\"");
    ASSERT_TRUE(con);
    const testpeer::PeerSqlStats before = m_sql->stats();
    auto rows = query(*con, "SELECT k, s FROM n ORDER BY k; SELECT COUNT(*) AS c FROM n");
    ASSERT_TRUE(rows);
    std::vector<HostValue> cells;
    // Reads just one of the 2000 rows, which leaves nearly the whole first result to be passed
    // over by the call below.
    ASSERT_TRUE(*rows->Next(norvex::Context::background(), cells));
    // Has to run through the unread rows of the first statement, fetching bundle after bundle,
    // before it reaches the second statement's answer.
    Result<bool> next = rows->NextResultSet(norvex::Context::background());
    ASSERT_TRUE(next.ok()) << next.error().text();
    ASSERT_TRUE(*next);
    EXPECT_EQ(readAll(*rows), (std::vector<std::vector<std::string>>{{"2000"}}));
    EXPECT_TRUE(rows->Close().ok());
    const testpeer::PeerSqlStats d = minus(m_sql->stats(), before);
    EXPECT_GT(d.nContinues, 3u);
    // Skipped bundles follow the same rule as those that are read: one Continue each, none left
    // out and none sent twice. The check before it makes sure that the skip really crossed several
    // bundles.
    EXPECT_EQ(d.nContinues, d.nBundles - 1);
    EXPECT_EQ(d.nRefusedContinues + d.nCancels, 0u);
    EXPECT_TRUE(con->Close().ok());
}

TEST_F(ResultFetchE2E, MultipartRecordsAreJoinedAcrossBundles) {
    ASSERT_FALSE(m_sql->exec("CREATE TABLE m (k INTEGER, s VARCHAR(200), b BIGINT)"));
    std::string sInsert = "INSERT INTO m VALUES ";
    for (int i = 0; i < 300; ++i) {
        // The lengths vary so that records break at different places. Row 149 has 149 x's and the
        // 14 characters of its text, 163 in all and the longest case, which still fits
        // VARCHAR(200). Every fifth row, starting with 0, has a null in b.
        sInsert += (i ? ",(" : "(") + std::to_string(i) + ",'" + std::string(size_t(i % 150), 'x') +
                   text(i) + "'," + (i % 5 ? std::to_string(i * 1000003LL) : "NULL") + ")";
    }
    ASSERT_FALSE(m_sql->exec(sInsert));
    for (size_t uPiece : {size_t(1), size_t(7), size_t(64)}) {
        SCOPED_TRACE(uPiece);
        // A fresh options object in each round leaves all other settings at their defaults. It is
        // applied before the connection opens, so the query's whole answer is built with the new
        // piece size.
        testpeer::PeerSqlOptions options;
        options.uMultipartPiece = uPiece;
        m_sql->setOptions(options);
        auto con = open(",\"max_message_body\":\"4000\"");
        ASSERT_TRUE(con);
        const testpeer::PeerSqlStats before = m_sql->stats();
        auto rows = query(*con, "SELECT k, s, b FROM m ORDER BY k");
        ASSERT_TRUE(rows);
        const auto all = readAll(*rows);
        ASSERT_EQ(all.size(), 300u);
        for (int i = 0; i < 300; ++i) {
            // Uses the same formulas as the INSERT above; only the null differs, as readAll shows
            // it as <nil>. The comparison covers all 300 rows, since a wrong join could affect a
            // single record.
            const std::vector<std::string> want{std::to_string(i),
                                                std::string(size_t(i % 150), 'x') + text(i),
                                                i % 5 ? std::to_string(i * 1000003LL) : "<nil>"};
            ASSERT_EQ(all[size_t(i)], want) << i;
        }
        // The extra parcels of a multipart record must not be taken for the beginning of another
        // result.
        EXPECT_FALSE(rows->HasNextResultSet());
        EXPECT_TRUE(rows->Close().ok());
        const testpeer::PeerSqlStats d = minus(m_sql->stats(), before);
        EXPECT_EQ(d.nContinues, d.nBundles - 1);
        EXPECT_EQ(d.nRefusedContinues + d.nCancels, 0u);
        EXPECT_TRUE(con->Close().ok());
    }
}

namespace {

// The five layouts in which the peer can describe the columns. Which one a query gets follows from
// the connection parameters and the query prefix, paired in the table inside the test below.
enum class Form { DataInfo, DataInfoX, PrepInfo, PrepInfoX, StatementInfo };

// One column of the all-types table: what the cooked-type table says of its
// type, and the byte count, precision and scale of the declaration.
struct typeCase {
    // Used twice: as the column's type in CREATE TABLE and, up to the bracket, as the start of the
    // type text expected in the StatementInfo form.
    const char* sDeclared;
    uint16_t uCooked;
    const char* sTypeName;
    bool bVarLength;  // the table's variable-length flag
    bool bPrecScale;  // the table's precision-and-scale flag
    HostKind scan;
    // The full count; expected() reduces it for the forms whose length field is too narrow.
    uint64_t uByteCount;
    uint8_t uPrecision;
    uint8_t uScale;
};

// Byte counts: DECIMAL from its precision (1, 2, 4, 8 or 16 bytes); the
// others as declared, or the peer's width of the type.
const typeCase TYPES[] = {
    {"BYTEINT", 756, "BYTEINT", false, false, T_int8, 1, 0, 0},
    {"SMALLINT", 500, "SMALLINT", false, false, T_int16, 2, 0, 0},
    {"INTEGER", 496, "INTEGER", false, false, T_int32, 4, 0, 0},
    {"BIGINT", 600, "BIGINT", false, false, T_int64, 8, 0, 0},
    {"DECIMAL(2,1)", 484, "DECIMAL", false, true, T_string, 1, 2, 1},
    {"DECIMAL(4,0)", 484, "DECIMAL", false, true, T_string, 2, 4, 0},
    {"DECIMAL(9,3)", 484, "DECIMAL", false, true, T_string, 4, 9, 3},
    {"DECIMAL(12,2)", 484, "DECIMAL", false, true, T_string, 8, 12, 2},
    {"DECIMAL(18,0)", 484, "DECIMAL", false, true, T_string, 8, 18, 0},
    {"DECIMAL(19,0)", 484, "DECIMAL", false, true, T_string, 16, 19, 0},
    {"DECIMAL(38,4)", 484, "DECIMAL", false, true, T_string, 16, 38, 4},
    {"NUMBER(20,3)", 604, "NUMBER", true, true, T_string, 18, 20, 3},
    {"FLOAT", 480, "FLOAT", false, false, T_float64, 8, 0, 0},
    {"CHAR(5)", 452, "CHAR", false, false, T_string, 5, 0, 0},
    {"VARCHAR(40)", 448, "VARCHAR", true, false, T_string, 40, 0, 0},
    {"DATE", 748, "DATE", false, false, T_string, 10, 0, 0},
    {"TIME(3)", 760, "TIME", false, true, T_string, 12, 0, 3},
    {"TIMESTAMP(6)", 764, "TIMESTAMP", false, true, T_string, 26, 0, 6},
    {"BYTE(4)", 692, "BYTE", false, false, T_byteSlice, 4, 0, 0},
    {"VARBYTE(100)", 688, "VARBYTE", true, false, T_byteSlice, 100, 0, 0},
    {"BLOB", 400, "BLOB", true, false, T_byteSlice, 2097088000, 0, 0},
    {"CLOB", 416, "CLOB", true, false, T_string, 2097088000, 0, 0},
};

std::string columnName(size_t i) { return "c" + std::to_string(i); }

// The record each form's parser must leave for column i, field by field.
columnMetadata expected(Form form, size_t i) {
    const typeCase& t = TYPES[i];
    columnMetadata m;
    m.M_uRawDataType = uint16_t(t.uCooked + 1);  // the peer's columns are nullable
    m.M_uCookedDataType = t.uCooked;
    m.M_sTypeName = t.sTypeName;
    m.m_bHasVarLength = t.bVarLength;
    const bool bShort = form == Form::DataInfo || form == Form::PrepInfo;
    // The two short forms have a 16-bit length, so larger counts stop at 65,535: the BLOB's
    // 2,097,088,000 becomes 65,535, while VARBYTE(100) keeps its 100.
    m.M_uByteCount = bShort ? std::min<uint64_t>(t.uByteCount, 0xFFFF) : t.uByteCount;
    // In every form a DECIMAL has its precision and scale. Other types get theirs only in the
    // StatementInfo case below, so TIME(3) has scale 3 there and 0 in the other four forms.
    if (t.uCooked == T_DECIMAL) {  // the length field holds precision and scale
        m.M_uPrecision = t.uPrecision;
        m.M_uScale = t.uScale;
    }
    switch (form) {
        // These two forms carry no column names, so name and title stay empty, and nothing is
        // added to the fields set above.
        case Form::DataInfo:
        case Form::DataInfoX:
            break;
        case Form::PrepInfoX:
            // The conditional binds more loosely than the two comparisons: the code is 6 for
            // VARCHAR (448) and CHAR (452) and 0 for all other types, CLOB included. The case then
            // falls through, because names and titles are the same as in PrepInfo.
            m.M_uServerCharsetCode = t.uCooked == 448 || t.uCooked == 452 ? 6 : 0;
            [[fallthrough]];
        case Form::PrepInfo:
            m.M_sName = columnName(i);
            m.M_sTitle = columnName(i);
            break;
        case Form::StatementInfo:
            m.m_bHasPrecScale = t.bPrecScale;
            m.M_uPrecision = t.uPrecision;
            m.M_uScale = t.uScale;
            m.M_sName = columnName(i);
            m.M_sTitle = columnName(i);
            // Positions count from 1, while i counts from 0.
            m.M_uPosition = uint16_t(i + 1);
            m.M_bNullable = m.M_bMayBeNull = m.M_bSearchable = m.M_bWritable = true;
            // The peer reports the same figure for characters as for bytes, also for types that
            // hold no text.
            m.M_uMaxCharacterCount = t.uByteCount;
            m.M_bCaseSensitive = m.M_bSigned = m.M_bSortable = true;
            break;
    }
    return m;
}

}  // namespace

TEST_F(ResultFetchE2E, MetadataOfEveryTypeInEveryForm) {
    std::string sCreate = "CREATE TABLE every (";
    std::string sSelect = "SELECT ";
    // Both texts grow in the same loop, so column c0 is TYPES[0], c1 is TYPES[1] and so on, and
    // one index serves the metadata, the scan types and the cells.
    for (size_t i = 0; i < std::size(TYPES); ++i) {
        sCreate += (i ? ", " : "") + columnName(i) + " " + TYPES[i].sDeclared;
        sSelect += (i ? ", " : "") + columnName(i);
    }
    sSelect += " FROM every";
    // How each form is brought about: the norvex_rpo(E) prefix asks for the DataInfo forms,
    // sip_support false gives the PrepInfo forms, and lob_support false picks the short variant of
    // either. With none of these the answer comes as StatementInfo.
    const struct {
        Form form;
        const char* sParams;
        const char* sPrefix;
    } forms[] = {
        {Form::StatementInfo, "", ""},
        {Form::PrepInfo, ",\"sip_support\":\"false\",\"lob_support\":\"false\"", ""},
        {Form::PrepInfoX, ",\"sip_support\":\"false\"", ""},
        {Form::DataInfo, ",\"lob_support\":\"false\"", "{fn norvex_rpo(E)}"},
        {Form::DataInfoX, "", "{fn norvex_rpo(E)}"},
    };
    {
        auto con = open();
        ASSERT_TRUE(con);
        exec(*con, sCreate + ")");
        // One value per entry of TYPES, in the same order. The decimals are written as quoted text
        // so that the long ones keep every digit; a bare 12345678901234567890.1234 could be
        // rounded to a floating-point number on the way in.
        ASSERT_FALSE(m_sql->exec(
            "INSERT INTO every VALUES (-7, 300, -70000, 9000000000, '1.5', '1234', '-123456.789', "
            "'1234567890.12', '123456789012345678', '-1234567890123456789', "
            "'12345678901234567890.1234', '-12.5', 0.25, 'abc', 'varying', '2024-02-29', "
            "'10:11:12.123', '2024-02-29 10:11:12.123456', X'01020304', X'A0B1', X'C0FFEE', "
            "'long text')"));
        // Leaves every column but c0 null. As -7 sorts before 1, ORDER BY c0 always puts the full
        // row first and this one second.
        ASSERT_FALSE(m_sql->exec("INSERT INTO every (c0) VALUES (1)"));
        EXPECT_TRUE(con->Close().ok());
    }
    std::vector<std::vector<std::string>> firstRows;
    for (const auto& f : forms) {
        SCOPED_TRACE(int(f.form));
        auto con = open(f.sParams);
        ASSERT_TRUE(con);
        auto rows = query(*con, std::string(f.sPrefix) + sSelect + " ORDER BY c0");
        ASSERT_TRUE(rows);
        // The three lists run in parallel and are indexed together below, so a list that is too
        // short must end the test here.
        ASSERT_EQ(rows->metadata().m_aColumnMetadata.size(), std::size(TYPES));
        ASSERT_EQ(rows->metadata().m_aColumnNameFields.size(), std::size(TYPES));
        ASSERT_EQ(rows->metadata().m_atColumnScanTypes.size(), std::size(TYPES));
        EXPECT_TRUE(rows->metadata().m_aParamMetadata.empty());
        for (size_t i = 0; i < std::size(TYPES); ++i) {
            SCOPED_TRACE(TYPES[i].sDeclared);
            columnMetadata want = expected(f.form, i);
            const columnMetadata& got = rows->metadata().m_aColumnMetadata[i];
            // The peer's own text for the declaration is its choice.
            if (f.form == Form::StatementInfo) {
                const std::string sDeclared = TYPES[i].sDeclared;
                // Compares only the part before the bracket: DECIMAL(9,3) is reduced to DECIMAL. A
                // type without a bracket, such as BLOB, is used whole, since substr accepts the
                // npos that find returns.
                EXPECT_TRUE(
                    got.M_sDataTypeMiscInfo.starts_with(sDeclared.substr(0, sDeclared.find('('))))
                    << got.M_sDataTypeMiscInfo;
                // Takes over the peer's text once its beginning has been checked, so that it
                // cannot cause a difference in the comparison of the whole record.
                want.M_sDataTypeMiscInfo = got.M_sDataTypeMiscInfo;
            }
            // Comparing the marshalled bytes checks many fields in one step. The two flags are
            // compared on their own below it, so that a difference in them is reported by name.
            EXPECT_EQ(marshalColumnMetadata(std::span(&got, 1)),
                      marshalColumnMetadata(std::span(&want, 1)));
            EXPECT_EQ(got.m_bHasVarLength, want.m_bHasVarLength);
            EXPECT_EQ(got.m_bHasPrecScale, want.m_bHasPrecScale);
            EXPECT_EQ(rows->metadata().columnName(i),
                      f.form == Form::DataInfo || f.form == Form::DataInfoX ? "" : columnName(i));
            EXPECT_EQ(rows->metadata().m_atColumnScanTypes[i], TYPES[i].scan);
            // The first value tells whether nullability is known and the second what it is. Only
            // StatementInfo states it; the other forms answer false and true, not known but
            // assumed nullable.
            EXPECT_EQ(rows->ColumnTypeNullable(i),
                      (std::pair<bool, bool>{f.form == Form::StatementInfo, true}));
        }
        // Every form decodes the same rows.
        const auto all = readAll(*rows);
        ASSERT_EQ(all.size(), 2u);
        // The first round, StatementInfo, sets the reference, and a few of its cells are checked
        // against the inserted values. Later rounds need only equal it, so an error shared by all
        // forms would still be caught in these cells.
        if (firstRows.empty()) {
            firstRows = all;
            EXPECT_EQ(all[0][7], "1234567890.12");
            // This value has 24 digits, more than a 64-bit integer or a double can keep, so it
            // shows that the 16-byte decimals are turned into text exactly.
            EXPECT_EQ(all[0][10], "12345678901234567890.1234");
            EXPECT_EQ(all[0][0], "-7");
            EXPECT_EQ(all[1][1], "<nil>");
        } else {
            EXPECT_EQ(all, firstRows);
        }
        EXPECT_TRUE(rows->Close().ok());
        EXPECT_TRUE(con->Close().ok());
    }
}
