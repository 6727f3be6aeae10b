// Request message layouts, pinned with bytes written from the protocol's
// tables: the Options body, StatementInfo, DataInfo(X), data parcels and the
// pieces of a stored-procedure definition.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/NorvexValue.h"
#include "support/RowsFixture.h"
#include "support/RowsTestAccess.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"

using namespace norvex;

namespace {

using Bytes = std::vector<uint8_t>;

using Fixture = norvex::testing::RowsOnConnection;

// The body after a parcel's 4-byte header, checking flavor and length.
Bytes bodyOf(const Bytes& abyParcel, uint16_t uFlavor) {
    EXPECT_GE(abyParcel.size(), 4u);
    EXPECT_EQ(getUint16BE(abyParcel.data()), uFlavor);
    EXPECT_EQ(getUint16BE(abyParcel.data() + 2), abyParcel.size());
    return Bytes(abyParcel.begin() + 4, abyParcel.end());
}

NorvexValue integerValue(int32_t n) {
    Bytes aby(4);
    putUint32BE(aby.data(), uint32_t(n));
    return NorvexValue(T_INTEGER, SharedBytes(aby));
}

}  // namespace

TEST(RequestMessage, OptionsBodyLengthFollowsTheServersFeatures) {
    struct Case {
        const char* sName;
        void (*set)(config&);
        size_t uLength;
    };
    const Case aCases[] = {
        {"no extended features", [](config&) {}, 10},
        {"dynamic result sets", [](config& c) { c.M_uSPDynamicResultSetsSupport = 1; }, 11},
        {"extended object names 2", [](config& c) { c.M_uExtendedObjectNamesInParcels = 2; }, 15},
        {"struct 2", [](config& c) { c.M_uStructSupport = 2; }, 15},
        {"struct 1 is not enough", [](config& c) { c.M_uStructSupport = 1; }, 10},
        {"trusted requests", [](config& c) { c.M_uTrustedSQLRequestSupport = 1; }, 15},
        {"statement independence", [](config& c) { c.M_uStatementIndependenceSupport = 1; }, 15},
        {"arrays", [](config& c) { c.M_uArrayDataTypeSupport = 1; }, 16},
        {"XML", [](config& c) { c.M_uXMLDataTypeAndXQuerySupport = 1; }, 18},
        {"fail fast", [](config& c) { c.M_uQVWMFailFastSupport = 1; }, 18},
        {"rows of 64768 bytes", [](config& c) { c.M_uMaxAvailableBytesInResponseRow = 0xFD00; },
         10},
        {"rows above 64768 bytes", [](config& c) { c.M_uMaxAvailableBytesInResponseRow = 0xFD01; },
         21},
    };
    for (const Case& c : aCases) {
        config cfg;
        c.set(cfg);
        Fixture f(cfg);
        EXPECT_EQ(f.rows->composeOptionsParcel().size(), c.uLength) << c.sName;
    }
}

TEST(RequestMessage, OptionsBodyBytes) {
    {
        Fixture f;
        EXPECT_EQ(f.rows->composeOptionsParcel(), (Bytes{'I', 'B', 0, 0, 'Y', 0, 0, 0x26, 0, 0}));
    }
    {
        config cfg;
        cfg.M_uMaxAvailableBytesInResponseRow = 1000000;
        cfg.M_uSPDynamicResultSetsSupport = 1;
        cfg.M_uExtendedObjectNamesInParcels = 2;
        cfg.M_uStatementIndependenceSupport = 1;
        cfg.M_uQVWMFailFastSupport = 1;
        Fixture f(cfg);
        NorvexRows& r = *f.rows;
        r.m_options.m_bUseLOB = true;
        r.m_options.m_byRPO = 'E';
        r.m_options.m_byLOBSelect = 'S';
        r.m_options.m_byCLOBTranslate = 'U';
        r.m_options.m_bWantSIP = true;
        r.m_options.m_byAGKR = 'K';
        NorvexRowsTestAccess::processingBatchRequest(r) = true;
        r.m_options.m_bFailFast = true;
        NorvexRowsTestAccess::wantBigRows(r) = true;
        EXPECT_EQ(r.composeOptionsParcel(),
                  (Bytes{'M', 'E', 'S', 'U', 'Y', 'Y', 0,   0x26, 'K', 'Y', 0,
                         0,   1,   0,   'Y', 0,   0,   'Y', 0,    0,   1}));
        // Without LOBs the LOB bytes are zero; without a batch no statement independence.
        r.m_options.m_bUseLOB = false;
        NorvexRowsTestAccess::processingBatchRequest(r) = false;
        r.m_options.m_bFailFast = false;
        NorvexRowsTestAccess::wantBigRows(r) = false;
        EXPECT_EQ(r.composeOptionsParcel(), (Bytes{'I', 'E', 0, 0, 'Y', 'Y', 0, 0x26, 'K', 'Y', 0,
                                                   0,   1,   0, 0, 0,   0,   0, 0,    0,   0}));
    }
}

