// Parameters whose type NORVEX_PARAMETER declares: the host kinds each
// declared type accepts, and the typed values and bind metadata the
// conversions give, through the one-row validation.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "value_testutil.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

using Bytes = std::vector<uint8_t>;

// The prefix contains the driver version and session number 0, as these connections do not log on.
// If the version in the messages changes, this text has to change with it.
const std::string DRIVER = "[Version 20.0.8] [Session 0] [Norvex SQL Driver] ";

// When err is set, v and bmd keep their default values, so a test must check err before it reads
// them.
struct Outcome {
    Error err;
    NorvexValue v;  // the bound value after validation
    bindMetadata bmd;
};

// One value bound to parameter 1 declared as m.
Outcome bindDeclared(const escParamDataTypeMetadata& m, HostValue hv, bool bSendSIP = true,
                     norvexConnection** ppCon = nullptr) {
    // Static locals are destroyed in the reverse order of their construction, so s_keepRows goes
    // before s_keep. That order matters: a rows object releases its deferred LOBs on its
    // connection when it is destroyed, and the connection must still exist then.
    static std::vector<std::unique_ptr<norvexConnection>> s_keep;  // registries read afterwards
    // A rows object releases its deferred LOBs when it goes: these stay for the tests to read.
    static std::vector<std::unique_ptr<NorvexRows>> s_keepRows;
    auto con = std::make_unique<norvexConnection>(ConParams{});
    con->m_config = std::make_shared<config>();
    // The statement holds a raw pointer to the connection. Moving con into s_keep at the end moves
    // the owner and not the object, so this pointer and the one given through ppCon stay valid.
    s_keepRows.push_back(
        std::make_unique<NorvexRows>(norvexStatement{con.get(), "INSERT INTO t VALUES (?)"}));
    NorvexRows& rows = *s_keepRows.back();
    // The key is the parameter's number counted from 1, the same number the bound value below
    // carries.
    rows.m_options.m_mapParameterDataTypes[1] = m;
    std::vector<NamedValue> a{{"", 1, std::move(hv)}};
    // Validation works in place: on success the entry in a holds the converted value, while the
    // returned list holds one metadata record for the parameter. bSendSIP false stands for a
    // statement sent without StatementInfo.
    Result<std::vector<bindMetadata>> r =
        validateBindValues(rows, bSendSIP ? statementInfo::Sent : statementInfo::NotSent, a);
    Outcome o;
    o.err = r.error();
    if (r.ok()) {
        EXPECT_EQ(r->size(), 1u);
        if (r->size() == 1) {
            // Read from a and not from r, because the validation has replaced the host value
            // there.
            o.v = a[0].Value.value();
            o.bmd = (*r)[0];
        }
    }
    if (ppCon) *ppCon = con.get();
    s_keep.push_back(std::move(con));
    return o;
}

escParamDataTypeMetadata declared(uint16_t t, uint64_t uByteCount = 0, uint8_t uPrecision = 0,
                                  uint8_t uScale = 0, uint16_t uDigits = 0) {
    // The aggregate takes the digits second, but this helper takes them last.
    // declared(T_INTERVAL_DAY_TO_SECOND, 0, 0, 2, 4) therefore means scale 2 and 4 leading digits,
    // and declared(T_DECIMAL, 0, 10, 2) means precision 10 and scale 2.
    return {t, uDigits, uByteCount, uPrecision, uScale};
}

}  // namespace

