// Bound values of one row without a server: the host-value table, deferred
// LOBs, the value limits and the bind metadata, with expectations taken from
// the protocol's tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/binds/BindValues.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "support/CaptureStdout.h"
#include "support/SharedBytesTestAccess.h"
#include "value_testutil.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds what the bind functions need without a logon: a connection record, the rows of a
// one-parameter statement and the StatementInfo choice. Member order matters, because rows take
// the raw pointer con.get() and sip is kept apart from them. Members are initialised in
// declaration order and destroyed in reverse, so con exists before rows and outlives them.
struct Fixture {
    std::unique_ptr<norvexConnection> con = [] {
        auto c = std::make_unique<norvexConnection>(ConParams{});
        // No logon fills the configuration here, so a default one is put in by hand before the
        // connection is handed to the rows.
        c->m_config = std::make_shared<config>();
        return c;
    }();
    NorvexRows rows{norvexStatement{con.get(), "INSERT INTO t VALUES (?)"}};

    // Whether the values travel with StatementInfo: passed to each call, the
    // rows' own option left as it is.
    statementInfo sip;

    // StatementInfo is taken as sent unless a test passes false, which is the case where some
    // types change to text and intervals lose their digits and scale.
    explicit Fixture(bool bSendSIP = true)
        : sip(bSendSIP ? statementInfo::Sent : statementInfo::NotSent) {}

    // One value as the first parameter, its bytes in an arena of its own.
    Result<NorvexValue> convert(const HostValue& v) {
        // The arena ends with this call while the tests go on reading the returned value, so that
        // value has to keep its bytes alive by itself.
        byteArena arena(0);
        return convertHostValue(rows, sip, v, 1, arena);
    }

    // Runs the whole validation over unnamed parameters. validateBindValues works on the vector in
    // place, replacing host values by typed ones, and pOut lets a test look at that vector
    // afterwards.
    Result<std::vector<bindMetadata>> validate(std::vector<HostValue> aValues,
                                               std::vector<NamedValue>* pOut = nullptr) {
        std::vector<NamedValue> a;
        // Ordinals start at 1 while the index starts at 0: aValues[0] becomes parameter 1, the
        // number the error messages show.
        for (size_t i = 0; i < aValues.size(); ++i)
            a.push_back({"", int64_t(i + 1), std::move(aValues[i])});
        Result<std::vector<bindMetadata>> r = validateBindValues(rows, sip, a);
        // Handed over whatever the outcome, since a failed validation also leaves values converted
        // that a test wants to see.
        if (pOut) *pOut = std::move(a);
        return r;
    }
};

// An error text can run over several lines, with its causes below the first. The comparisons take
// the first line, and causeOf is used where the rest matters.
std::string message(const Error& err) { return firstLine(err.text()); }

// Prefix of the expected messages. The session number is 0 because the connection has not logged
// on; the version is part of the text, so a new driver version has to be entered here too.
const std::string DRIVER = "[Version 20.0.8] [Session 0] [Norvex SQL Driver] ";

NorvexValue text(uint16_t t, const std::string& s) { return newNorvexTextValue(t, s); }

// Length is what counts for the users of this helper; the bytes are n times 7 and need not form a
// valid value of type t.
NorvexValue bytesValue(uint16_t t, size_t n) { return NorvexValue(t, SharedBytes(Bytes(n, 7))); }

}  // namespace

// Converts one host value of each listed kind on its own. An untyped null and a null text come out
// as VARCHAR, whereas the nullable number types keep their SQL type even when they hold no value.
TEST(BindValues, HostValueTable) {
    struct Case {
        const char* sName;
        HostValue v;
        uint16_t uType;
        bool bPresent;
        const char* sHex;
        // Set to 8 for a null FLOAT or BIGINT, which has no bytes to take a width from. A present
        // value leaves it at 0, and its width is found from the bytes later, as the 8 for an int64
        // in EveryValueBecomesTyped shows.
        uint64_t uByteCount;
    };
    // Numbers are expected in big-endian order: int16 0x1234 gives "12 34" and int32 -2 gives "ff
    // ff ff fe". The decimal 1.5 is held as the unscaled integer 15, thus the single byte "0f",
    // with the scale kept outside the bytes. An empty text is present with no bytes, which sets it
    // apart from a null.
    const Case aCases[] = {
        {"null", HostValue(), T_VARCHAR, false, "", 0},
        {"empty text", HostValue(""), T_VARCHAR, true, "", 0},
        {"text", HostValue("ab\xC3\xA9"), T_VARCHAR, true, "61 62 c3 a9", 0},
        {"bytes", HostValue::bytes({1, 2}), T_VARBYTE, true, "01 02", 0},
        {"raw bytes", HostValue(RawBytes{SharedBytes(Bytes{9})}), T_VARBYTE, true, "09", 0},
        {"int8", HostValue(int8_t(-1)), T_BYTEINT, true, "ff", 0},
        {"int16", HostValue(int16_t(0x1234)), T_SMALLINT, true, "12 34", 0},
        {"int32", HostValue(int32_t(-2)), T_INTEGER, true, "ff ff ff fe", 0},
        {"int64", HostValue(int64_t(1)), T_BIGINT, true, "00 00 00 00 00 00 00 01", 0},
        {"double", HostValue(1.5), T_FLOAT, true, "3f f8 00 00 00 00 00 00", 0},
        {"nullable double", HostValue(NullFloat64{-2.0, true}), T_FLOAT, true,
         "c0 00 00 00 00 00 00 00", 0},
        {"nullable double null", HostValue(NullFloat64{1.0, false}), T_FLOAT, false, "", 8},
        {"nullable int64", HostValue(NullInt64{-1, true}), T_BIGINT, true,
         "ff ff ff ff ff ff ff ff", 0},
        {"nullable int64 null", HostValue(NullInt64{5, false}), T_BIGINT, false, "", 8},
        {"nullable text", HostValue(NullString{"x", true}), T_VARCHAR, true, "78", 0},
        {"nullable text null", HostValue(NullString{"x", false}), T_VARCHAR, false, "", 0},
        {"typed value", HostValue(ParseNorvexValueDecimal("1.5")), T_DECIMAL, true, "0f", 0},
    };
    for (const Case& c : aCases) {
        Fixture f;
        Result<NorvexValue> v = f.convert(c.v);
        ASSERT_TRUE(v.ok()) << c.sName << ": " << v.error().text();
        EXPECT_EQ(v->m_uCookedDataType, c.uType) << c.sName;
        EXPECT_EQ(v->m_bPresent, c.bPresent) << c.sName;
        EXPECT_EQ(toHex(v->m_abyValue), c.sHex) << c.sName;
        EXPECT_EQ(v->m_uByteCount, c.uByteCount) << c.sName;
        // A typed value can carry an error of its own beside the Result, so both are checked;
        // RefusedHostValues shows such a failed value being turned away.
        EXPECT_TRUE(v->Err().ok()) << c.sName;
    }
}