TEST(RequestMessage, StatementInfoItems) {
    Fixture f;
    bindMetadata bInt{T_INTEGER, T_INTEGER + 1, 4, 0, 0, 0, 0};
    bindMetadata bDec{T_DECIMAL, T_DECIMAL + 1, 8, 18, 2, 0, 0};
    bindMetadata bServer{T_VARCHAR, T_VARCHAR + 1, 30, 0, 0, 0, T_JSON};
    const Bytes abyParcel = f.rows->composeStatementInfoParcel({bInt, bDec, bServer});
    const Bytes abyExpected{
        // INTEGER: LimitedContent, ParamValue, 16 bytes
        0, 2, 0, 8, 0, 16, 0x01, 0xF1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0,
        // DECIMAL(18,2)
        0, 2, 0, 8, 0, 16, 0x01, 0xE5, 0, 0, 0, 0, 0, 0, 0, 8, 0, 18, 0, 0, 0, 2,
        // VARCHAR standing for JSON: StructContent, 24 bytes, three zero fields, server type
        0, 5, 0, 8, 0, 24, 0x01, 0xC1, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x03, 0x70,
        // EndOfList
        0, 4, 0, 8, 0, 0};
    EXPECT_EQ(bodyOf(abyParcel, PCLSTATEMENTINFO), abyExpected);
}

TEST(RequestMessage, DataInfoCarriesPrecisionAndScaleForDecimal) {
    Fixture f;
    bindMetadata bDec{T_DECIMAL, T_DECIMAL + 1, 8, 10, 2, 0, 0};
    bindMetadata bVarchar{T_VARCHAR, T_VARCHAR + 1, 20, 0, 0, 0, 0};
    bindMetadata bNumber{T_NUMBER, T_NUMBER + 1, 18, 40, 0, 0, 0};
    EXPECT_EQ(bodyOf(f.rows->composeDataInfoParcel({bDec, bVarchar, bNumber}), PCLDATAINFO),
              (Bytes{0, 3, 0x01, 0xE5, 10, 2, 0x01, 0xC1, 0, 20, 0x02, 0x5D, 40, 0}));
    f.rows->m_options.m_bUseLOB = true;
    EXPECT_EQ(bodyOf(f.rows->composeDataInfoParcel({bDec, bVarchar}), PCLDATAINFOX),
              (Bytes{0, 0, 0,    2,    0x01, 0xE5, 0, 0, 0, 10, 0, 0,
                     0, 2, 0x01, 0xC1, 0,    0,    0, 0, 0, 0,  0, 20}));
}

