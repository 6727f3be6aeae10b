// The metadata parcels that describe a statement's columns and parameters:
// DataInfo(X), PrepInfo(X) and StatementInfo, byte layouts written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/WireSession.h"
#include "session/results/MetadataParcels.h"
#include "support/CaptureStdout.h"

using namespace norvex;

namespace {

using Bytes = std::vector<uint8_t>;

// Numbers go out with the high byte first, whatever the byte order of the machine that runs the
// tests.
void put16(Bytes& b, uint16_t u) {
    b.push_back(uint8_t(u >> 8));
    b.push_back(uint8_t(u));
}
void put64(Bytes& b, uint64_t u) {
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(u >> (8 * i)));
}
void putText(Bytes& b, const std::string& s) {
    // The text is preceded by its size in bytes, so an empty text is two zero bytes and still
    // takes up its place among the fields.
    put16(b, uint16_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// A parcel with the 4-byte header: flavor, length counting the header.
Bytes parcel(uint16_t uFlavor, const Bytes& body) {
    Bytes b;
    put16(b, uFlavor);
    // The length is 16 bits wide and would wrap for a body above 65531 bytes; the bodies built
    // here stay far below that.
    put16(b, uint16_t(body.size() + 4));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The defaults describe a nullable INTEGER, 496 + 1, with empty names, so that a test sets just
// the fields it is about.
struct FullItem {
    std::string sDatabase = "db", sObject = "t", sName, sAsClause, sTitle, sFormat, sDefault;
    uint16_t uRaw = 497;
    uint64_t uByteCount = 4;
    uint16_t uPrecision = 0, uScale = 0;
    bool bNullable = true;
    Bytes extra;  // bytes after the SP parameter direction
};

// The fields have no tags: the reader knows them by their order alone. A field added, dropped or
// moved here shifts all that follow it.
Bytes fullContent(const FullItem& f) {
    Bytes d;
    putText(d, f.sDatabase);
    putText(d, f.sObject);
    putText(d, f.sName);
    put16(d, 3);  // position
    putText(d, f.sAsClause);
    putText(d, f.sTitle);
    putText(d, f.sFormat);
    putText(d, f.sDefault);
    // Six one-letter flags; the third tells whether the column accepts NULL, the others are fixed.
    for (bool b : {false, true, f.bNullable, true, true, false}) d.push_back(b ? 'Y' : 'N');
    put16(d, f.uRaw);
    put16(d, 0);     // UDT kind
    putText(d, "");  // UDT name
    putText(d, "");  // misc info
    put64(d, f.uByteCount);
    // The interval digits stand between precision and scale, so the two are not neighbours on the
    // wire.
    put16(d, f.uPrecision);
    put16(d, 0);  // interval digits
    put16(d, f.uScale);
    d.push_back(2);  // server charset
    put64(d, 40);    // max character count
    for (int i = 0; i < 6; ++i) d.push_back('N');
    d.push_back('I');  // SP parameter direction
    d.insert(d.end(), f.extra.begin(), f.extra.end());
    return d;
}

Bytes item(uint16_t uLayout, uint16_t uContent, const Bytes& data) {
    Bytes b;
    put16(b, uLayout);
    put16(b, uContent);
    // Unlike a parcel's length, an item's length counts the data alone, without its own 6 header
    // bytes.
    put16(b, uint16_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

class MetadataParcels : public ::testing::Test {
  protected:
    // Members are initialised in the order of their declaration, and settings is built from con,
    // so con has to stay first.
    WireSession con{ConParams{}};
    metadataParseSettings settings{con, "rows", false, false};
    resultMetadata md;
};

}  // namespace

TEST_F(MetadataParcels, DataInfoFieldsBecomeUnnamedColumns) {
    // VARCHAR(10) nullable, INTEGER, and a DECIMAL(10,2) input-form code 985.
    const Bytes body = {0x00, 0x03, 0x01, 0xC1, 0x00, 0x0A, 0x01,
                        0xF1, 0x00, 0x04, 0x03, 0xD9, 0x0A, 0x02};
    // An Error converts to true when something failed, so ASSERT_FALSE on a parser's result means
    // that the parcel was accepted.
    ASSERT_FALSE(parseDataInfoParcel(md, settings, 71, parcel(71, body)));
    ASSERT_EQ(md.m_aColumnMetadata.size(), 3u);
    EXPECT_EQ(md.columnNames(), (std::vector<std::string>{"", "", ""}));
    const auto& c = md.m_aColumnMetadata;
    EXPECT_EQ(c[0].M_uCookedDataType, 448);
    EXPECT_EQ(c[0].M_uByteCount, 10u);
    EXPECT_EQ(c[0].M_sTypeName, "VARCHAR");
    EXPECT_TRUE(c[0].m_bHasVarLength);
    EXPECT_EQ(c[1].M_uCookedDataType, 496);
    EXPECT_EQ(c[2].M_uRawDataType, 985);
    EXPECT_EQ(c[2].M_uCookedDataType, 484);
    // For a DECIMAL the two length bytes are not a byte count: 0x0A is the precision and 0x02 the
    // scale. The 8 bytes checked below are derived from precision 10.
    EXPECT_EQ(c[2].M_uPrecision, 10);
    EXPECT_EQ(c[2].M_uScale, 2);
    EXPECT_EQ(c[2].M_uByteCount, 8u);
    for (const columnMetadata& m : c) {
        // 449 and 497 are nullable codes, yet a column read from this parcel is not marked
        // nullable, and the DECIMAL is not marked as having precision and scale.
        EXPECT_FALSE(m.M_bNullable);
        EXPECT_FALSE(m.m_bHasPrecScale);
    }
    EXPECT_EQ(md.m_atColumnScanTypes, (std::vector<HostKind>{T_string, T_int32, T_string}));
}

TEST_F(MetadataParcels, DataInfoXReadsTheEightByteLengthField) {
    // DECIMAL: precision in byte 3, scale in byte 7; PERIOD(TIMESTAMP): byte count and scale.
    Bytes body = {0x00, 0x00, 0x00, 0x03};
    // Each item is a two-byte type and eight more bytes. 0x03D9 is 985, a DECIMAL, whose eight
    // bytes split into two four-byte numbers, precision 10 and scale 3.
    body.insert(body.end(), {0x03, 0xD9, 0, 0, 0, 10, 0, 0, 0, 3});
    body.insert(body.end(), {0x03, 0x4C, 0, 0, 0, 12, 0, 0, 0, 6});  // 844
    // The VARCHAR uses its eight bytes as one number. 65536 does not fit in 16 bits, so a reader
    // that took just the low two bytes would give 0.
    body.insert(body.end(), {0x01, 0xC0, 0, 0, 0, 0, 0, 1, 0, 0});   // VARCHAR of 65536
    ASSERT_FALSE(parseDataInfoParcel(md, settings, 146, parcel(146, body)));
    const auto& c = md.m_aColumnMetadata;
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].M_uPrecision, 10);
    EXPECT_EQ(c[0].M_uScale, 3);
    EXPECT_EQ(c[0].M_uByteCount, 8u);
    EXPECT_EQ(c[1].M_uCookedDataType, 844);
    EXPECT_EQ(c[1].M_uByteCount, 12u);
    EXPECT_EQ(c[1].M_uScale, 6);
    EXPECT_EQ(c[2].M_uByteCount, 65536u);
}

TEST(MetadataRules, CookingAndWidths) {
    // The pairs fit one rule: from 900 on, 500 is taken off, and the rest is rounded down to a
    // multiple of 4. So 985 becomes 485 and then 484, while 899 is still below the border and
    // becomes 896. The codes that count as input parameters lie exactly 500 above a type: 948
    // does, 949 does not.
    struct Case {
        uint16_t uRaw, uCooked;
        bool bInParam;
    } cases[] = {{449, 448, false}, {448, 448, false}, {984, 484, true},  {985, 484, false},
                 {948, 448, true},  {949, 448, false}, {899, 896, false}, {900, 400, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(cookedDataType(c.uRaw), c.uCooked) << c.uRaw;
        EXPECT_EQ(isInParam(c.uRaw), c.bInParam) << c.uRaw;
    }
    // The pairs stand on both sides of each step: up to 2 digits take 1 byte, up to 4 take 2, up
    // to 9 take 4, up to 18 take 8 and up to 38 take 16. Precision 0 gives 1 byte.
    const std::pair<uint8_t, uint64_t> widths[] = {{0, 1}, {2, 1},  {3, 2},  {4, 2},   {5, 4},
                                                   {9, 4}, {10, 8}, {18, 8}, {19, 16}, {38, 16}};
    for (auto [p, n] : widths) EXPECT_EQ(byteCountFromDecimalPrecision(p), n) << int(p);
    EXPECT_EQ(outboundType(false, 756), T_int8);
    EXPECT_EQ(outboundType(false, 500), T_int16);
    EXPECT_EQ(outboundType(false, 600), T_int64);
    EXPECT_EQ(outboundType(false, 480), T_float64);
    EXPECT_EQ(outboundType(false, 692), T_byteSlice);
    EXPECT_EQ(outboundType(false, 484), T_string);
    // An unknown type code falls back to string instead of failing.
    EXPECT_EQ(outboundType(false, 9999), T_string);
    // With the first argument on, the type no longer decides: even an INTEGER comes out as a
    // NorvexValue.
    EXPECT_EQ(outboundType(true, 496), T_NorvexValue);
}

TEST_F(MetadataParcels, PrepInfoDropsInputParametersAndRefusesSummaries) {
    // Eight leading bytes come before the two counts.
    Bytes body(8, 0);
    put16(body, 0);  // summary count
    // The count includes the input parameter. Its fields still have to be read in full, since the
    // next entry starts where they end, but it does not become a column.
    put16(body, 2);
    put16(body, 948);  // an input parameter: read and dropped
    put16(body, 20);
    putText(body, "p");
    putText(body, "");
    putText(body, "");
    put16(body, 949);
    put16(body, 20);
    putText(body, "name");
    putText(body, "X(20)");
    putText(body, "Title");
    ASSERT_FALSE(parsePrepInfoParcel(md, settings, 86, parcel(86, body)));
    ASSERT_EQ(md.m_aColumnMetadata.size(), 1u);
    EXPECT_EQ(md.columnName(0), "name");
    EXPECT_EQ(md.m_aColumnMetadata[0].M_sFormat, "X(20)");
    EXPECT_EQ(md.m_aColumnMetadata[0].M_sTitle, "Title");

    // A summary count of 1 is refused although no summary data follows, and the column list stays
    // empty.
    Bytes summary(8, 0);
    put16(summary, 1);
    put16(summary, 0);
    resultMetadata md2;
    const Error err = parsePrepInfoParcel(md2, settings, 86, parcel(86, summary));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("[Norvex SQL Driver] Summary items are not supported"),
              std::string::npos);
    EXPECT_TRUE(md2.m_aColumnMetadata.empty());
}

TEST_F(MetadataParcels, PrepInfoXCarriesCharsetAndCaseFlag) {
    Bytes body(8, 0);
    put16(body, 0);
    put16(body, 1);
    put16(body, 453);
    // This form has an 8-byte length where PrepInfo has 2 bytes, followed by one byte for the
    // charset and one for the case flag, 0x80.
    put64(body, 30);
    body.push_back(6);
    body.push_back(0x80);
    putText(body, "c");
    putText(body, "");
    putText(body, "");
    ASSERT_FALSE(parsePrepInfoParcel(md, settings, 125, parcel(125, body)));
    ASSERT_EQ(md.m_aColumnMetadata.size(), 1u);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uServerCharsetCode, 6);
    EXPECT_TRUE(md.m_aColumnMetadata[0].M_bCaseSensitive);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uByteCount, 30u);
}