// Checks the storage and not just the content: the converted VARBYTE must refer to the same buffer
// as the host value, even for three bytes. Text follows another rule, where the length decides.
TEST(BindValues, BytesAreTheCallersOwn) {
    Fixture f;
    const HostValue v = HostValue::bytes({1, 2, 3});
    Result<NorvexValue> r = f.convert(v);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(sharesStorage(r->m_abyValue, v.bytes()));
}

// A long text cut from a shared buffer (a bind buffer's copy) is bound as it
// lies there; a short one is copied next to the request's other values.
TEST(BindValues, LongSharedTextIsNotCopied) {
    Fixture f;
    // 64 and 65 stand on the two sides of the copy limit. 40000 is far beyond the length at which
    // validation defers a text.
    for (const size_t n : {size_t(64), size_t(65), size_t(40000)}) {
        const SharedBytes aby(Bytes(n, 'q'));
        const HostValue v{HostText(aby)};
        EXPECT_EQ(v.kind(), HostKind::String);
        Result<NorvexValue> r = f.convert(v);
        ASSERT_TRUE(r.ok());
        // Still VARCHAR at 40000 bytes, because conversion alone does not defer; that step belongs
        // to validateBindValues.
        EXPECT_EQ(r->m_uCookedDataType, T_VARCHAR);
        EXPECT_EQ(r->m_abyValue.view(), std::string(n, 'q'));
        // Up to and including 64 bytes the text is copied, from 65 on it shares the buffer. Moving
        // the limit changes this expectation at once.
        EXPECT_EQ(sharesStorage(r->m_abyValue, aby), n > 64) << n;
    }
}

// Without StatementInfo a timestamp or an interval is bound as VARCHAR holding the same
// characters, so the leading blank of " 12" has to survive. With StatementInfo the timestamp keeps
// its own type.
TEST(BindValues, TextFormWithoutStatementInfo) {
    const NorvexValue ts = text(T_TIMESTAMP, "2024-01-02 03:04:05");
    // The four numbers after the type are precision, leading digits, scale and byte count, as the
    // nulls in the metadata table show: 10 and 2 for a DECIMAL, 3 and 2 for an INTERVAL, 7 for a
    // CHAR.
    const NorvexValue tsNull = newNorvexBoundNull(T_TIMESTAMP, 0, 0, 0, 0);
    const NorvexValue iv = text(T_INTERVAL_DAY, " 12");
    const NorvexValue dateInt = ParseNorvexValueDateInteger("2024-01-02");
    {
        // The choice passed holds whatever the rows' own option says (a
        // load converts without StatementInfo for rows whose request sends it).
        Fixture f(false);
        f.rows.m_options.m_bSendSIP = true;
        Result<NorvexValue> r = f.convert(HostValue(ts));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->m_uCookedDataType, T_VARCHAR);
        EXPECT_EQ(r->m_abyValue.view(), "2024-01-02 03:04:05");
        r = f.convert(HostValue(tsNull));
        EXPECT_EQ(r->m_uCookedDataType, T_VARCHAR);
        EXPECT_FALSE(r->m_bPresent);
        // The null loses the width of its former type together with the type: a VARCHAR null of
        // zero bytes remains, not a 19-character timestamp.
        EXPECT_EQ(r->m_uByteCount, 0u);
        r = f.convert(HostValue(iv));
        EXPECT_EQ(r->m_uCookedDataType, T_VARCHAR);
        EXPECT_EQ(r->m_abyValue.view(), " 12");
        // The integer date and the periods keep their own forms.
        r = f.convert(HostValue(dateInt));
        EXPECT_EQ(r->m_uCookedDataType, T_DATE_INTEGER);
    }
    {
        Fixture f(true);
        Result<NorvexValue> r = f.convert(HostValue(ts));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->m_uCookedDataType, T_TIMESTAMP);
    }
}