TEST(MappedConversion, KindCheck) {
    struct Case {
        escParamDataTypeMetadata m;
        HostValue v;
        std::string sExpected;  // empty: accepted
    };
    // The check looks at the exact host kind and does not widen: INTEGER refuses int32 and BYTEINT
    // refuses int8, even for values that would fit, and BIGINT refuses a NullInt64. A nil value
    // passes as NULL for INTEGER and VARCHAR but not for a locator. Raw bytes pass as a byte
    // array. The messages for byte arrays have a comma after the parameter number and the others
    // have none, so the texts are not interchangeable.
    const Case aCases[] = {
        {declared(T_BLOB_AS_LOCATOR), HostValue::bytes({1}), ""},
        {declared(T_BLOB_AS_LOCATOR), HostValue(),
         "Parameter 1, locator value must be a byte array not <nil>"},
        {declared(T_JSON_AS_LOCATOR), HostValue("x"),
         "Parameter 1, locator value must be a byte array not string"},
        {declared(T_VARCHAR), HostValue(int64_t(5)),
         "Parameter 1 VARCHAR value must be string not int64"},
        {declared(T_DECIMAL, 0, 10, 2), HostValue(1.5),
         "Parameter 1 DECIMAL value must be string not float64"},
        {declared(T_DATASET_CSV), HostValue::bytes({1}),
         "Parameter 1 DATASET STORAGE FORMAT CSV value must be string not []byte"},
        {declared(T_INTERVAL_DAY, 0, 0, 0, 2), HostValue(int32_t(1)),
         "Parameter 1 INTERVAL DAY value must be string not int32"},
        {declared(T_TIMESTAMP), HostValue(ParseNorvexValueDecimal("1")),
         "Parameter 1 TIMESTAMP value must be string not NorvexValue"},
        {declared(T_INTEGER), HostValue("5"), "Parameter 1 INTEGER value must be int64 not string"},
        {declared(T_INTEGER), HostValue(int32_t(5)),
         "Parameter 1 INTEGER value must be int64 not int32"},
        {declared(T_BIGINT), HostValue(NullInt64{5, true}),
         "Parameter 1 BIGINT value must be int64 not sql.NullInt64"},
        {declared(T_BYTEINT), HostValue(int8_t(1)),
         "Parameter 1 BYTEINT value must be int64 not int8"},
        {declared(T_VARBYTE), HostValue("ab"),
         "Parameter 1, VARBYTE value must be a byte array not string"},
        {declared(T_DATASET_AVRO), HostValue(int64_t(1)),
         "Parameter 1, DATASET STORAGE FORMAT AVRO value must be a byte array not int64"},
        {declared(T_VARBYTE), HostValue(RawBytes{SharedBytes(Bytes{1})}), ""},
        {declared(T_INTEGER), HostValue(), ""},
        {declared(T_VARCHAR), HostValue(), ""},
    };
    for (const Case& c : aCases) {
        const Outcome o = bindDeclared(c.m, c.v);
        if (c.sExpected.empty()) {
            EXPECT_TRUE(o.err.ok()) << c.m.m_uCookedDataType << ": " << o.err.text();
        } else {
            // Error texts can run over several lines; the first one carries the message under
            // test.
            EXPECT_EQ(firstLine(o.err.text()), DRIVER + c.sExpected) << c.m.m_uCookedDataType;
        }
    }
}