TEST(RequestMessage, DataParcelIndicatorsAndValues) {
    Fixture f;
    // A NULL INTEGER adds 4 zero bytes and its bit; a NULL VARCHAR a zero length.
    std::vector<HostValue> aRow{HostValue(integerValue(-2)),
                                HostValue(NorvexValue::null(T_INTEGER, 0, 4)),
                                HostValue(newNorvexTextValue(T_VARCHAR, "ab")),
                                HostValue(NorvexValue::null(T_VARCHAR, 0, 0))};
    Result<Bytes> aby = f.rows->composeDataParcel(aRow);
    ASSERT_TRUE(aby.ok()) << aby.error().text();
    EXPECT_EQ(bodyOf(*aby, PCLINDICDATA),
              (Bytes{0x50, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 2, 'a', 'b', 0, 0}));

    // Nine values take two indicator bytes; the ninth is bit 0x80 of the second.
    std::vector<HostValue> aNine;
    for (int i = 0; i < 8; ++i) aNine.emplace_back(integerValue(i));
    aNine.emplace_back(NorvexValue::null(T_SMALLINT, 0, 2));
    aby = f.rows->composeDataParcel(aNine);
    ASSERT_TRUE(aby.ok());
    const Bytes body = bodyOf(*aby, PCLINDICDATA);
    ASSERT_EQ(body.size(), 2u + 8 * 4 + 2);
    EXPECT_EQ(body[0], 0);
    EXPECT_EQ(body[1], 0x80);

    // With LOBs the data parcel is the multipart form.
    f.rows->m_options.m_bUseLOB = true;
    aby = f.rows->composeDataParcel({HostValue(integerValue(7))});
    ASSERT_TRUE(aby.ok());
    EXPECT_EQ(bodyOf(*aby, PCLMULTIPARTINDICDATA), (Bytes{0, 0, 0, 0, 7}));

    // A host value that was never converted is refused, not sent.
    EXPECT_FALSE(f.rows->composeDataParcel({HostValue(int32_t(5))}).ok());
}