// Two ways to be refused: a typed value that already carries an error, and a host type that cannot
// be one parameter. In both the message names the 1-based parameter number.
TEST(BindValues, RefusedHostValues) {
    Fixture f;
    std::vector<NamedValue> aOut;
    Result<std::vector<bindMetadata>> r = f.validate(
        {HostValue(int32_t(1)), HostValue(NorvexValue::failed(formatError(Error(), "bad digits")))},
        &aOut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()), DRIVER + "Parameter 2 is an invalid value");
    // The value's own error stays in the text as the cause below the refusal, so the reason for
    // the bad value is not lost.
    EXPECT_EQ(firstLine(causeOf(r.error().text())), "bad digits");
    // The value before the failing one stays converted.
    ASSERT_EQ(aOut[0].Value.kind(), HostKind::Value);
    // The int32 was replaced in place before parameter 2 failed, so a caller has to expect a
    // partly converted vector after an error.
    EXPECT_EQ(aOut[0].Value.value().m_uCookedDataType, T_INTEGER);

    // A batch stands for rows of values and not for one value, hence the refusal by type even
    // though it is empty.
    r = f.validate({HostValue(HostBatch{})});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()), DRIVER + "Parameter 1 is unexpected host data type [][]any");
}

// Up to 65535 values are accepted, the largest number 16 bits can hold, and 65536 is refused with
// the count in the message. No values at all is valid and gives an empty list.
TEST(BindValues, CountLimits) {
    Fixture f;
    Result<std::vector<bindMetadata>> r = f.validate({});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());

    // Default host values are nulls, so this reaches the count limit without bytes that could run
    // into a length limit instead.
    r = f.validate(std::vector<HostValue>(65535));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->size(), 65535u);
    r = f.validate(std::vector<HostValue>(65536));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()), DRIVER + "Too many bound parameter values: 65536");
}

// The declared types are kept in a map by 1-based parameter number, and a key that has no value to
// apply to is an error, not something to be ignored. With two values, 3 is too high and 0 or -4
// too low.
TEST(BindValues, DeclaredParameterNumbersOutsideTheValues) {
    struct Case {
        int64_t nParam;
        size_t nValues;
        std::string sExpected;
    };
    // The first case has no values at all, so the check on declared numbers must also run for an
    // empty list and not be skipped by an early return.
    const Case aCases[] = {
        {1, 0,
         "Parameter number 1 specified in the norvex_parameter escape function exceeds the "
         "parameter count 0"},
        {3, 2,
         "Parameter number 3 specified in the norvex_parameter escape function exceeds the "
         "parameter count 2"},
        {0, 2, "Parameter number 0 specified in the norvex_parameter escape function is below 1"},
        {-4, 2, "Parameter number -4 specified in the norvex_parameter escape function is below 1"},
    };
    for (const Case& c : aCases) {
        Fixture f;
        f.rows.m_options.m_mapParameterDataTypes[c.nParam] = {T_INTEGER, 0, 0, 0, 0};
        // The values are nulls and valid by themselves, so the declared number is the sole reason
        // to fail.
        Result<std::vector<bindMetadata>> r = f.validate(std::vector<HostValue>(c.nValues));
        ASSERT_FALSE(r.ok()) << c.nParam;
        EXPECT_EQ(message(r.error()), DRIVER + c.sExpected);
    }
}