TEST_F(MetadataParcels, StatementInfoItems) {
    // Content type 1 marks a parameter and 2 a column, so the marker goes into m_aParamMetadata
    // and the other three into the columns, each list in the order of the items.
    FullItem marker;
    marker.uRaw = 496 + 500;  // an input parameter marker
    FullItem titled;
    titled.sTitle = "Total";
    FullItem number;
    number.sName = "n";
    number.uRaw = 605;
    // 0xFF80 is -128 as a signed 16-bit number. In both fields of a NUMBER it is read as precision
    // 40 and scale 0, as the checks below expect.
    number.uPrecision = 0xFF80;
    number.uScale = 0xFF80;
    FullItem extra;
    extra.sName = "e";
    extra.uRaw = 449;
    extra.extra = {0, 0, 0, 0, 0, 0x01, 0xC0};  // depth, temporal, empty name, server type 448
    // The item of layout 3 sits between two columns on purpose: its content is not decoded, and
    // its length has to carry the reader exactly to the next item.
    const Bytes body = concat({item(1, 1, fullContent(marker)), item(1, 2, fullContent(titled)),
                               item(3, 7, {1, 2, 3}), item(1, 2, fullContent(number)),
                               item(1, 2, fullContent(extra))});
    ASSERT_FALSE(parseStatementInfoParcel(md, settings, parcel(169, body)));
    ASSERT_EQ(md.m_aParamMetadata.size(), 1u);
    // The raw type keeps the 500 that marks an input parameter; 996 is 496 + 500.
    EXPECT_EQ(md.m_aParamMetadata[0].M_uRawDataType, 996);
    ASSERT_EQ(md.m_aColumnMetadata.size(), 3u);
    EXPECT_EQ(md.columnNames(), (std::vector<std::string>{"Total", "n", "e"}));
    EXPECT_TRUE(md.m_aColumnMetadata[0].M_bNullable);
    EXPECT_TRUE(md.m_aColumnMetadata[0].m_bHasPrecScale == false);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uPosition, 3);
    EXPECT_EQ(md.m_aColumnMetadata[1].M_uPrecision, 40);
    EXPECT_EQ(md.m_aColumnMetadata[1].M_uScale, 0);
    EXPECT_TRUE(md.m_aColumnMetadata[1].m_bHasPrecScale);
    // An item that ends right after its parameter direction is complete, and its server data type
    // stays 0. The third column has the extra bytes and takes 448 from them.
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uServerDataType, 0);
    EXPECT_EQ(md.m_aColumnMetadata[2].M_uServerDataType, 448);

    resultMetadata byName;
    // With both flags on, the first column's title no longer stands in for its missing name, and
    // the scan types become NorvexValue.
    metadataParseSettings named{con, "rows", true, true};
    ASSERT_FALSE(parseStatementInfoParcel(byName, named, parcel(169, body)));
    EXPECT_EQ(byName.columnNames(), (std::vector<std::string>{"", "n", "e"}));
    EXPECT_EQ(byName.m_atColumnScanTypes,
              (std::vector<HostKind>{T_NorvexValue, T_NorvexValue, T_NorvexValue}));
}