// CHAR is cut or padded with spaces to its declared bytes, but a character is not split: "abcd"
// and a two-byte letter make 6 bytes, and CHAR(5) keeps "abcd" and one space. BYTE pads with zeros
// but does not cut: six bytes for BYTE(4) stay six, and the metadata then says 6 instead of 4.
TEST(MappedConversion, ConvertedValues) {
    // The numbers in bmd are the type's code and its nullable form, one higher, then the byte
    // width, the precision, the scale, the interval digits and the server data type. For TIME,
    // TIMESTAMP and PERIOD the precision place repeats the width.
    struct Case {
        const char* sName;
        escParamDataTypeMetadata m;
        HostValue v;
        uint16_t uType;
        bool bPresent;
        const char* sHex;     // the value's bytes
        uint64_t uNullWidth;  // m_uByteCount of a NULL
        bindMetadata bmd;
    };
    // A DECIMAL travels as its unscaled integer. 1.5 at scale 2 is 150, 0x96, in the 8 bytes that
    // precision 10 takes. More decimals than declared raise the scale: 1.2345 gives 12345 at scale
    // 4. More digits raise the width: 99999 at scale 1 is 999990, six digits, so 4 bytes although
    // precision 2 needs one. The metadata gives the largest precision of the width, 9 for 4 bytes
    // and 18 for 8.
    const Case aCases[] = {
        {"CHAR(5) cut",
         declared(T_CHAR, 5),
         HostValue("abcdefg"),
         T_CHAR,
         true,
         "61 62 63 64 65",
         0,
         {452, 453, 5, 0, 0, 0, 0}},
        {"CHAR(5) padded",
         declared(T_CHAR, 5),
         HostValue("ab"),
         T_CHAR,
         true,
         "61 62 20 20 20",
         0,
         {452, 453, 5, 0, 0, 0, 0}},
        {"CHAR(5) cut before a character",
         declared(T_CHAR, 5),
         HostValue("abcd\xC3\xA9"),
         T_CHAR,
         true,
         "61 62 63 64 20",
         0,
         {452, 453, 5, 0, 0, 0, 0}},
        {"CHAR without length",
         declared(T_CHAR),
         HostValue("abc"),
         T_CHAR,
         true,
         "61 62 63",
         0,
         {452, 453, 3, 0, 0, 0, 0}},
        {"CHAR(5) NULL",
         declared(T_CHAR, 5),
         HostValue(),
         T_CHAR,
         false,
         "",
         5,
         {452, 453, 5, 0, 0, 0, 0}},
        {"BYTE(4) padded",
         declared(T_BYTE, 4),
         HostValue::bytes({1, 2}),
         T_BYTE,
         true,
         "01 02 00 00",
         0,
         {692, 693, 4, 0, 0, 0, 0}},
        {"BYTE(4) longer stays",
         declared(T_BYTE, 4),
         HostValue::bytes({1, 2, 3, 4, 5, 6}),
         T_BYTE,
         true,
         "01 02 03 04 05 06",
         0,
         {692, 693, 6, 0, 0, 0, 0}},
        {"VARCHAR(100)",
         declared(T_VARCHAR, 100),
         HostValue("abc"),
         T_VARCHAR,
         true,
         "61 62 63",
         0,
         {448, 449, 100, 0, 0, 0, 0}},
        {"VARCHAR NULL",
         declared(T_VARCHAR),
         HostValue(),
         T_VARCHAR,
         false,
         "",
         0,
         {448, 449, 0, 0, 0, 0, 0}},
        {"LONG VARCHAR",
         declared(T_LONG_VARCHAR),
         HostValue("a"),
         T_LONG_VARCHAR,
         true,
         "61",
         0,
         {456, 457, 32000, 0, 0, 0, 0}},
        {"JSON",
         declared(T_JSON),
         HostValue("{}"),
         T_JSON,
         true,
         "7b 7d",
         0,
         {880, 881, 16776192, 0, 0, 0, 0}},
        {"FLOAT",
         declared(T_FLOAT),
         HostValue("1.5"),
         T_FLOAT,
         true,
         "3f f8 00 00 00 00 00 00",
         0,
         {480, 481, 8, 0, 0, 0, 0}},
        {"INTEGER",
         declared(T_INTEGER),
         HostValue(int64_t(-2)),
         T_INTEGER,
         true,
         "ff ff ff fe",
         0,
         {496, 497, 4, 0, 0, 0, 0}},
        {"INTEGER NULL",
         declared(T_INTEGER),
         HostValue(),
         T_INTEGER,
         false,
         "",
         4,
         {496, 497, 4, 0, 0, 0, 0}},
        {"SMALLINT top",
         declared(T_SMALLINT),
         HostValue(int64_t(32767)),
         T_SMALLINT,
         true,
         "7f ff",
         0,
         {500, 501, 2, 0, 0, 0, 0}},
        {"BYTEINT -1",
         declared(T_BYTEINT),
         HostValue(int64_t(-1)),
         T_BYTEINT,
         true,
         "ff",
         0,
         {756, 757, 1, 0, 0, 0, 0}},
        {"BYTEINT -128",
         declared(T_BYTEINT),
         HostValue(int64_t(-128)),
         T_BYTEINT,
         true,
         "80",
         0,
         {756, 757, 1, 0, 0, 0, 0}},
        {"BIGINT lowest",
         declared(T_BIGINT),
         HostValue(int64_t(INT64_MIN)),
         T_BIGINT,
         true,
         "80 00 00 00 00 00 00 00",
         0,
         {600, 601, 8, 0, 0, 0, 0}},
        {"DECIMAL(10,2) 1.5",
         declared(T_DECIMAL, 0, 10, 2),
         HostValue("1.5"),
         T_DECIMAL,
         true,
         "00 00 00 00 00 00 00 96",
         0,
         {484, 485, 8, 18, 2, 0, 0}},
        {"DECIMAL(10,2) 1.2345",
         declared(T_DECIMAL, 0, 10, 2),
         HostValue("1.2345"),
         T_DECIMAL,
         true,
         "00 00 00 00 00 00 30 39",
         0,
         {484, 485, 8, 18, 4, 0, 0}},
        {"DECIMAL(10,2) NULL",
         declared(T_DECIMAL, 0, 10, 2),
         HostValue(),
         T_DECIMAL,
         false,
         "",
         8,
         {484, 485, 8, 18, 2, 0, 0}},
        // Wider than declared: the width its digits need, never cut.
        {"DECIMAL(2,1) 99999",
         declared(T_DECIMAL, 0, 2, 1),
         HostValue("99999"),
         T_DECIMAL,
         true,
         "00 0f 42 36",
         0,
         {484, 485, 4, 9, 1, 0, 0}},
        {"DECIMAL(4,2) 123456.789",
         declared(T_DECIMAL, 0, 4, 2),
         HostValue("123456.789"),
         T_DECIMAL,
         true,
         "07 5b cd 15",
         0,
         {484, 485, 4, 9, 3, 0, 0}},
        {"DECIMAL(5,2) -12345678.9",
         declared(T_DECIMAL, 0, 5, 2),
         HostValue("-12345678.9"),
         T_DECIMAL,
         true,
         "ff ff ff ff b6 69 fd 2e",
         0,
         {484, 485, 8, 18, 2, 0, 0}},
        {"NUMBER",
         declared(T_NUMBER),
         HostValue("12.5"),
         T_NUMBER,
         true,
         "00 01 7d",
         0,
         {604, 605, 19, 128, 128, 0, 0}},
        {"DATE",
         declared(T_DATE_ANSI),
         HostValue("2024-01-02"),
         T_DATE_ANSI,
         true,
         "32 30 32 34 2d 30 31 2d 30 32",
         0,
         {748, 749, 10, 0, 0, 0, 0}},
        {"DATE INTEGER",
         declared(T_DATE_INTEGER),
         HostValue("2024-01-02"),
         T_DATE_INTEGER,
         true,
         "00 12 ec 26",
         0,
         {752, 753, 4, 0, 0, 0, 0}},
        {"TIME(3)",
         declared(T_TIME, 0, 0, 3),
         HostValue("12:34:56.123"),
         T_TIME,
         true,
         "31 32 3a 33 34 3a 35 36 2e 31 32 33",
         0,
         {760, 761, 12, 12, 3, 0, 0}},
        {"TIMESTAMP(6) NULL",
         declared(T_TIMESTAMP, 0, 0, 6),
         HostValue(),
         T_TIMESTAMP,
         false,
         "",
         26,
         {764, 765, 26, 26, 6, 0, 0}},
        {"INTERVAL DAY(4) TO SECOND(2)",
         declared(T_INTERVAL_DAY_TO_SECOND, 0, 0, 2, 4),
         HostValue("-1234 12:34:56.12"),
         T_INTERVAL_DAY_TO_SECOND,
         true,
         "2d 31 32 33 34 20 31 32 3a 33 34 3a 35 36 2e 31 32",
         0,
         {800, 801, 17, 0, 2, 4, 0}},
        {"INTERVAL HOUR(3) TO SECOND(2) NULL",
         declared(T_INTERVAL_HOUR_TO_SECOND, 0, 0, 2, 3),
         HostValue(),
         T_INTERVAL_HOUR_TO_SECOND,
         false,
         "",
         13,
         {812, 813, 13, 0, 2, 3, 0}},
        {"PERIOD(DATE)",
         declared(T_PERIOD_DATE),
         HostValue("2024-01-01,2024-12-31"),
         T_PERIOD_DATE,
         true,
         "00 12 ec 25 00 12 f0 8f",
         0,
         {832, 833, 8, 8, 0, 0, 0}},
        {"LOCATOR(CLOB)",
         declared(T_CLOB_AS_LOCATOR),
         HostValue::bytes({0xAB, 0xCD}),
         T_CLOB_AS_LOCATOR,
         true,
         "ab cd",
         0,
         {424, 425, 2, 0, 0, 0, 0}},
        {"DATASET AVRO NULL",
         declared(T_DATASET_AVRO),
         HostValue(),
         T_BLOB_AS_DEFERRED,
         false,
         "",
         4,
         {404, 405, 2097088000, 0, 0, 0, 513}},
    };
    // An integer date is (year - 1900) * 10000 + month * 100 + day: 2024-01-02 gives 1240102,
    // 0x12EC26, and a PERIOD(DATE) holds two of them. The NUMBER 12.5 is a two-byte scale of 1
    // followed by 125, 0x7D. FLOAT is the big-endian IEEE double.
    for (const Case& c : aCases) {
        const Outcome o = bindDeclared(c.m, c.v);
        // A failed conversion leaves default fields in o, so the comparisons below would add
        // nothing but noise.
        ASSERT_TRUE(o.err.ok()) << c.sName << ": " << o.err.text();
        // The type stays as declared except for DATASET AVRO, which becomes a deferred BLOB even
        // when the value is NULL.
        EXPECT_EQ(o.v.m_uCookedDataType, c.uType) << c.sName;
        EXPECT_EQ(o.v.m_bPresent, c.bPresent) << c.sName;
        EXPECT_EQ(toHex(o.v.m_abyValue), c.sHex) << c.sName;
        // A present value has 0 here, since its bytes give the length; a NULL of a fixed-width
        // type has to name its width. TIMESTAMP(6) needs 19 characters, a point and 6 digits, 26.
        // INTERVAL HOUR(3) TO SECOND(2) needs a sign, 3 digits, ":MM:SS", a point and 2 digits,
        // 13. A NULL VARCHAR without a length has 0.
        EXPECT_EQ(o.v.m_uByteCount, c.uNullWidth) << c.sName;
        EXPECT_EQ(bindMetadataText(o.bmd), bindMetadataText(c.bmd)) << c.sName;
    }
}