// Validation moves a long value out of the request: its bytes are registered at the connection and
// the bound value becomes a four-byte token of a deferred type. The limit is 32000 bytes for text,
// XML and JSON and 64000 for VARBYTE; a value exactly at its limit stays inline.
TEST(BindValues, LongValuesAreDeferred) {
    struct Case {
        const char* sName;
        HostValue v;
        uint16_t uType;  // after validation
    };
    std::string s2Byte;
    // Gives 16001 characters in 32002 bytes. As characters they would stay below 32000, so the
    // deferral proves that the limit counts UTF-8 bytes.
    for (int i = 0; i < 16001; ++i) s2Byte += "\xC3\xA9";
    const Case aCases[] = {
        {"text at the threshold", HostValue(std::string(32000, 'a')), T_VARCHAR},
        {"text past it", HostValue(std::string(32001, 'a')), T_CLOB_AS_DEFERRED},
        {"16001 two-byte characters", HostValue(s2Byte), T_CLOB_AS_DEFERRED},
        {"bytes at the threshold", HostValue::bytes(Bytes(64000, 1)), T_VARBYTE},
        {"bytes past it", HostValue::bytes(Bytes(64001, 1)), T_BLOB_AS_DEFERRED},
        {"XML past it", HostValue(bytesValue(T_XML, 32001)), T_XML_AS_DEFERRED},
        {"XML at it", HostValue(bytesValue(T_XML, 32000)), T_XML},
        {"JSON past it", HostValue(bytesValue(T_JSON, 32001)), T_JSON_AS_DEFERRED},
        {"nullable text past it", HostValue(NullString{std::string(40000, 'n'), true}),
         T_CLOB_AS_DEFERRED},
    };
    for (const Case& c : aCases) {
        Fixture f;
        // The counter is raised before use, so the first deferred value gets 0x01020305. Four
        // different bytes make a wrong byte order visible, which a small token such as 1 would
        // show less clearly.
        f.con->m_nDeferredLobToken = 0x01020304;
        std::vector<NamedValue> aOut;
        Result<std::vector<bindMetadata>> r = f.validate({c.v}, &aOut);
        ASSERT_TRUE(r.ok()) << c.sName << ": " << r.error().text();
        ASSERT_EQ(r->size(), 1u) << c.sName;
        ASSERT_EQ(aOut.size(), 1u) << c.sName;
        const NorvexValue& v = aOut[0].Value.value();
        EXPECT_EQ(v.m_uCookedDataType, c.uType) << c.sName;
        // The metadata has to name the deferred type as well, since it must describe the token
        // form that is bound and not the type the value had before.
        EXPECT_EQ((*r)[0].m_uCookedDataType, c.uType) << c.sName;
        // Inline types have a deferred form, the deferred forms none.
        if (deferredFormOf(c.uType) == 0) {
            // The token, big-endian, and the bytes waiting under it.
            EXPECT_EQ(toHex(v.m_abyValue), "01 02 03 05") << c.sName;
            std::optional<SharedBytes> aby = f.con->unRegisterDeferredLob(0x01020305);
            ASSERT_TRUE(aby.has_value()) << c.sName;
            // 32001 is the shortest of the deferred cases, so this holds for each of them and
            // shows that the full value was registered, not the token.
            EXPECT_GT(aby->size(), 32000u) << c.sName;
        } else {
            // An inline value must not register bytes: the token that would have been next is
            // unknown to the connection.
            EXPECT_FALSE(f.con->unRegisterDeferredLob(0x01020305).has_value()) << c.sName;
        }
    }
}

// The long text comes first and is registered before the batch behind it fails. Without the
// cleanup its 40000 bytes would stay with the connection although the failed request gives the
// server no token to ask for them.
TEST(BindValues, DeferredLobsOfAFailedValidationAreTakenBack) {
    Fixture f;
    Result<std::vector<bindMetadata>> r =
        f.validate({HostValue(std::string(40000, 'x')), HostValue(HostBatch{})});
    ASSERT_FALSE(r.ok());
    // Token 1 was given to the long text of the failed call, and its registration is gone.
    EXPECT_FALSE(f.con->unRegisterDeferredLob(1).has_value());
    // A successful one leaves them for the server to ask for.
    r = f.validate({HostValue(std::string(40000, 'x'))});
    ASSERT_TRUE(r.ok());
    // The second call gets token 2: a failure takes back the registration but does not wind back
    // the counter, so a token is not handed out a second time here.
    EXPECT_TRUE(f.con->unRegisterDeferredLob(2).has_value());
}

// After a successful validation no raw host value is left in the vector, and there is one metadata
// entry per value in the same order.
TEST(BindValues, EveryValueBecomesTyped) {
    Fixture f;
    std::vector<NamedValue> aOut;
    Result<std::vector<bindMetadata>> r =
        f.validate({HostValue(), HostValue("a"), HostValue(int64_t(7)), HostValue(2.5)}, &aOut);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (const NamedValue& v : aOut) EXPECT_EQ(v.Value.kind(), HostKind::Value);
    ASSERT_EQ(r->size(), 4u);
    // The nullable form of a type is its code plus one, so VARCHAR 448 is described as 449. The
    // untyped null is what makes parameter 1 a VARCHAR.
    EXPECT_EQ((*r)[0].m_uNullableDataType, T_VARCHAR + 1);
    EXPECT_EQ((*r)[1].m_uByteCount, 1u);
    EXPECT_EQ((*r)[2].m_uCookedDataType, T_BIGINT);
    // Eight bytes come from the int64 itself; the text "a" before it gives 1.
    EXPECT_EQ((*r)[2].m_uByteCount, 8u);
    EXPECT_EQ((*r)[3].m_uNullableDataType, T_FLOAT + 1);
}

// ---- Value limits ----