// With DEBUG on, every item gets its line: the decoded layouts with the
// running column number and the record, the others with their names alone.
TEST_F(MetadataParcels, StatementInfoDebugLinesNameEveryItem) {
    ConParams params;
    params.M_uLog = 2;  // DEBUG
    WireSession logged{params};
    const metadataParseSettings s{logged, "rows", false, false};
    FullItem col;
    col.sName = "a";
    // The fourth item has the full layout but a content type that is neither parameter nor column.
    // It is decoded and logged, yet it joins no list, so two names come out.
    const Bytes body = concat({item(1, 2, fullContent(col)), item(3, 7, {1, 2, 3}), item(4, 8, {}),
                               item(1, 7, fullContent(col)), item(1, 2, fullContent(col))});
    Error err;
    const std::string sLog = norvex::test::captureStdout(
        [&] { err = parseStatementInfoParcel(md, s, parcel(169, body)); });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(md.columnNames(), (std::vector<std::string>{"a", "a"}));
    for (const char* sLine :
         {"parseStatementInfoParcel: uItemLayoutType=1-FullContent uItemContentType=2-RSColumn "
          "nColumn=1 {",
          "parseStatementInfoParcel: uItemLayoutType=3-Statistic uItemContentType=7-EstProcTime\n",
          "parseStatementInfoParcel: uItemLayoutType=4-EndOfList uItemContentType=8-ParamValue\n",
          "parseStatementInfoParcel: uItemLayoutType=1-FullContent uItemContentType=7-EstProcTime "
          "nColumn=1 {",
          "parseStatementInfoParcel: uItemLayoutType=1-FullContent uItemContentType=2-RSColumn "
          "nColumn=1 {"}) {
        EXPECT_NE(sLog.find(sLine), std::string::npos) << sLine << "\n" << sLog;
    }
    EXPECT_EQ(sLog.find("nColumn=2"), std::string::npos) << sLog;
}