TEST(MappedConversion, ValuesThatCannotBeConverted) {
    struct Case {
        const char* sName;
        escParamDataTypeMetadata m;
        HostValue v;
        std::string sCause;  // first line of the cause
    };
    // Integers are checked against the declared range before they are narrowed. Plain truncation
    // would turn 4294967297, which is 2^32 + 1, into the INTEGER 1 and 300 into the BYTEINT 44.
    // The long DECIMAL has 37 digits, which fit in 38 by themselves, but scale 2 adds two more and
    // makes 39.
    const Case aCases[] = {
        {"INTEGER 4294967297", declared(T_INTEGER), HostValue(int64_t(4294967297)),
         "Value 4294967297 is outside the range -2147483648 to 2147483647 of INTEGER"},
        {"BYTEINT 300", declared(T_BYTEINT), HostValue(int64_t(300)),
         "Value 300 is outside the range -128 to 127 of BYTEINT"},
        {"BYTEINT -129", declared(T_BYTEINT), HostValue(int64_t(-129)),
         "Value -129 is outside the range -128 to 127 of BYTEINT"},
        {"SMALLINT 32768", declared(T_SMALLINT), HostValue(int64_t(32768)),
         "Value 32768 is outside the range -32768 to 32767 of SMALLINT"},
        {"DECIMAL abc", declared(T_DECIMAL, 0, 10, 2), HostValue("abc"), ""},
        {"DECIMAL past 38 digits after rescaling", declared(T_DECIMAL, 0, 38, 2),
         HostValue("1234567890123456789012345678901234567"),
         "Desired scale 2 is too large for decimal value 1234567890123456789012345678901234567"},
        {"FLOAT x", declared(T_FLOAT), HostValue("x"), ""},
        {"PERIOD without comma", declared(T_PERIOD_DATE), HostValue("2024-01-01"),
         "Period value must contain one comma: 2024-01-01"},
        {"DATE INTEGER", declared(T_DATE_INTEGER), HostValue("2024-13-01"), ""},
    };
    for (const Case& c : aCases) {
        const Outcome o = bindDeclared(c.m, c.v);
        // The outer message is the same for each failure and names the parameter; what went wrong
        // stands in the cause that follows it.
        EXPECT_EQ(firstLine(o.err.text()), DRIVER + "Parameter 1 is an invalid value") << c.sName;
        const std::string sCause = firstLine(causeOf(o.err.text()));
        EXPECT_FALSE(sCause.empty()) << c.sName;
        // An empty sCause in the table means that some cause must be given but its wording is not
        // fixed here.
        if (!c.sCause.empty()) {
            EXPECT_EQ(sCause, c.sCause) << c.sName;
        }
    }
}