TEST(ValueLimits, ValidateNorvexValue) {
    // Two kinds of length error differ in wording: "is too large" for types with an upper limit,
    // "invalid length" for types that allow certain lengths. A type that cannot be bound is
    // reported before its length plays a part in the message.
    struct Case {
        const char* sName;
        NorvexValue v;
        std::string sExpected;  // empty: accepted
    };
    // The lengths follow from the text forms. A TIME has 8 characters, or 10 to 15 with a fraction
    // of 1 to 6 digits, so 9 would be a point without digits. A TIMESTAMP ends at 19 + 7 = 26, and
    // with a zone at 32. An INTERVAL DAY is a sign position and digits, so 1 is too short and 6
    // too long. DAY TO SECOND reaches 1 + 4 + 1 + 8 + 7 = 21. A null is measured by its declared
    // width, so a VARBYTE null of 65536 fails too.
    const Case aCases[] = {
        {"VARCHAR 65535", bytesValue(T_VARCHAR, 65535), ""},
        {"VARCHAR 65536", bytesValue(T_VARCHAR, 65536),
         "Parameter 1 SQL data type VARCHAR 448 length 65536 is too large"},
        {"XML 65536", bytesValue(T_XML, 65536),
         "Parameter 1 SQL data type XML 852 length 65536 is too large"},
        {"JSON 65536", bytesValue(T_JSON, 65536),
         "Parameter 1 SQL data type JSON 880 length 65536 is too large"},
        {"VARBYTE NULL 65536", NorvexValue::null(T_VARBYTE, 0, 65536),
         "Parameter 1 SQL data type VARBYTE 688 length 65536 is too large"},
        {"NUMBER 19", bytesValue(T_NUMBER, 19), ""},
        {"NUMBER 20", bytesValue(T_NUMBER, 20),
         "Parameter 1 SQL data type NUMBER 604 length 20 is too large"},
        {"NUMBER 256", bytesValue(T_NUMBER, 256),
         "Parameter 1 SQL data type NUMBER 604 length 256 is too large"},
        {"DECIMAL 1", bytesValue(T_DECIMAL, 1), ""},
        {"DECIMAL 16", bytesValue(T_DECIMAL, 16), ""},
        {"DECIMAL 3", bytesValue(T_DECIMAL, 3),
         "Parameter 1 SQL data type DECIMAL 484 invalid length 3"},
        {"DECIMAL 12", bytesValue(T_DECIMAL, 12),
         "Parameter 1 SQL data type DECIMAL 484 invalid length 12"},
        {"TIME 12:34", text(T_TIME, "12:34"),
         "Parameter 1 SQL data type TIME 760 invalid length 5"},
        {"TIME 12:34:56", text(T_TIME, "12:34:56"), ""},
        {"TIME 12:34:56.1", text(T_TIME, "12:34:56.1"), ""},
        {"TIME 12:34:56.", text(T_TIME, "12:34:56."),
         "Parameter 1 SQL data type TIME 760 invalid length 9"},
        {"TIME 6 digits", text(T_TIME, "12:34:56.123456"), ""},
        {"TIMESTAMP 6 digits", text(T_TIMESTAMP, "2024-01-02 03:04:05.123456"), ""},
        {"TIMESTAMP 7 digits", text(T_TIMESTAMP, "2024-01-02 03:04:05.1234567"),
         "Parameter 1 SQL data type TIMESTAMP 764 invalid length 27"},
        {"TIME WITH TIME ZONE 14", text(T_TIME_WITH_TIME_ZONE, "12:34:56+01:00"), ""},
        {"TIME WITH TIME ZONE 15", text(T_TIME_WITH_TIME_ZONE, "12:34:56+01:00 "),
         "Parameter 1 SQL data type TIME WITH TIME ZONE 768 invalid length 15"},
        {"TIMESTAMP WITH TIME ZONE 32", bytesValue(T_TIMESTAMP_WITH_TIME_ZONE, 32), ""},
        {"TIMESTAMP WITH TIME ZONE 33", bytesValue(T_TIMESTAMP_WITH_TIME_ZONE, 33),
         "Parameter 1 SQL data type TIMESTAMP WITH TIME ZONE 772 invalid length 33"},
        {"TIMESTAMP NULL of scale 3", newNorvexBoundNull(T_TIMESTAMP, 0, 0, 3, 0), ""},
        {"INTERVAL DAY 12", text(T_INTERVAL_DAY, " 12"), ""},
        {"INTERVAL DAY 1", text(T_INTERVAL_DAY, "1"),
         "Parameter 1 SQL data type INTERVAL DAY 788 invalid length 1"},
        {"INTERVAL DAY 6", text(T_INTERVAL_DAY, "123456"),
         "Parameter 1 SQL data type INTERVAL DAY 788 invalid length 6"},
        {"INTERVAL YEAR TO MONTH 9", bytesValue(T_INTERVAL_YEAR_TO_MONTH, 9),
         "Parameter 1 SQL data type INTERVAL YEAR TO MONTH 780 invalid length 9"},
        {"INTERVAL DAY TO MINUTE 11", bytesValue(T_INTERVAL_DAY_TO_MINUTE, 11), ""},
        {"INTERVAL DAY TO MINUTE 12", bytesValue(T_INTERVAL_DAY_TO_MINUTE, 12),
         "Parameter 1 SQL data type INTERVAL DAY TO MINUTE 796 invalid length 12"},
        {"INTERVAL DAY TO SECOND 12", bytesValue(T_INTERVAL_DAY_TO_SECOND, 12), ""},
        {"INTERVAL DAY TO SECOND 21", bytesValue(T_INTERVAL_DAY_TO_SECOND, 21), ""},
        {"INTERVAL DAY TO SECOND 22", bytesValue(T_INTERVAL_DAY_TO_SECOND, 22),
         "Parameter 1 SQL data type INTERVAL DAY TO SECOND 800 invalid length 22"},
        {"INTERVAL HOUR TO SECOND 9", bytesValue(T_INTERVAL_HOUR_TO_SECOND, 9), ""},
        {"INTERVAL HOUR TO SECOND 19", bytesValue(T_INTERVAL_HOUR_TO_SECOND, 19),
         "Parameter 1 SQL data type INTERVAL HOUR TO SECOND 812 invalid length 19"},
        {"INTERVAL MINUTE TO SECOND 4", bytesValue(T_INTERVAL_MINUTE_TO_SECOND, 4),
         "Parameter 1 SQL data type INTERVAL MINUTE TO SECOND 820 invalid length 4"},
        {"INTERVAL SECOND 12", bytesValue(T_INTERVAL_SECOND, 12), ""},
        {"INTERVAL SECOND 13", bytesValue(T_INTERVAL_SECOND, 13),
         "Parameter 1 SQL data type INTERVAL SECOND 824 invalid length 13"},
        {"GRAPHIC", bytesValue(T_GRAPHIC, 2),
         "Parameter 1 has unsupported SQL data type GRAPHIC 468"},
        {"STRUCT", bytesValue(T_STRUCT, 2), "Parameter 1 has unsupported SQL data type STRUCT 440"},
        {"ARRAY", bytesValue(T_ARRAY_1D, 2), "Parameter 1 has unsupported SQL data type ARRAY 504"},
        {"inline BLOB", bytesValue(T_BLOB_AS_INLINE, 2),
         "Parameter 1 has unsupported SQL data type BLOB 400"},
        {"dataset", bytesValue(T_DATASET_AVRO, 2),
         "Parameter 1 has unsupported SQL data type DATASET STORAGE FORMAT AVRO 512"},
        {"missing code", bytesValue(999, 2),
         "Parameter 1 has unsupported SQL data type unknown 999"},
        {"nullable code", bytesValue(T_INTEGER + 1, 4),
         "Parameter 1 has unsupported SQL data type unknown 497"},
        {"deferred CLOB", bytesValue(T_CLOB_AS_DEFERRED, 4), ""},
        {"locator", bytesValue(T_BLOB_AS_LOCATOR, 30), ""},
    };
    for (const Case& c : aCases) {
        Fixture f;
        // Called directly and not through validateBindValues, so no conversion or deferral can
        // change the type or length under test beforehand.
        const Error err = validateNorvexValue(f.rows, c.v, 0);
        if (c.sExpected.empty()) {
            EXPECT_TRUE(err.ok()) << c.sName << ": " << err.text();
        } else {
            EXPECT_EQ(message(err), DRIVER + c.sExpected) << c.sName;
            // The refusal is the root error itself and has no cause below it.
            EXPECT_TRUE(causeOf(err.text()).empty()) << c.sName;
        }
    }
    // The number is the 0-based index plus one.
    Fixture f;
    // Index 4 must be reported as parameter 5; the table above uses index 0 alone and could not
    // tell an added one from a fixed number.
    EXPECT_EQ(message(validateNorvexValue(f.rows, bytesValue(T_GRAPHIC, 2), 4)),
              DRIVER + "Parameter 5 has unsupported SQL data type GRAPHIC 468");
}