TEST_F(MetadataParcels, StatementInfoSummaryKeepsWhatCameBefore) {
    FullItem col;
    col.sName = "a";
    // 16 bytes are what a limited item's fields take, 2 + 8 + 2 + 2 + 2, so this item is not too
    // short: it is refused for being a summary.
    const Bytes body = concat({item(1, 2, fullContent(col)), item(2, 3, Bytes(16, 0))});
    const Error err = parseStatementInfoParcel(md, settings, parcel(169, body));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("Summary items are not supported"), std::string::npos);
    // After an error the list still holds the columns read before it, so a caller cannot take a
    // filled list as a sign of success.
    EXPECT_EQ(md.columnNames(), (std::vector<std::string>{"a"}));
}

TEST_F(MetadataParcels, LimitedContentItem) {
    Bytes d;
    // The short layout has no names: type, 8-byte byte count, precision, interval digits and
    // scale, in the same order as in the full layout.
    put16(d, 485);
    put64(d, 8);
    put16(d, 12);
    put16(d, 0);
    put16(d, 2);
    ASSERT_FALSE(parseStatementInfoParcel(md, settings, parcel(169, item(2, 2, d))));
    ASSERT_EQ(md.m_aColumnMetadata.size(), 1u);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uPrecision, 12);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_uScale, 2);
    EXPECT_EQ(md.m_aColumnMetadata[0].M_sTypeName, "DECIMAL");
}

