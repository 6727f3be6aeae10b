// Truncated and malformed metadata and records from scripted peer answers:
// each gives a clear driver error, where the request is made or where the
// row is fetched, and nothing is read past the bytes that arrived. After a
// driver error has closed the result set, later fetches through the exported
// functions report the end of the rows.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvexsql.h"
#include "results_peer.h"

using namespace norvex;
using namespace norvex::testing;
using testpeer::Bytes;
using testpeer::peerPut16;
using testpeer::peerPut32;
using testpeer::peerPut64;

namespace {

constexpr uint16_t F_RECORD = 10, F_ENDSTATEMENT = 11, F_DATAINFO = 71, F_PREPINFO = 86,
                   F_DATAINFOX = 146, F_STATEMENTINFO = 169, F_STATEMENTINFOEND = 170;

Bytes success() { return testpeer::peerSuccessParcel(1, 1, 0, 1); }
Bytes endStatement() { return testpeer::peerParcel(F_ENDSTATEMENT, {0, 1}); }

// PrepInfo with the given items, counting nCount of them.
Bytes prepInfo(uint16_t nCount, const std::vector<Bytes>& aItems) {
    Bytes d(8, 0);
    peerPut16(d, 0);
    peerPut16(d, nCount);
    for (const Bytes& item : aItems) d.insert(d.end(), item.begin(), item.end());
    return testpeer::peerParcel(F_PREPINFO, d);
}

// A PrepInfo item: raw type, 2-byte length field, name, format, title.
Bytes prepItem(uint16_t uRaw, uint16_t uLength, const std::string& sName) {
    Bytes d;
    peerPut16(d, uRaw);
    peerPut16(d, uLength);
    for (const std::string& s : {sName, std::string(), sName}) {
        peerPut16(d, uint16_t(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    return d;
}

Bytes intColumn() { return prepInfo(1, {prepItem(497, 4, "i")}); }
// NUMBER: the length field holds precision 40 and scale 0.
Bytes numberColumn() { return prepInfo(1, {prepItem(605, 0x2800, "n")}); }
Bytes varcharColumn() { return prepInfo(1, {prepItem(449, 40, "v")}); }
Bytes record(const Bytes& body) { return testpeer::peerParcel(F_RECORD, body); }

// A message body whose last parcel claims more bytes than follow it.
Bytes parcelPastTheEnd() {
    Bytes p = record({0, 0, 0, 0, 7});
    p[3] = 40;  // 4-byte header: length 40, 9 bytes present
    return p;
}

Bytes fullContentItem(uint16_t uDeclaredLength, size_t nDataBytes) {
    Bytes d;
    peerPut16(d, 1);  // FullContent
    peerPut16(d, 2);  // RSColumn
    peerPut16(d, uDeclaredLength);
    Bytes data;
    peerPut16(data, 0);  // database name
    peerPut16(data, 0);  // table name
    peerPut16(data, 1);  // column name "x"
    data.push_back('x');
    data.resize(nDataBytes, 0);
    d.insert(d.end(), data.begin(), data.end());
    return d;
}

struct malformedCase {
    const char* sName;
    std::vector<Bytes> aParcels;  // after the request's Success parcel
    bool bAtFetch;                // the error comes from Next, not from the request
    const char* sExpected;        // a part of the error's first line
};

std::vector<malformedCase> cases() {
    Bytes dataInfoShort;
    peerPut16(dataInfoShort, 5);  // five fields, one present
    peerPut16(dataInfoShort, 497);
    peerPut16(dataInfoShort, 4);
    Bytes dataInfoXCut;
    peerPut32(dataInfoXCut, 1);
    peerPut16(dataInfoXCut, 497);
    peerPut32(dataInfoXCut, 0);  // 4 of the 8 bytes of the length field
    Bytes prepItemCut = prepItem(449, 40, "name");
    prepItemCut.resize(prepItemCut.size() - 3);  // the title runs past the parcel
    Bytes siItemPast;
    peerPut16(siItemPast, 2);
    peerPut16(siItemPast, 2);
    peerPut16(siItemPast, 200);  // 200 bytes announced, 16 follow
    siItemPast.resize(siItemPast.size() + 16, 0);
    Bytes summary(8, 0);
    peerPut16(summary, 1);
    peerPut16(summary, 0);
    return {
        {"prepinfo count beyond items",
         {prepInfo(3, {prepItem(497, 4, "i")})},
         false,
         "PrepInfo parcel that ends before its data"},
        {"prepinfo text past the parcel",
         {prepInfo(1, {prepItemCut})},
         false,
         "PrepInfo parcel that ends before its data"},
        {"prepinfo summary items",
         {testpeer::peerParcel(F_PREPINFO, summary)},
         false,
         "Summary items are not supported"},
        {"datainfo count beyond fields",
         {testpeer::peerParcel(F_DATAINFO, dataInfoShort)},
         false,
         "DataInfo parcel that ends before its data"},
        {"datainfox length field cut",
         {testpeer::peerParcel(F_DATAINFOX, dataInfoXCut)},
         false,
         "DataInfo parcel that ends before its data"},
        {"statementinfo item past the body",
         {testpeer::peerParcel(F_STATEMENTINFO, siItemPast),
          testpeer::peerParcel(F_STATEMENTINFOEND, {})},
         false,
         "StatementInfo parcel that ends before its data"},
        {"statementinfo full content shorter than its fields",
         {testpeer::peerParcel(F_STATEMENTINFO, fullContentItem(12, 12)),
          testpeer::peerParcel(F_STATEMENTINFOEND, {})},
         false,
         "StatementInfo parcel that ends before its data"},
        {"metadata parcel past the message", {parcelPastTheEnd()}, false, "malformed"},
        {"record without its null indicators",
         {intColumn(), record({}), endStatement()},
         true,
         "shorter than its 1 null indicator bytes"},
        {"integer cut short",
         {intColumn(), record({0, 0, 0}), endStatement()},
         true,
         "Column 1 of data type 496 needs 4 bytes at record offset 1, but the record has 3"},
        {"varchar length past the record",
         {varcharColumn(), record({0, 0, 50, 'a', 'b'}), endStatement()},
         true,
         "Column 1 of data type 448 needs 52 bytes at record offset 1, but the record has 5"},
        {"varchar length prefix cut",
         {varcharColumn(), record({0, 0}), endStatement()},
         true,
         "Column 1 of data type 448"},
        {"number of one byte",
         {numberColumn(), record({0, 1, 7}), endStatement()},
         true,
         "Column 1 of data type 604 holds a value of 1 bytes, which is no NUMBER"},
        {"number of its scale alone",
         {numberColumn(), record({0, 2, 0, 1}), endStatement()},
         true,
         "Column 1 of data type 604 holds a value of 2 bytes, which is no NUMBER"},
        {"unsupported column type",
         {prepInfo(1, {prepItem(405, 8, "d")}), record({0, 1}), endStatement()},
         true,
         "Column 1 unsupported data type 404"},
        {"unexpected parcel among the records",
         {intColumn(), record({0, 0, 0, 0, 1}), testpeer::peerParcel(F_DATAINFO, {0, 0}),
          endStatement()},
         true,
         "The Norvex Database provided unexpected data parcel PCLDATAINFO 71"},
        {"record parcel past the message",
         {intColumn(), record({0, 0, 0, 0, 1}), parcelPastTheEnd()},
         false,
         "malformed"},
    };
}

void* lib() {
    static void* h = ::dlopen(NORVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return h;
}

#define LIBFN(name) (*reinterpret_cast<decltype(&::name)>(::dlsym(lib(), #name)))

std::string take(char* pc) {
    std::string s = pc ? pc : "";
    LIBFN(goFreePointer)(0, pc);
    return s;
}

// One goFetchRow: the block's size (0 for the end of the rows) and the error.
std::pair<int, std::string> fetchRow(unsigned long long uRows) {
    char* pcError = nullptr;
    int nBytes = 0;
    void* pBlock = nullptr;
    LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &pBlock);
    const std::string sError = take(pcError);
    if (!pBlock) return {0, sError};
    LIBFN(goFreePointer)(0, pBlock);
    return {nBytes, sError};
}

class MalformedResultsE2E : public ResultsPeerTest {
  protected:
    // Answers every Start with a Success parcel, the given parcels and, unless
    // a parcel is cut, an end of request.
    unsigned long long connectExported(const std::string& sExtra = "") {
        const std::string sJson = params().raw(sExtra).text();
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        LIBFN(goCreateConnection)
        (0, const_cast<char*>("test-1.0"), const_cast<char*>(sJson.c_str()), &pcError, &uConn);
        EXPECT_EQ(take(pcError), "");
        return uConn;
    }

    unsigned long long createRows(unsigned long long uConn, const char* sText) {
        char* pcError = nullptr;
        unsigned long long uRows = 0;
        LIBFN(goCreateRows)
        (0, uConn, const_cast<char*>(sText), 1, const_cast<char*>("Z"), &pcError, &uRows);
        EXPECT_EQ(take(pcError), "");
        return uRows;
    }

    void closeExported(unsigned long long uConn, unsigned long long uRows) {
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(take(pcError), "");
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        EXPECT_EQ(take(pcError), "");
    }

    void script(const std::vector<Bytes>& aParcels, bool bEndRequest) {
        m_peer->setHandler(testpeer::PEER_KIND_START,
                           [aParcels, bEndRequest](testpeer::PeerConnection& conn,
                                                   const testpeer::PeerMessage& m) {
                               std::vector<Bytes> a{success()};
                               a.insert(a.end(), aParcels.begin(), aParcels.end());
                               if (bEndRequest) a.push_back(testpeer::peerEndRequestParcel());
                               return testpeer::Reply::send(conn.response(m, a));
                           });
    }
};

}  // namespace

TEST_F(MalformedResultsE2E, EachFaultIsAClearErrorAtTheRightPlace) {
    auto con = open();
    ASSERT_TRUE(con);
    for (const malformedCase& c : cases()) {
        SCOPED_TRACE(c.sName);
        const bool bCut = std::string(c.sExpected) == "malformed";
        script(c.aParcels, !bCut);
        RowsResult r =
            newNorvexRows(norvexStatement{con.get(), "SELECT 1"}, Context::background(), {}, true);
        Error err = r.err;
        if (c.bAtFetch) {
            ASSERT_TRUE(r.err.ok()) << r.err.text();
            (void)readAll(*r.rows, true);
            err = m_errLast;
        }
        ASSERT_TRUE(err.isError());
        const std::string sFirst = err.text().substr(0, err.text().find('\n'));
        EXPECT_TRUE(hasText(sFirst, "[Norvex SQL Driver] ")) << sFirst;
        EXPECT_TRUE(hasText(err.text(), c.sExpected)) << err.text();
        if (r.rows) (void)r.rows->Close();
    }
    EXPECT_TRUE(con->Close().ok());
}

// A NUMBER of 1 or 2 bytes is shorter than its own scale: an error of the
// fetch like every malformed value, not a value whose bytes a wrapper would
// read as a decimal. The good NUMBER before it comes as its decimal text.
TEST_F(MalformedResultsE2E, ANumberShorterThanItsScaleIsAnErrorOfTheFetch) {
    ASSERT_NE(lib(), nullptr) << ::dlerror();
    const unsigned long long uConn = connectExported();
    for (const Bytes& abyBroken : {Bytes{0, 1, 7}, Bytes{0, 2, 0, 1}}) {
        SCOPED_TRACE(abyBroken.size() - 2);
        script({numberColumn(), record({0, 3, 0, 0, 7}), record(abyBroken), endStatement()}, true);
        const unsigned long long uRows = createRows(uConn, "SELECT n FROM t");
        char* pcError = nullptr;
        int nBytes = 0;
        void* pBlock = nullptr;
        LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &pBlock);
        EXPECT_EQ(take(pcError), "");
        ASSERT_NE(pBlock, nullptr);
        const Bytes abyRow(static_cast<uint8_t*>(pBlock), static_cast<uint8_t*>(pBlock) + nBytes);
        LIBFN(goFreePointer)(0, pBlock);
        EXPECT_EQ(abyRow, (Bytes{'M', 0, 0, 0, 0, 0, 0, 0, 1, '7', 'Z'}));
        auto [nBad, sBad] = fetchRow(uRows);
        EXPECT_EQ(nBad, 0);
        EXPECT_TRUE(hasText(sBad, "Column 1 of data type 604 holds a value of " +
                                      std::to_string(abyBroken.size() - 2) +
                                      " bytes, which is no NUMBER"))
            << sBad;
        EXPECT_EQ(fetchRow(uRows), std::make_pair(0, std::string()));
        char* pcClose = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcClose);
        EXPECT_EQ(take(pcClose), "");
    }
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    EXPECT_EQ(take(pcError), "");
}

TEST_F(MalformedResultsE2E, AfterADriverErrorLaterFetchesReportTheEndOfTheRows) {
    ASSERT_NE(lib(), nullptr) << ::dlerror();
    // A good row, a row cut short, then one that would be good again.
    script({intColumn(), record({0, 0, 0, 0, 1}), record({0, 0, 0}), record({0, 0, 0, 0, 3}),
            endStatement()},
           true);
    const unsigned long long uConn = connectExported();
    const unsigned long long uRows = createRows(uConn, "SELECT i FROM t");
    auto [nFirst, sFirst] = fetchRow(uRows);
    EXPECT_GT(nFirst, 0);
    EXPECT_EQ(sFirst, "");
    auto [nBad, sBad] = fetchRow(uRows);
    EXPECT_EQ(nBad, 0);
    EXPECT_TRUE(hasText(sBad, "Column 1 of data type 496 needs 4 bytes")) << sBad;
    for (int i = 0; i < 2; ++i) {
        auto [nAfter, sAfter] = fetchRow(uRows);
        EXPECT_EQ(nAfter, 0);
        EXPECT_EQ(sAfter, "");
    }
    closeExported(uConn, uRows);
}

TEST_F(MalformedResultsE2E, AfterACancelLaterFetchesReportTheEndOfTheRows) {
    ASSERT_NE(lib(), nullptr) << ::dlerror();
    ASSERT_FALSE(m_sql->exec("CREATE TABLE n (k INTEGER, s VARCHAR(40))"));
    std::string sInsert = "INSERT INTO n VALUES ";
    for (int i = 0; i < 2000; ++i) sInsert += (i ? ",(" : "(") + std::to_string(i) + ",'r')";
    ASSERT_FALSE(m_sql->exec(sInsert));
    const unsigned long long uConn = connectExported(",\"max_message_body\":\"4000\"");
    const unsigned long long uRows = createRows(uConn, "SELECT k, s FROM n ORDER BY k");
    EXPECT_GT(fetchRow(uRows).first, 0);
    const testpeer::PeerSqlStats before = m_sql->stats();
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(take(pcError), "");
    // The fetch that finds the result cancelled reports the cancel; later
    // ones report the end of the rows.
    for (int i = 0; i < 3; ++i) {
        auto [n, sError] = fetchRow(uRows);
        EXPECT_EQ(n, 0);
        if (i == 0) {
            EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
        } else {
            EXPECT_EQ(sError, "");
        }
    }
    // The spool was released once; nothing more was continued.
    const testpeer::PeerSqlStats after = m_sql->stats();
    EXPECT_EQ(after.nCancels, before.nCancels + 1);
    EXPECT_EQ(after.nContinues, before.nContinues);
    closeExported(uConn, uRows);
}