// ---- Bind metadata ----

TEST(BindMetadata, OneValueTable) {
    // One value described once, starting from empty metadata. The bytes are often plain filler,
    // because setBindMetadata looks at type, length and scale and does not refuse a value as
    // validateNorvexValue does.
    struct Case {
        const char* sName;
        NorvexValue v;
        // In order: type, leading digits, byte count, a number that stays 0 in these cases, and
        // scale. A declared byte count works as a minimum: 1000 widens a 5-byte VARCHAR, while 10
        // does not narrow a 50-byte VARBYTE.
        escParamDataTypeMetadata declared;
        // False in the one interval case where digits and scale must stay 0, although both the
        // value and the declaration supply them.
        bool bSendSIP;
        bindMetadata expected;  // cooked, nullable, bytes, precision, scale, digits, server
    };
    const escParamDataTypeMetadata none{};
    // DECIMAL precision comes from the storage size: 1, 2, 4, 8 and 16 bytes give 2, 4, 9, 18 and
    // 38 digits, so a null of precision 10 becomes 8 bytes and 18. LONG VARCHAR starts at 32000
    // and grows with a longer value. The interval "-1234 12:34:56.12" has 17 characters, 4 leading
    // digits after the sign and scale 2 from the fraction. The HOUR TO SECOND null with 3 digits
    // and scale 2 is 1 + 3 + 6 + 3 = 13 wide.
    const Case aCases[] = {
        {"VARCHAR", bytesValue(T_VARCHAR, 5), none, true, {448, 449, 5, 0, 0, 0, 0}},
        {"VARCHAR declared 1000",
         bytesValue(T_VARCHAR, 5),
         {T_VARCHAR, 0, 1000, 0, 0},
         true,
         {448, 449, 1000, 0, 0, 0, 0}},
        {"VARBYTE declared 10",
         bytesValue(T_VARBYTE, 50),
         {T_VARBYTE, 0, 10, 0, 0},
         true,
         {688, 689, 50, 0, 0, 0, 0}},
        {"LONG VARCHAR", bytesValue(T_LONG_VARCHAR, 10), none, true, {456, 457, 32000, 0, 0, 0, 0}},
        {"LONG VARCHAR long",
         bytesValue(T_LONG_VARCHAR, 40000),
         none,
         true,
         {456, 457, 40000, 0, 0, 0, 0}},
        {"LONG VARBYTE", bytesValue(T_LONG_VARBYTE, 10), none, true, {696, 697, 64000, 0, 0, 0, 0}},
        {"deferred BLOB",
         bytesValue(T_BLOB_AS_DEFERRED, 4),
         none,
         true,
         {404, 405, 2097088000, 0, 0, 0, 0}},
        {"deferred CLOB",
         bytesValue(T_CLOB_AS_DEFERRED, 4),
         none,
         true,
         {420, 421, 2097088000, 0, 0, 0, 0}},
        {"deferred XML",
         bytesValue(T_XML_AS_DEFERRED, 4),
         none,
         true,
         {856, 857, 2097088000, 0, 0, 0, 0}},
        {"JSON", bytesValue(T_JSON, 4), none, true, {880, 881, 16776192, 0, 0, 0, 0}},
        {"JSON locator",
         bytesValue(T_JSON_AS_LOCATOR, 4),
         none,
         true,
         {884, 885, 16776192, 0, 0, 0, 0}},
        {"deferred JSON",
         bytesValue(T_JSON_AS_DEFERRED, 4),
         none,
         true,
         {888, 889, 16776192, 0, 0, 0, 0}},
        {"XML", bytesValue(T_XML, 40), none, true, {852, 853, 40, 0, 0, 0, 0}},
        {"DECIMAL 1",
         NorvexValue(T_DECIMAL, SharedBytes(Bytes{1}), 1),
         none,
         true,
         {484, 485, 1, 2, 1, 0, 0}},
        {"DECIMAL 2",
         NorvexValue(T_DECIMAL, SharedBytes(Bytes(2)), 0),
         none,
         true,
         {484, 485, 2, 4, 0, 0, 0}},
        {"DECIMAL 4",
         NorvexValue(T_DECIMAL, SharedBytes(Bytes(4)), 3),
         none,
         true,
         {484, 485, 4, 9, 3, 0, 0}},
        {"DECIMAL 8",
         NorvexValue(T_DECIMAL, SharedBytes(Bytes(8)), 0),
         none,
         true,
         {484, 485, 8, 18, 0, 0, 0}},
        {"DECIMAL 16",
         NorvexValue(T_DECIMAL, SharedBytes(Bytes(16)), 10),
         none,
         true,
         {484, 485, 16, 38, 10, 0, 0}},
        {"DECIMAL NULL",
         newNorvexBoundNull(T_DECIMAL, 10, 0, 2, 0),
         none,
         true,
         {484, 485, 8, 18, 2, 0, 0}},
        {"NUMBER", bytesValue(T_NUMBER, 3), none, true, {604, 605, 19, 128, 128, 0, 0}},
        {"TIME 3 digits", text(T_TIME, "12:34:56.123"), none, true, {760, 761, 12, 12, 3, 0, 0}},
        {"TIME declared 6",
         text(T_TIME, "12:34:56"),
         {T_TIME, 0, 0, 0, 6},
         true,
         {760, 761, 8, 8, 6, 0, 0}},
        {"TIMESTAMP NULL of scale 3",
         newNorvexBoundNull(T_TIMESTAMP, 0, 0, 3, 0),
         {T_TIMESTAMP, 0, 0, 0, 3},
         true,
         {764, 765, 23, 23, 3, 0, 0}},
        {"TIMESTAMP WITH TIME ZONE",
         text(T_TIMESTAMP_WITH_TIME_ZONE, "2024-01-02 03:04:05+00:00"),
         none,
         true,
         {772, 773, 25, 25, 0, 0, 0}},
        {"PERIOD(DATE)", bytesValue(T_PERIOD_DATE, 8), none, true, {832, 833, 8, 8, 0, 0, 0}},
        {"PERIOD(TIME)",
         NorvexValue(T_PERIOD_TIME, SharedBytes(Bytes(12)), 2),
         none,
         true,
         {836, 837, 12, 12, 2, 0, 0}},
        {"PERIOD(TIMESTAMP)",
         NorvexValue(T_PERIOD_TIMESTAMP, SharedBytes(Bytes(14)), 4),
         none,
         true,
         {844, 845, 20, 20, 4, 0, 0}},
        {"PERIOD(TIMESTAMP WITH TIME ZONE)",
         NorvexValue(T_PERIOD_TIMESTAMP_WITH_TIME_ZONE, SharedBytes(Bytes(18)), 0),
         {T_PERIOD_TIMESTAMP_WITH_TIME_ZONE, 0, 0, 0, 5},
         true,
         {848, 849, 24, 24, 5, 0, 0}},
        {"INTERVAL DAY", text(T_INTERVAL_DAY, " 12"), none, true, {788, 789, 3, 0, 0, 2, 0}},
        {"INTERVAL DAY declared 4 digits",
         text(T_INTERVAL_DAY, " 12"),
         {T_INTERVAL_DAY, 4, 0, 0, 0},
         true,
         {788, 789, 3, 0, 0, 4, 0}},
        {"INTERVAL DAY TO SECOND",
         text(T_INTERVAL_DAY_TO_SECOND, "-1234 12:34:56.12"),
         none,
         true,
         {800, 801, 17, 0, 2, 4, 0}},
        {"INTERVAL DAY TO SECOND declared scale",
         text(T_INTERVAL_DAY_TO_SECOND, " 1 12:34:56"),
         {T_INTERVAL_DAY_TO_SECOND, 0, 0, 0, 3},
         true,
         {800, 801, 11, 0, 3, 1, 0}},
        {"INTERVAL without StatementInfo",
         text(T_INTERVAL_DAY_TO_SECOND, "-1234 12:34:56.12"),
         {T_INTERVAL_DAY_TO_SECOND, 5, 0, 0, 3},
         false,
         {800, 801, 17, 0, 0, 0, 0}},
        {"INTERVAL NULL",
         newNorvexBoundNull(T_INTERVAL_HOUR_TO_SECOND, 0, 3, 2, 0),
         none,
         true,
         {812, 813, 13, 0, 2, 3, 0}},
        {"INTEGER", bytesValue(T_INTEGER, 4), none, true, {496, 497, 4, 0, 0, 0, 0}},
        {"CHAR NULL",
         newNorvexBoundNull(T_CHAR, 0, 0, 0, 7),
         none,
         true,
         {452, 453, 7, 0, 0, 0, 0}},
    };
    for (const Case& c : aCases) {
        Fixture f(c.bSendSIP);
        bindMetadata bmd;
        setBindMetadata(f.rows, f.sip, c.v, bmd, 0, 0, c.declared);
        // Comparing the text forms puts all the fields into one expectation, and a failure prints
        // both descriptions in full.
        EXPECT_EQ(bindMetadataText(bmd), bindMetadataText(c.expected)) << c.sName;
    }
}