// Every cut inside the data of each form is an error, never a read past the end.
TEST_F(MetadataParcels, TruncatedParcelsFailCleanly) {
    FullItem f;
    f.sName = "abc";
    // The optional bytes run on past the server type 448 with a two-byte 2 and four 4-byte
    // numbers, so the cuts below also fall inside that last part.
    f.extra = {0, 0, 0, 0, 0, 0x01, 0xC0, 0x00, 0x02, 0, 0, 0, 1,
               0, 0, 0, 2, 0, 0,    0,    3,    0,    0, 0, 4};
    const Bytes stmt = item(1, 2, fullContent(f));
    Bytes prep(8, 0);
    put16(prep, 0);
    put16(prep, 1);
    put16(prep, 449);
    put16(prep, 5);
    putText(prep, "name");
    putText(prep, "");
    putText(prep, "t");
    const Bytes data = {0x00, 0x02, 0x01, 0xC1, 0x00, 0x0A, 0x01, 0xF1, 0x00, 0x04};
    for (size_t n = 0; n < stmt.size(); ++n) {
        resultMetadata m;
        // A cut right after an item header leaves a whole but shorter list: only
        // cuts inside the item's header or data must fail.
        const Bytes cut(stmt.begin(), stmt.begin() + long(n));
        // An empty body is a list of no items and therefore valid; it is the one cut that may
        // succeed.
        if (n == 0) {
            EXPECT_FALSE(parseStatementInfoParcel(m, settings, parcel(169, cut)));
            continue;
        }
        // The item's header still announces the full length, so each missing byte shows, even
        // where the cut falls between two fields.
        EXPECT_TRUE(parseStatementInfoParcel(m, settings, parcel(169, cut))) << n;
        EXPECT_TRUE(m.m_aColumnMetadata.empty());
    }
    // An empty body fails here as well, because the leading bytes and the counts are not optional
    // in this parcel.
    for (size_t n = 0; n < prep.size(); ++n) {
        resultMetadata m;
        EXPECT_TRUE(parsePrepInfoParcel(m, settings, 86,
                                        parcel(86, Bytes(prep.begin(), prep.begin() + long(n)))))
            << n;
    }
    for (size_t n = 0; n < data.size(); ++n) {
        resultMetadata m;
        EXPECT_TRUE(parseDataInfoParcel(m, settings, 71,
                                        parcel(71, Bytes(data.begin(), data.begin() + long(n)))))
            << n;
        // The body says 2 fields. A cut inside the second one leaves the first complete, and still
        // nothing reaches the list, unlike StatementInfo, where earlier items stay.
        EXPECT_TRUE(m.m_aColumnMetadata.empty());
    }
    // A header whose length claims more than the bytes given.
    Bytes lying = parcel(71, data);
    // The parcel has 4 + 10 = 14 bytes and now claims 15.
    lying[3] += 1;
    EXPECT_TRUE(parseDataInfoParcel(md, settings, 71, lying));
}