TEST(MappedConversion, CharacterFormsGoThroughTheValueLimits) {
    // A declared TIMESTAMP sends the text as it is; a date alone is too short.
    Outcome o = bindDeclared(declared(T_TIMESTAMP), HostValue("2024-01-02"));
    // The conversion itself accepts the text, so the error is the one for a wrong length, with the
    // type's code 764, and not the "invalid value" message of a failed conversion.
    EXPECT_EQ(firstLine(o.err.text()),
              DRIVER + "Parameter 1 SQL data type TIMESTAMP 764 invalid length 10");
    // Without StatementInfo the declared time travels as VARCHAR text.
    o = bindDeclared(declared(T_TIME, 0, 0, 0), HostValue("12:34:56"), false);
    ASSERT_TRUE(o.err.ok()) << o.err.text();
    // The type changes but the characters do not, so a time declared this way reaches the server
    // in the form the caller wrote.
    EXPECT_EQ(o.v.m_uCookedDataType, T_VARCHAR);
    EXPECT_EQ(o.v.m_abyValue.view(), "12:34:56");
}

TEST(MappedConversion, DatasetsAndLongTextsAreDeferred) {
    norvexConnection* pCon = nullptr;
    Outcome o = bindDeclared(declared(T_DATASET_AVRO), HostValue::bytes({5, 6, 7}), true, &pCon);
    ASSERT_TRUE(o.err.ok()) << o.err.text();
    EXPECT_EQ(o.v.m_uCookedDataType, T_BLOB_AS_DEFERRED);
    // The bound value is the LOB's token, 1, as four big-endian bytes. The data itself waits on
    // the connection until the token is redeemed.
    EXPECT_EQ(toHex(o.v.m_abyValue), "00 00 00 01");
    EXPECT_EQ(bindMetadataText(o.bmd), bindMetadataText({404, 405, 2097088000, 0, 0, 0, 513}));
    // Redeeming works here because bindDeclared keeps both the rows and the connection alive; a
    // destroyed rows object would already have released the LOB.
    EXPECT_EQ(pCon->unRegisterDeferredLob(1), (Bytes{5, 6, 7}));

    // Each bindDeclared call makes a new connection, so the token is 1 again and pCon has to be
    // replaced.
    o = bindDeclared(declared(T_DATASET_CSV), HostValue("a,b\n"), true, &pCon);
    ASSERT_TRUE(o.err.ok()) << o.err.text();
    EXPECT_EQ(o.v.m_uCookedDataType, T_CLOB_AS_DEFERRED);
    // The deferred type is a plain CLOB, so the format is told by the server data type: 517 for
    // CSV, where AVRO has 513.
    EXPECT_EQ(o.bmd.m_uServerDataType, 517);
    EXPECT_EQ(pCon->unRegisterDeferredLob(1), (Bytes{'a', ',', 'b', '\n'}));

    // A declared XML text past the threshold takes the deferred XML form.
    o = bindDeclared(declared(T_XML), HostValue(std::string(32001, 'x')), true, &pCon);
    ASSERT_TRUE(o.err.ok()) << o.err.text();
    EXPECT_EQ(o.v.m_uCookedDataType, T_XML_AS_DEFERRED);
    EXPECT_TRUE(pCon->unRegisterDeferredLob(1).has_value());
}

TEST(MappedConversion, ADatasetOfAFailedValidationIsTakenBack) {
    // Built by hand because bindDeclared binds one parameter, and this case needs a second one
    // that fails after the first was converted.
    auto con = std::make_unique<norvexConnection>(ConParams{});
    con->m_config = std::make_shared<config>();
    NorvexRows rows(norvexStatement{con.get(), "INSERT INTO t VALUES (?, ?)"});
    rows.m_options.m_mapParameterDataTypes[1] = declared(T_DATASET_AVRO);
    // Parameter 1 is a valid dataset that would be registered as a deferred LOB. Parameter 2 has
    // no declared type and holds an empty batch, which makes the validation fail as a whole.
    std::vector<NamedValue> a{{"", 1, HostValue::bytes({1})}, {"", 2, HostValue(HostBatch{})}};
    Result<std::vector<bindMetadata>> r = validateBindValues(rows, statementInfo::Sent, a);
    ASSERT_FALSE(r.ok());
    // The rows object is still alive at this point, so the LOB must have been released by the
    // failed validation itself and not by the destructor of rows. Without that release the token
    // would stay registered though no request can use it.
    EXPECT_FALSE(con->unRegisterDeferredLob(1).has_value());
}