// One description serves the values of a parameter across several rows, so it has to be wide
// enough for the largest of them. The blocks feed successive values into the same metadata object.
TEST(BindMetadata, RowsOnlyRaiseTheWidths) {
    const escParamDataTypeMetadata none{};
    {
        Fixture f;
        bindMetadata bmd;
        // The largest length stands in the middle: a version that took the last value would give
        // 20, one that kept the first would give 5.
        for (size_t n : {5, 300, 20})
            setBindMetadata(f.rows, f.sip, bytesValue(T_VARCHAR, n), bmd, 0, 0, none);
        EXPECT_EQ(bmd.m_uByteCount, 300u);
        bindMetadata declared;
        for (size_t n : {5, 300, 20}) {
            setBindMetadata(f.rows, f.sip, bytesValue(T_VARCHAR, n), declared, 0, 0,
                            {T_VARCHAR, 0, 1000, 0, 0});
        }
        // The declared 1000 is above each of the lengths, so it stays the width after all three
        // rows.
        EXPECT_EQ(declared.m_uByteCount, 1000u);
    }
    {
        Fixture f;
        bindMetadata bmd;
        setBindMetadata(f.rows, f.sip, NorvexValue(T_DECIMAL, SharedBytes(Bytes(2)), 4), bmd, 0, 0,
                        none);
        setBindMetadata(f.rows, f.sip, NorvexValue(T_DECIMAL, SharedBytes(Bytes(8)), 1), bmd, 1, 0,
                        none);
        // Fields rise independently: 8 bytes and precision 18 come from the second value, scale 4
        // from the first. The result matches neither row alone.
        EXPECT_EQ(bindMetadataText(bmd), bindMetadataText({484, 485, 8, 18, 4, 0, 0}));
    }
    {
        // A later value of another type changes neither type nor a width downward.
        Fixture f;
        bindMetadata bmd;
        setBindMetadata(f.rows, f.sip, bytesValue(T_VARCHAR, 10), bmd, 0, 0, none);
        setBindMetadata(f.rows, f.sip, bytesValue(T_INTEGER, 4), bmd, 1, 0, none);
        // The INTEGER leaves the VARCHAR codes 448 and 449 standing, and its 4 bytes do not pull
        // the width below 10.
        EXPECT_EQ(bindMetadataText(bmd), bindMetadataText({448, 449, 10, 0, 0, 0, 0}));
    }
    {
        // The server type written by a dataset conversion stays.
        Fixture f;
        bindMetadata bmd;
        // Set before the first call, when the rest of the metadata is still empty, so filling in
        // the other fields must not reset this one.
        bmd.m_uServerDataType = 513;
        setBindMetadata(f.rows, f.sip, bytesValue(T_BLOB_AS_DEFERRED, 4), bmd, 0, 0, none);
        EXPECT_EQ(bindMetadataText(bmd), bindMetadataText({404, 405, 2097088000, 0, 0, 0, 513}));
    }
}