// An item whose own length ends inside its fields is refused, and takes
// nothing into the lists; the items before it stay.
TEST_F(MetadataParcels, AnItemShorterThanItsFieldsLeavesNothingBehind) {
    FullItem good;
    good.sName = "a";
    FullItem f;
    f.sName = "abc";
    const Bytes full = fullContent(f);
    // Content type 7 goes into no list, but its fields are read all the same, so a short item of
    // that type must fail too.
    for (const uint16_t uContent : {uint16_t(1), uint16_t(2), uint16_t(7)}) {
        // Here the item's length is true and it is the data that ends too early, so the check has
        // to stop at the end of the item and not at the end of the parcel.
        for (size_t n = 0; n < full.size(); ++n) {
            resultMetadata m;
            const Bytes body =
                concat({item(1, 2, fullContent(good)),
                        item(1, uContent, Bytes(full.begin(), full.begin() + long(n)))});
            EXPECT_TRUE(parseStatementInfoParcel(m, settings, parcel(169, body)))
                << uContent << " " << n;
            EXPECT_EQ(m.columnNames(), (std::vector<std::string>{"a"})) << uContent << " " << n;
            // Scan types and columns are parallel lists; a refused item must not add to one
            // without the other.
            EXPECT_EQ(m.m_atColumnScanTypes.size(), 1u);
            EXPECT_TRUE(m.m_aParamMetadata.empty()) << uContent << " " << n;
        }
    }
}