// A data row's parcel takes the 4-byte header up to a body of 65,531 bytes
// (65,535 in all) and the 8-byte one from 65,532 bytes: flavor, then a
// 16-bit length; or flavor with bit 0x8000, two zero bytes and a 32-bit
// length; lengths count the header. The body is one indicator byte and a
// VARCHAR's 2-byte length and text, in either form of the data parcel.
TEST(RequestMessage, DataRowTakesTheLongParcelHeaderPast65531Bytes) {
    struct Case {
        bool bUseLOB;
        size_t uText;
        Bytes abyHeader;
    };
    const Case aCases[] = {
        {false, 65528, {0x00, 0x44, 0xFF, 0xFF}},
        {false, 65529, {0x80, 0x44, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}},
        {true, 65528, {0x00, 0x8E, 0xFF, 0xFF}},
        {true, 65529, {0x80, 0x8E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::to_string(c.uText) + (c.bUseLOB ? " bytes, multipart" : " bytes"));
        Fixture f;
        f.rows->m_options.m_bUseLOB = c.bUseLOB;
        const std::string sText(c.uText, 'v');
        Result<Bytes> aby =
            f.rows->composeDataParcel({HostValue(newNorvexTextValue(T_VARCHAR, sText))});
        ASSERT_TRUE(aby.ok()) << aby.error().text();
        ASSERT_EQ(aby->size(), c.abyHeader.size() + 1 + 2 + c.uText);
        EXPECT_EQ(Bytes(aby->begin(), aby->begin() + long(c.abyHeader.size())), c.abyHeader);
        // The body follows the header whole: no indicator set, the length, the text.
        const auto body = aby->begin() + long(c.abyHeader.size());
        EXPECT_EQ(Bytes(body, body + 3),
                  (Bytes{0x00, uint8_t(c.uText >> 8), uint8_t(c.uText & 0xFF)}));
        EXPECT_EQ(Bytes(aby->end() - 2, aby->end()), (Bytes{'v', 'v'}));
    }
}

TEST(RequestMessage, RequestWithoutBoundValuesSendsOptionsTextAndBigResp) {
    Fixture f;
    f.rows->m_options.m_sNativeSQL = "SELECT 1";
    NorvexRowsTestAccess::responseLimit(*f.rows) = 0x00100000;
    Result<Bytes> msg = messageOf(f.rows->composeRequestMessage({}, {}));
    ASSERT_TRUE(msg.ok());
    const Bytes body(msg->begin() + MESSAGE_HEADER_LENGTH, msg->end());
    const Bytes abyExpected{0, 85,  0, 14, 'I', 'B',  0,   0,   'Y', 0,   0,   0x26,
                            0, 0,                                                    // Options
                            0, 69,  0, 12, 'S', 'E',  'L', 'E', 'C', 'T', ' ', '1',  // IndicRequest
                            0, 153, 0, 8,  0,   0x10, 0,   0};                       // BigResp
    EXPECT_EQ(body, abyExpected);
    EXPECT_EQ((*msg)[MESSAGE_OFFSET_CLASS], MESSAGE_CLASS_REQUEST);
    EXPECT_EQ((*msg)[MESSAGE_OFFSET_KIND], MESSAGE_KIND_START);

    // RunStartup takes the text's place; a kept LOB response asks with BigKeepResp.
    f.rows->m_options.m_bSendRunStartupParcel = true;
    f.rows->m_options.m_bUseLOB = true;
    f.rows->m_options.m_byLOBSelect = 'S';
    msg = messageOf(f.rows->composeRequestMessage({}, {}));
    ASSERT_TRUE(msg.ok());
    const Bytes body2(msg->begin() + MESSAGE_HEADER_LENGTH + 14, msg->end());
    EXPECT_EQ(body2, (Bytes{0, 2, 0, 4, 0, 154, 0, 8, 0, 0x10, 0, 0}));
}

TEST(RequestMessage, OneRowRequestCarriesItsDescriptionAndData) {
    Fixture f;
    f.rows->m_options.m_sNativeSQL = "INS ?";
    NorvexRowsTestAccess::responseLimit(*f.rows) = 0x00100000;
    const std::vector<NamedValue> aValues{{"", 1, HostValue(integerValue(7))}};
    const std::vector<bindMetadata> aBind{{T_INTEGER, T_INTEGER + 1, 4, 0, 0, 0, 0}};
    const Bytes abyOptions{0, 85, 0, 14, 'I', 'B', 0, 0, 'Y', 0, 0, 0x26, 0, 0};
    const Bytes abyText{0, 69, 0, 9, 'I', 'N', 'S', ' ', '?'};
    const Bytes abyData{0, 68, 0, 9, 0, 0, 0, 0, 7};  // IndicData: indicators, INTEGER 7
    const Bytes abyResp{0, 153, 0, 8, 0, 0x10, 0, 0};
    struct Case {
        const char* sName;
        bool bSendSIP;
        Bytes abyDescription;
    };
    const Case aCases[] = {
        {"StatementInfo and its end", true, {0, 169, 0, 32, 0, 2, 0, 8, 0, 16,  0x01, 0xF1,
                                             0, 0,   0, 0,  0, 0, 0, 4, 0, 0,   0,    0,
                                             0, 0,   0, 4,  0, 8, 0, 0, 0, 170, 0,    4}},
        {"DataInfo", false, {0, 71, 0, 10, 0, 1, 0x01, 0xF1, 0, 4}},
    };
    for (const Case& c : aCases) {
        f.rows->m_options.m_bSendSIP = c.bSendSIP;
        Result<Bytes> msg = messageOf(f.rows->composeRequestMessage(aValues, aBind));
        ASSERT_TRUE(msg.ok()) << c.sName << ": " << msg.error().text();
        Bytes abyExpected = abyOptions;
        for (const Bytes* p : {&abyText, &c.abyDescription, &abyData, &abyResp})
            abyExpected.insert(abyExpected.end(), p->begin(), p->end());
        EXPECT_EQ(Bytes(msg->begin() + MESSAGE_HEADER_LENGTH, msg->end()), abyExpected) << c.sName;
        EXPECT_EQ(messageBodyLength(*msg), abyExpected.size()) << c.sName;
        // The head's parcels as a batch's sizing counts them.
        EXPECT_EQ(
            f.rows->composeRequestHead(aBind, true),
            Bytes(abyExpected.begin(), abyExpected.end() - long(abyData.size() + abyResp.size())))
            << c.sName;
        EXPECT_EQ(f.rows->composeResponseParcel(), abyResp) << c.sName;
    }
}

// With LOBs each row is sent in parts: its MultipartIndicData parcel, then
// the 4-byte EndMultipartIndicData parcel, before the response parcel.
TEST(RequestMessage, EachRowSentInPartsEndsWithItsEndParcel) {
    Fixture f;
    f.rows->m_options.m_sNativeSQL = "INS ?";
    f.rows->m_options.m_bUseLOB = true;
    NorvexRowsTestAccess::responseLimit(*f.rows) = 0x00100000;
    const std::vector<bindMetadata> aBind{{T_INTEGER, T_INTEGER + 1, 4, 0, 0, 0, 0}};
    for (const int32_t n : {7, 8}) {
        const std::vector<NamedValue> aValues{{"", 1, HostValue(integerValue(n))}};
        Result<Bytes> msg = messageOf(f.rows->composeRequestMessage(aValues, aBind));
        ASSERT_TRUE(msg.ok()) << msg.error().text();
        const Bytes abyTail{0, 142, 0, 9, 0, 0,    0, 0, uint8_t(n),  // MultipartIndicData
                            0, 143, 0, 4,                             // EndMultipartIndicData
                            0, 153, 0, 8, 0, 0x10, 0, 0};             // BigResp
        ASSERT_GE(msg->size(), abyTail.size());
        EXPECT_EQ(Bytes(msg->end() - long(abyTail.size()), msg->end()), abyTail);
    }
}

TEST(RequestMessage, LongRequestTextTakesTheLongParcelHeader) {
    Fixture f;
    // The IndicReq parcel's header in each form: flavor 69 and a 16-bit
    // length, or flavor 69 with bit 0x8000, two zero bytes and a 32-bit
    // length; lengths count the header. 65531 bytes of text still fit the
    // 4-byte header (65535 bytes in all); one more does not.
    struct Case {
        size_t uText;
        Bytes abyHeader;
    };
    const Case aCases[] = {
        {65531, {0x00, 0x45, 0xFF, 0xFF}},
        {65532, {0x80, 0x45, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}},
        {70000, {0x80, 0x45, 0x00, 0x00, 0x00, 0x01, 0x11, 0x78}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.uText);
        f.rows->m_options.m_sNativeSQL = std::string(c.uText, 'x');
        Result<Bytes> msg = messageOf(f.rows->composeRequestMessage({}, {}));
        ASSERT_TRUE(msg.ok());
        // Options (14 bytes), IndicReq, BigResp (8 bytes).
        const size_t uAt = MESSAGE_HEADER_LENGTH + 14;
        ASSERT_EQ(msg->size(), uAt + c.abyHeader.size() + c.uText + 8);
        EXPECT_EQ(Bytes(msg->begin() + long(uAt), msg->begin() + long(uAt + c.abyHeader.size())),
                  c.abyHeader);
        EXPECT_EQ(Bytes(msg->end() - 8, msg->end() - 6), (Bytes{0x00, 0x99}));  // BigResp, 153
    }
}

TEST(RequestMessage, LoadSessionSendsDataAndResp) {
    ConParams params;
    params.M_sPartition = "paraload";
    params.m_sessionRole = SessionRole::Load;
    Fixture f({}, params);
    NorvexRowsTestAccess::requestLimit(*f.rows) = 6 + 9 + 9;  // room for two rows of one INTEGER
    HostBatch batch;
    for (int i = 0; i < 3; ++i) batch.push_back({HostValue(integerValue(i))});
    std::vector<NamedValue> aValues{{"", 1, HostValue(batch)}};
    Result<composedRequest> msg = f.rows->composeRequestMessage(aValues, {});
    ASSERT_TRUE(msg.ok()) << msg.error().text();
    const Bytes body(msg->aby.begin() + MESSAGE_HEADER_LENGTH, msg->aby.end());
    EXPECT_EQ(body, (Bytes{0, 68, 0, 9, 0, 0, 0, 0, 0, 0, 68,   0,
                           9, 0,  0, 0, 0, 1, 0, 4, 0, 6, 0xFE, 0x50}));
    EXPECT_EQ(msg->nRows, 2u);
}

TEST(StoredProcedure, RecognisedTexts) {
    struct Case {
        const char* sText;
        bool bExpected;
    };
    const Case aCases[] = {
        {"CREATE PROCEDURE p() BEGIN END;", true},
        {"replace    procedure\tp() BEGIN END;", true},
        {"Create Procedure p", true},
        {"CREATE PROCEDURE", false},
        {" CREATE PROCEDURE p() BEGIN END;", false},
        {"CREATE FUNCTION f() RETURNS INT", false},
        {"CREATE TABLE t (a INT)", false},
        // Runs of blanks, tabs, line ends and form feeds split alike.
        {"CREATE\tPROCEDURE\tp", true},
        {"CREATE\r\nPROCEDURE\r\np", true},
        {"REPLACE \t\n\r\f PROCEDURE \f\n p", true},
        {"CREATE\nPROCEDURE\n", true},  // the third piece may be empty
        {"CREATE PROCEDURE ", true},
        // Vertical tab and no-break space are not white space here.
        {"CREATE\vPROCEDURE p", false},
        {"CREATE PROCEDURE\vp", false},
        {"CREATE\xC2\xA0PROCEDURE p", false},
        // Case of each letter; the words whole.
        {"cReAtE pRoCeDuRe p", true},
        {"rEpLaCe PROCEDURE p", true},
        {"CREATEPROCEDURE p q", false},
        {"CREATE PROCEDURES p", false},
        {"CREAT PROCEDURE p", false},
        {"CREATED PROCEDURE p", false},
        {"REPLACED PROCEDURE p", false},
        {"RECREATE PROCEDURE p", false},
        {"CREATE PROC p", false},
        {"CREATE  PROCEDUREp", false},
        // Leading white space of any kind makes the first piece empty.
        {"\tCREATE PROCEDURE p", false},
        {"\nREPLACE PROCEDURE p", false},
        // Exactly two words, however spaced; one word; nothing.
        {"REPLACE\t\tPROCEDURE", false},
        {"CREATE", false},
        {"CREATE ", false},
        {"", false},
    };
    Fixture f;
    for (const Case& c : aCases) {
        f.rows->m_options.m_sNativeSQL = c.sText;
        EXPECT_EQ(f.rows->isCreateProcedure(), c.bExpected) << c.sText;
    }
}

TEST(StoredProcedure, PieceMessages) {
    ConParams params;
    params.M_bSaveSPL = false;
    Fixture f({}, params);
    NorvexRowsTestAccess::responseLimit(*f.rows) = 1000;
    // The first piece: MultiQSR, Options with RPO E, the text, SP options, BigResp.
    Bytes msg = f.rows->composeQSRStartRequestMessage("ab", 1, true, false);
    Bytes body(msg.begin() + MESSAGE_HEADER_LENGTH, msg.end());
    EXPECT_EQ(body, (Bytes{0, 128, 0, 7,  0,   1,   1,                                 // MultiQSR
                           0, 85,  0, 14, 'I', 'E', 0,    0,   'Y', 0, 0, 0x26, 0, 0,  // Options
                           0, 69,  0, 6,  'a', 'b',  // IndicRequest
                           0, 129, 0, 6,  'N', 'N',  // SPOptions
                           0, 153, 0, 8,  0,   0,   0x03, 0xE8}));
    // A later piece: the forced 8-byte MultiQSR header, no Options or SP options.
    msg = f.rows->composeQSRStartRequestMessage("c", 2, false, true);
    body.assign(msg.begin() + MESSAGE_HEADER_LENGTH, msg.end());
    EXPECT_EQ(body, (Bytes{0x80, 128, 0, 0, 0,   0, 0,    11,  0, 2, 0,  // MultiQSR, long header
                           0,    69,  0, 5, 'c',                         // IndicRequest
                           0,    153, 0, 8, 0,   0, 0x03, 0xE8}));
}

TEST(ResponseBundle, BatchErrorsFillRowsNotReported) {
    Fixture f;
    NorvexRowsTestAccess::batchStatementErrors(*f.rows)[2] = {3807, "no such table"};
    Error err = f.rows->generateBatchErrors(1, 3, Error::fromText("base"));
    EXPECT_NE(err.text().find("[Error 528] A failure occurred while executing rows 1 through 3"),
              std::string::npos)
        << err.text();
    Error errFirst;
    std::vector<std::string> a = f.rows->batchRowErrors(3, errFirst).texts();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_NE(a[0].find("Batched statement 1 failed to execute because of Norvex SQL Driver error "
                        "529"),
              std::string::npos)
        << a[0];
    EXPECT_NE(a[1].find("Batched statement 2 failed to execute because of Norvex Database error "
                        "3807, no such table"),
              std::string::npos)
        << a[1];
    EXPECT_NE(a[2].find("error 529, An failure occurred while executing a batch request. The "
                        "statement 3 was not executed."),
              std::string::npos)
        << a[2];
    f.rows->m_options.m_bTryParaLoad = true;
    EXPECT_TRUE(f.rows->generateBatchErrors(4, 4, Error()).ok());
    EXPECT_EQ(f.rows->batchRowErrors(4, errFirst).size(), 4u);
}