// Checks the log text of a full validation with one null and one int32. The trace lines of the
// inner calls show that validateNorvexValue and setBindMetadata are reached from
// validateBindValues.
TEST(BindValues, TraceAndDebugLines) {
    Fixture f;
    // The mask is a set of bits: 1 and 2 together make 3.
    f.con->m_params.M_uLog = 3;  // TRACE and DEBUG
    const std::string sLog = norvex::test::captureStdout([&] {
        Result<std::vector<bindMetadata>> r = f.validate({HostValue(), HostValue(int32_t(5))});
        EXPECT_TRUE(r.ok()) << r.error().text();
    });
    // Each line is searched for on its own, so their order and further output between them do not
    // matter. The untyped null appears as <nil>, and the int32 as INTEGER 496 with 4 bytes.
    for (const char* sLine :
         {"> enter validateBindValues ", "validateBindValues: iParam=0 TypeOf=<nil>",
          "validateBindValues: iParam=1 TypeOf=int32", "> enter validateNorvexValue ",
          "validateNorvexValue: iParam=1 uCookedDataType=496 sTypeName=INTEGER ByteCount=4",
          "> enter setBindMetadata ", "< leave setBindMetadata ", "< leave validateBindValues "}) {
        EXPECT_NE(sLog.find(sLine), std::string::npos) << sLine << "\n" << sLog;
    }
}