TEST(MetadataJson, ListsAsTheSynthesisedRowsCarryThem) {
    EXPECT_EQ(marshalColumnMetadata({}), "null");
    columnMetadata c;
    c.M_uRawDataType = 449;
    c.M_uCookedDataType = 448;
    c.M_bNullable = true;
    c.M_sTypeName = "VARCHAR";
    c.M_sName = "a<b>&\"\\\n\x01\xff";
    c.m_bHasVarLength = true;  // never in JSON
    const std::string s = marshalColumnMetadata(std::vector<columnMetadata>{c});
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means
    // that the text begins this way and that the keys come in this order.
    EXPECT_EQ(s.rfind("[{\"RawDataType\":449,\"CookedDataType\":448,\"Nullable\":true,"
                      "\"TypeName\":\"VARCHAR\",\"Name\":"
                      "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\\ufffd\","
                      "\"Title\":\"\",",
                      0),
              0u)
        << s;
    EXPECT_TRUE(s.ends_with(",\"SPParameterDirection\":0,\"ServerDataType\":0}]")) << s;
    EXPECT_EQ(s.find("HasVarLength"), std::string::npos);
    size_t nKeys = 0;
    // A closing quote followed by a colon ends a key, and no value here contains that pair, so
    // this counts the keys. A field added to or removed from the JSON changes the number.
    for (size_t i = s.find("\":"); i != std::string::npos; i = s.find("\":", i + 1)) ++nKeys;
    EXPECT_EQ(nKeys, 34u);
}

// A DataInfoX item is a 2-byte type and an 8-byte length (or precision and
// scale in 4 bytes each): an item cut anywhere inside its ten bytes, 8 and 9
// bytes included, is a parcel that ends before its data.
TEST_F(MetadataParcels, DataInfoXItemCutInsideItsTenBytes) {
    const Bytes aItems[] = {{0x01, 0xC0, 0, 0, 0, 0, 0, 1, 0, 0},    // VARCHAR
                            {0x03, 0xD9, 0, 0, 0, 10, 0, 0, 0, 3}};  // DECIMAL(10,3)
    for (const Bytes& item : aItems) {
        // The cuts fall inside the type, right after it, in the middle of the eight bytes, and one
        // or two bytes before the end.
        for (size_t n : {size_t(1), size_t(2), size_t(6), size_t(8), size_t(9)}) {
            SCOPED_TRACE(n);
            Bytes body = {0x00, 0x00, 0x00, 0x01};
            body.insert(body.end(), item.begin(), item.begin() + long(n));
            resultMetadata m;
            const Error err = parseDataInfoParcel(m, settings, 146, parcel(146, body));
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find("DataInfo parcel that ends before its data"),
                      std::string::npos)
                << err.text();
            EXPECT_TRUE(m.m_aColumnMetadata.empty());
        }
        // The uncut item has to parse, which shows that the errors above come from the cut and not
        // from the item.
        Bytes whole = {0x00, 0x00, 0x00, 0x01};
        whole.insert(whole.end(), item.begin(), item.end());
        resultMetadata m;
        EXPECT_FALSE(parseDataInfoParcel(m, settings, 146, parcel(146, whole)));
    }
}

// The name of a StatementInfo column: its AS-clause name when column_name is
// off, then its column name, then its title; its column name when it is on.
TEST_F(MetadataParcels, StatementInfoColumnNameChoice) {
    struct Case {
        const char* sName;
        const char* sAsClause;
        const char* sTitle;
        const char* sOff;  // column_name off
        const char* sOn;   // column_name on
    };
    // With column_name on there is no fallback: a column without a name stays unnamed even when it
    // has an alias or a title.
    const Case aCases[] = {
        {"col", "alias", "Title", "alias", "col"},
        {"col", "", "Title", "col", "col"},
        {"", "", "Title", "Title", ""},
        {"", "alias", "Title", "alias", ""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.sName) + "/" + c.sAsClause + "/" + c.sTitle);
        FullItem f;
        f.sName = c.sName;
        f.sAsClause = c.sAsClause;
        f.sTitle = c.sTitle;
        const Bytes body = item(1, 2, fullContent(f));
        for (bool bColumnName : {false, true}) {
            resultMetadata m;
            metadataParseSettings s{con, "rows", true, bColumnName};
            ASSERT_FALSE(parseStatementInfoParcel(m, s, parcel(169, body)));
            EXPECT_EQ(m.columnNames(), (std::vector<std::string>{bColumnName ? c.sOn : c.sOff}));
        }
    }
}
