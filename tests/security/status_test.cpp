// Status codes, their texts and the package's error values.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "security/SecurityTestUtil.h"
#include "security/facade/QvgssStatus.h"
#include "security/facade/QvgssStatusTables.h"

namespace norvex {
namespace {

// The code of the first entry of that name in the table of every minor code.
std::optional<uint32_t> minorCodeByName(std::string_view sName) {
    // A linear search in table order. An unknown name gives nullopt, so it cannot be mistaken for
    // a code.
    for (const MinorCodeInfo& c : allMinorCodes()) {
        if (c.sName == sName) return c.uCode;
    }
    return std::nullopt;
}

TEST(MinorCodes, FamiliesHaveTheirCountsAndRanges) {
    struct Family {
        std::string_view sName;
        size_t nCount;
        uint32_t uPrefix;
        uint32_t uFirst;
        uint32_t uLast;
    };
    // Count and range are separate checks because a family may have gaps: QVGSS has 206 codes
    // between 100 and 308, which would hold 209, while QV2 fills 400 to 438 completely with 39.
    // Six families share the prefix 0x23 and are kept apart by their number ranges.
    const Family aFamilies[] = {
        {"QVGSS", 206, 0x21, 100, 308},   {"ALG", 211, 0x24, 200, 420},
        {"QV2", 39, 0x23, 400, 438},      {"LDAPV3", 65, 0x23, 500, 564},
        {"JWT", 49, 0x23, 1100, 1149},    {"QVNEGO", 49, 0x23, 1000, 1069},
        {"GSSP2GSS", 70, 0x23, 700, 769}, {"SSPI", 57, 0x23, 600, 656},
    };
    std::map<std::string_view, std::vector<MinorCodeInfo>> byFamily;
    // Grouping keeps the order of the table, which the front, back and ascending checks below rely
    // on.
    for (const MinorCodeInfo& c : allMinorCodes()) byFamily[c.sFamily].push_back(c);
    size_t nTotal = 0;
    for (const Family& f : aFamilies) {
        const std::vector<MinorCodeInfo>& a = byFamily[f.sName];
        // Has to be an ASSERT: front() and back() on an empty family would be undefined.
        ASSERT_EQ(a.size(), f.nCount) << f.sName;
        EXPECT_EQ(a.front().uCode & 0xFFFFFF, f.uFirst) << f.sName;
        EXPECT_EQ(a.back().uCode & 0xFFFFFF, f.uLast) << f.sName;
        uint32_t uPrev = 0;
        size_t nOtherPrefix = 0;
        for (const MinorCodeInfo& c : a) {
            // The low 24 bits are the number within the code. Being strictly ascending also rules
            // out a repeated number in a family. Starting from 0 works because the lowest number
            // is 100.
            EXPECT_GT(c.uCode & 0xFFFFFF, uPrev) << c.sName;  // ascending numbers
            uPrev = c.uCode & 0xFFFFFF;
            // The top byte holds two bits of severity and six of prefix. For 0xE100010B it is E1:
            // the upper bits 11 mean ERROR, and masking with 3F leaves 21, the QVGSS prefix.
            if (((c.uCode >> 24) & 0x3F) != f.uPrefix) ++nOtherPrefix;
        }
        // Seven QVGSS codes carry another prefix. A family must therefore be taken from the table
        // entry and not worked out from the code.
        EXPECT_EQ(nOtherPrefix, f.sName == "QVGSS" ? 7u : 0u) << f.sName;
        nTotal += a.size();
    }
    EXPECT_EQ(nTotal, 746u);
    // The map of texts has as many entries as the table has codes, so adding a code without its
    // text fails here.
    EXPECT_EQ(gMinorStatusCodes().size(), 746u);
    std::set<uint32_t> codes;
    for (const MinorCodeInfo& c : allMinorCodes()) codes.insert(c.uCode);
    // A set drops repeats, so keeping the full size proves that no code is shared between
    // families.
    EXPECT_EQ(codes.size(), 746u);
}

// These values are written out independently of the constants. Names are compared letter for
// letter, so correcting a spelling in the table fails this test.
TEST(MinorCodes, SampleValuesMatchTheirConstantsAndTable) {
    // Values as the code families list them.
    const std::map<std::string, uint32_t> aSamples = {
        {"QVGSS_S_COMPLETE", 0x21000064},
        {"QVGSS_ERR_FTN_NOT_AVAIL_FOR_MECH", 0xE1000067},
        {"QVGSS_ERR_CANT_INIT_SEC_CONTEXT", 0xE1000089},
        {"QVGSS_ERR_INVALID_ARGUMENT", 0xE10000CD},
        {"QVGSS_ERR_ERROR_DECODING_QOP_PARCEL", 0xE10000E1},
        {"QVGSS_ERR_ASN_TAG_INVALID", 0xE10000F4},
        {"QVGSS_ERR_ASN_INVALID_CLASS_TAG", 0xE10000F8},
        {"QVGSS_ERR_ASN_TAG_NOT_FOUND", 0xE10000FB},
        {"QVGSS_ERR_ASN_INVALID_DECODE_TYPE", 0xE10000FC},
        {"QVGSS_ERR_BAD_MECH", 0xE10000FE},
        {"QVGSS_WARN_RUN_QVGSSCONFIG", 0xA1000101},
        {"QVGSS_ERR_INVALID_CONTEXT", 0xE100010B},
        {"QVGSS_ERR_LOCK_INIT_FAILURE", 0x21000118},
        {"QVGSS_ERR_FEDERATION_NOT_CONFIGURED", 0x6100012C},
        {"ALG_S_SUCCESS", 0x240000C8},
        {"ALG_ERR_FUNC_NOT_INTITALIZED", 0xE40000CB},
        {"ALG_ERR_DH_P_KEY_NOT_SET", 0xE40000DD},
        {"ALG_ERR_DH_CANNOT_GET_MP_SEC", 0xE40000ED},
        {"ALG_ERR_DH_ERROR_INVALID_PARAMETER", 0xE40000EE},
        {"ALG_ERR_AES_CTX_NOT_VALID", 0xE4000106},
        {"ALG_ERR_AES_ERROR_INVALID_MODE", 0xE4000111},
        {"ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE", 0xE4000116},
        {"ALG_ERR_SHA_CTX_NOT_VALID", 0xE4000124},
        {"ALG_ERR_SHA_INVALID_DIGEST", 0xE400012B},
        {"ALG_ERR_DIGEST_KEY_NOT_INTIALIZED", 0xE4000148},
        {"ALG_ERR_DIGEST_INSUFFCIENT_KEY", 0xE400014D},
        {"QV2_S_COMPLETE", 0x23000190},
        {"QV2_ERR_INVALID_TOKEN", 0xE300019D},
        {"QV2_S_CONTINUE_NEEDED", 0x230001A4},
        {"QV2_ERR_TRAILERERROR", 0xE30001A7},
        {"QV2_ERR_INVALID_ARGUMENT", 0xE30001B2},
        {"LDAPV3_S_COMPLETE", 0x230001F4},
        {"LDAPV3_ERR_LDAP", 0xE3000215},
        {"LDAPV3_ERR_LEGACY_QOP_DISABLED", 0xE300022C},
        {"GSSP2GSS_S_COMPLETE", 0x230002BC},
        {"GSSP2GSS_ERR_INVALID_INPUT", 0xE30002C2},
        {"GSSP2GSS_ERR_NOT_SUPPORTED_VERSION", 0xE30002DC},
        {"QVNEGO_S_COMPLETE", 0x230003E8},
        {"QVNEGO_S_CONTINUE_NEEDED", 0x230003E9},
        {"QVNEGO_ERR_NO_CONTEXT", 0xE30003FF},
        {"QVNEGO_ERR_INVALID_STATE", 0xE300040D},
        {"QVNEGO_ERR_SELECTED_MECH_OID_NOT_FOUND", 0xE3000413},
        {"JWT_S_COMPLETE", 0x2300044C},
        {"JWT_ERR_INVALID_ARGUMENT", 0xE300044E},
        {"JWT_ERR_SERVERINFOTOKEN_EMPTY", 0xE3000454},
        {"JWT_ERR_DHPARAMS_EMPTY", 0xE3000456},
        {"JWT_ERR_NO_CONTEXT", 0xE3000459},
        {"JWT_S_CONTINUE_NEEDED", 0x23000463},
        {"JWT_ERR_INT_FAILURE", 0xE3000465},
        {"JWT_ERR_INVALID_KEY_EXCHANGE", 0xE3000467},
    };
    // Looks up both ways, from name to code and from code to name.
    for (const auto& [sName, uValue] : aSamples) {
        EXPECT_EQ(minorCodeByName(sName), std::optional<uint32_t>(uValue)) << sName;
        EXPECT_EQ(minorCodeName(uValue), sName);
    }
    // Checked when compiling, so a constant that drifts from the table's value stops the build.
    static_assert(QVGSS_ERR_INVALID_CONTEXT == 0xE100010B);
    static_assert(QVNEGO_ERR_SELECTED_MECH_OID_NOT_FOUND == 0xE3000413);
    // Number 0x234 is 564, the end of the LDAPV3 range, though the name lacks the V3. The name's
    // beginning is thus no guide to the family either.
    static_assert(LDAP_ERR_INCOMPATIBLE_QOP_IV == 0xE3000234);
    EXPECT_EQ(minorCodeName(LDAP_ERR_INCOMPATIBLE_QOP_IV), "LDAP_ERR_INCOMPATIBLE_QOP_IV");
}

TEST(MinorCodes, EveryCodeHasASentence) {
    for (const MinorCodeInfo& c : allMinorCodes()) {
        // at() throws for a code without a text, which fails the test as well.
        const std::string& s = gMinorStatusCodes().at(c.uCode);
        EXPECT_FALSE(s.empty()) << c.sName;
        // A percent sign would be read as a directive if the text were ever used as a format
        // string.
        EXPECT_EQ(s.find('%'), std::string::npos) << c.sName;
    }
}

// One code of every family, with the text the status shows.
TEST(StatusTexts, TableOfCodesFromEveryFamily) {
    struct Case {
        QvgssStatus st;
        std::string sText;
    };
    // The word before the text comes from the code's severity bits, not from its name:
    // QVGSS_ERR_LOCK_INIT_FAILURE has 00 there and prints as SUCCESS. A code that is not in the
    // table prints as ERROR whatever its bits say, as 1201 does. ALG_SUCCESS is 1 and ALG_FAILURE
    // is 0, so used as major statuses they read as "Continue needed" and "Successful".
    const Case aCases[] = {
        {{GSS_S_FAILURE, QVGSS_ERR_INVALID_CONTEXT, {}},
         "majorStatus=851968 (0xD0000) [Failure]minorStatus=3774873867 (0xE100010B) ERROR: Invalid "
         "or null security "
         "context."},
        {{GSS_S_FAILURE, 1201, {}},
         "majorStatus=851968 (0xD0000) [Failure]minorStatus=1201 (0x4B1) ERROR: UNKNOWN "
         "MINORSTATUS CODE"},
        {{1201, 0, {}},
         "majorStatus=1201 (0x4B1) [Successful][Continue needed][Gap token][UNUSED SUPPLEMENTAL "
         "BIT 5][UNUSED "
         "SUPPLEMENTAL BIT 7][UNUSED SUPPLEMENTAL BIT 10]minorStatus=0 (0x0) ERROR: UNKNOWN "
         "MINORSTATUS CODE"},
        {{0x01000000 + GSS_S_FAILURE, 0, {}},
         "majorStatus=17629184 (0x10D0000) [Inaccessible read][Failure]minorStatus=0 (0x0) ERROR: "
         "UNKNOWN MINORSTATUS "
         "CODE"},
        {{GSS_S_CONTINUE_NEEDED, QV2_S_CONTINUE_NEEDED, {}},
         "majorStatus=1 (0x1) [Successful][Continue needed]minorStatus=587202980 (0x230001A4) "
         "SUCCESS: Continue "
         "needed. Application needs to call this API again with a new input token."},
        {{0, QVGSS_ERR_LOCK_INIT_FAILURE, {}},
         "majorStatus=0 (0x0) [Successful]minorStatus=553648408 (0x21000118) SUCCESS: Security "
         "framework: lock init "
         "failure."},
        {{GSS_S_BAD_MECH, QVGSS_ERR_BAD_MECH, {}},
         "majorStatus=65536 (0x10000) [Bad mechanism]minorStatus=3774873854 (0xE10000FE) ERROR: "
         "The mech index was "
         "invalid or out of range."},
        {{0, QVGSS_WARN_RUN_QVGSSCONFIG, {}},
         "majorStatus=0 (0x0) [Successful]minorStatus=2701132033 (0xA1000101) WARNING: execute "
         "run_qvgssconfig; "
         "customer-modified security settings are detected"},
        {{0, QVGSS_ERR_FEDERATION_NOT_CONFIGURED, {}},
         "majorStatus=0 (0x0) [Successful]minorStatus=1627390252 (0x6100012C) INFO: Federated "
         "authentication is not "
         "configured/enabled."},
        {{ALG_SUCCESS, ALG_S_SUCCESS, {}},
         "majorStatus=1 (0x1) [Successful][Continue needed]minorStatus=603979976 (0x240000C8) "
         "SUCCESS: This algorithm "
         "function call was successful."},
        {{ALG_FAILURE, ALG_ERR_AES_INVALID_KEY_LENGTH, {}},
         "majorStatus=0 (0x0) [Successful]minorStatus=3825205515 (0xE400010B) ERROR: The AES key "
         "length specified is "
         "not valid."},
        {{GSS_S_FAILURE, QV2_ERR_TRAILERERROR, {}},
         "majorStatus=851968 (0xD0000) [Failure]minorStatus=3808428455 (0xE30001A7) ERROR: QV2 "
         "Trailer Generation "
         "Failed."},
        {{GSS_S_FAILURE, LDAPV3_ERR_LDAP, {}},
         "majorStatus=851968 (0xD0000) [Failure]minorStatus=3808428565 (0xE3000215) ERROR: An LDAP "
         "failure has "
         "occurred."},
        {{GSS_S_FAILURE, JWT_ERR_NO_CONTEXT, {}},
         "majorStatus=851968 (0xD0000) [Failure]minorStatus=3808429145 (0xE3000459) ERROR: Invalid "
         "JWT context "
         "passed."},
        {{0, QVNEGO_S_COMPLETE, {}},
         "majorStatus=0 (0x0) [Successful]minorStatus=587203560 (0x230003E8) SUCCESS: Successful"},
        {{0, GSSP2GSS_S_COMPLETE, {}},
         "majorStatus=0 (0x0) [Successful]minorStatus=587203260 (0x230002BC) SUCCESS: Successful."},
        {{GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT, {}},
         "majorStatus=851968 (0xD0000) [Failure]minorStatus=3808428738 (0xE30002C2) ERROR: "
         "Kerberos: invalid input."},
        {{GSS_S_FAILURE, SSPI_ERR_INVALID_TOKEN, {}},
         "majorStatus=851968 (0xD0000) [Failure]minorStatus=3808428634 (0xE300025A) ERROR: SSPI: "
         "invalid token."},
        {{0, SSPI_ERR_NOT_SSPI_CODE, {}},
         "majorStatus=0 (0x0) [Successful]minorStatus=2734686863 (0xA300028F) WARNING: SSPI: not "
         "SSPI code."},
    };
    for (const Case& c : aCases) EXPECT_EQ(formatQvgssStatusErrOnly(c.st), c.sText);
}

TEST(StatusTexts, MajorStatusParts) {
    // A major status has three parts: the top byte is the calling error, the next byte the routine
    // error and the low 16 bits are flags. 0x30E8000 splits into 03 (Bad structure), 0E (Bad QoP)
    // and bit 15. "Successful" is printed when the routine part is 0, even beside a calling error,
    // as for 0x04000000.
    const std::pair<uint32_t, std::string> aCases[] = {
        {0, "majorStatus=0 (0x0) [Successful]"},
        {1, "majorStatus=1 (0x1) [Successful][Continue needed]"},
        {0x01090000, "majorStatus=17367040 (0x1090000) [Inaccessible read][Defective token]"},
        {0x04000000, "majorStatus=67108864 (0x4000000) [UNKNOWN CALLING ERROR][Successful]"},
        {0x00140000, "majorStatus=1310720 (0x140000) [UNKNOWN MAJORSTATUS ERROR]"},
        {GSS_S_CONTINUE, "majorStatus=1245184 (0x130000) [Continue]"},
        {GSS_S_CALL_BAD_STRUCTURE | GSS_S_BAD_QOP | 0x8000,
         "majorStatus=51281920 (0x30E8000) [Bad structure][Bad QoP][UNUSED SUPPLEMENTAL BIT 15]"},
    };
    for (const auto& [uMajor, s] : aCases) EXPECT_EQ(formatMajorStatusErrOnly({uMajor, 0, {}}), s);
    EXPECT_EQ(gMajorStatusCodes().size(), 39u);
    // Four severities, as many as two bits can tell apart.
    EXPECT_EQ(gSeverityCodes().size(), 4u);
}

TEST(StatusTexts, FormatQvgssStatusNamesTheCaller) {
    // The next line works out this call's line number as its own minus one. Nothing may be put
    // between the two, not even a comment, or the test looks for the wrong line.
    const std::string s = formatQvgssStatus({GSS_S_FAILURE, 0, {}});
    const int nLine = __LINE__ - 1;
    EXPECT_NE(s.find(Sprintf("status_test.cpp:%d majorStatus=851968", nLine)), std::string::npos)
        << s;
}

TEST(MinorCodes, EveryCodeWithItsSeverityAndPrefix) {
    // Generated from the family lists: name, number, prefix and severity of
    // all 746 codes, compared whole in both directions.
    std::map<std::string, std::pair<std::string, uint32_t>> expected, actual;
    for (const auto& r : testing::readFixture("minor_codes.txt")) {
        ASSERT_EQ(r.size(), 3u);
        // A fixture row is family, name and code in hex. The name is the key, so a name listed
        // twice would leave fewer than 746 entries and stop at the check below.
        expected[r[1]] = {r[0], static_cast<uint32_t>(std::stoul(r[2], nullptr, 16))};
    }
    ASSERT_EQ(expected.size(), 746u);
    for (const MinorCodeInfo& c : allMinorCodes()) {
        actual[c.sName] = {std::string(c.sFamily), c.uCode};
        // The search returns the first entry of a name, so two entries sharing a name with
        // different codes would fail here.
        EXPECT_EQ(minorCodeByName(c.sName), c.uCode) << c.sName;
        EXPECT_EQ(minorCodeName(c.uCode), c.sName);
        EXPECT_TRUE(gMinorStatusCodes().contains(c.uCode)) << c.sName;
    }
    // Comparing the whole maps catches a code that is in the table but not in the fixture, and the
    // reverse.
    EXPECT_EQ(actual, expected);
}

TEST(MechanismMaps, WholeMaps) {
    using Map = std::map<uint32_t, uint32_t>;
    const Map qv2 = {{0, 0x23000190}, {1, 0x230001A4}, {2, 0xE30001A0},
                     {3, 0xE30001A3}, {4, 0xE30001AF}, {5, 0xE30001B0},
                     {6, 0xE300019D}, {7, 0xE30001AD}, {8, 0xE30001AE}};
    // LDAP folds results together: 0 and 1 both give the completion code, and 2 and 3 the same
    // LDAP failure. The minor code alone does not show which of the two it was.
    const Map ldap = {{0, 0x230001F4}, {1, 0x230001F4}, {2, 0xE3000215},
                      {3, 0xE3000215}, {4, 0xE300022B}, {5, 0xE300022C},
                      {6, 0xE3000226}, {7, 0xE3000225}, {8, 0xE3000227}};
    // Key 5 is left out on purpose of the comparison: the JWT map has no entry for it, and a
    // lookup must show that.
    const Map jwt = {{0, 0x2300044C}, {1, 0x23000463}, {2, 0xE3000465}, {3, 0xE3000459},
                     {4, 0xE3000464}, {6, 0xE300045C}, {7, 0xE300045A}, {8, 0xE300045B}};
    const std::pair<const MinorStatusMap*, const Map*> aMaps[] = {
        {&qv2MinorStatusMap(), &qv2}, {&ldapMinorStatusMap(), &ldap}, {&jwtMinorStatusMap(), &jwt}};
    for (const auto& [pActual, pExpected] : aMaps) {
        // Copied into an ordered map first, so the comparison does not depend on the type or order
        // of the container.
        EXPECT_EQ(Map(pActual->begin(), pActual->end()), *pExpected);
        for (const auto& [uKey, uCode] : *pExpected) {
            EXPECT_EQ(lookupMinorStatusMap(*pActual, uKey), uCode);
            EXPECT_TRUE(gMinorStatusCodes().contains(uCode)) << uKey;
        }
    }
}

TEST(MechanismMaps, EntriesAndTheMissingKey) {
    EXPECT_EQ(lookupMinorStatusMap(qv2MinorStatusMap(), QVAT_ERR_CONTEXT_NOT_READY), 0xE30001ADu);
    EXPECT_EQ(lookupMinorStatusMap(qv2MinorStatusMap(), QVAT_ERR_LEGACY_QOP_DISABLED), 0xE30001B0u);
    // A step that needs to continue has the same minor code as a finished one in this map, so
    // callers have to tell them apart by the major status.
    EXPECT_EQ(lookupMinorStatusMap(ldapMinorStatusMap(), QVAT_S_CONTINUE_NEEDED), 0x230001F4u);
    EXPECT_EQ(lookupMinorStatusMap(ldapMinorStatusMap(), QVAT_ERR_ALG_NO_CONTEXT), 0xE3000215u);
    EXPECT_EQ(lookupMinorStatusMap(jwtMinorStatusMap(), QVAT_ERR_ALG_NO_CONTEXT), 0xE3000459u);
    // A missing key gives 0 and not a failure code. As 0 is not in the table of minor codes, its
    // text would be the one for unknown codes.
    EXPECT_EQ(lookupMinorStatusMap(jwtMinorStatusMap(), QVAT_ERR_LEGACY_QOP_DISABLED), 0u);
    EXPECT_EQ(lookupMinorStatusMap(qv2MinorStatusMap(), 9), 0u);
    EXPECT_EQ(qv2MinorStatusMap().size(), 9u);
    EXPECT_EQ(ldapMinorStatusMap().size(), 9u);
    EXPECT_EQ(jwtMinorStatusMap().size(), 8u);
    EXPECT_EQ(gMinorStatusCodes().at(QV2_ERR_ALG_NO_CONTEXT),
              "This error is returned if the algorithm context might have been corrupted or "
              "algorithm context could "
              "not be allocated.");
    EXPECT_EQ(gMinorStatusCodes().at(LDAPV3_ERR_INVALID_INPUT), "The input is NULL or invalid");
}

// Kept out of line so that it has a stack frame of its own; the test below looks for its name in
// the trace.
[[gnu::noinline]] Error makeInner() { return qvgssError(Error(), "inner text"); }

TEST(QvgssError, MessageFramesAndCause) {
    const Error errInner = makeInner();
    EXPECT_TRUE(errInner.text().starts_with("inner text\n at "));
    EXPECT_NE(errInner.text().find("makeInner status_test.cpp:"), std::string::npos)
        << errInner.text();
    // The cause passed in was an empty Error, and that must not add a cause section.
    EXPECT_EQ(errInner.text().find("Caused by"), std::string::npos);

    const Error errOuter = qvgssError(errInner, "outer 100%");
    const std::string& s = errOuter.text();
    EXPECT_TRUE(s.starts_with("outer 100%\n at ")) << s;  // no values: the text itself
    EXPECT_NE(s.find("\nCaused by inner text\n at "), std::string::npos);
    // The first and last match being the same means that there is exactly one cause so far.
    EXPECT_EQ(s.find("Caused by"), s.rfind("Caused by"));

    const Error errThird = qvgssError(errOuter, "third");
    const std::string& t = errThird.text();
    const size_t p1 = t.find("\nCaused by outer 100%");
    // Must stop the test here: npos + 1 is 0, so the next search would start from the beginning
    // and could pass without proving the order.
    ASSERT_NE(p1, std::string::npos);
    // Searching from behind the first cause shows that the chain runs from the newest error to the
    // oldest.
    EXPECT_NE(t.find("\nCaused by inner text", p1 + 1), std::string::npos);
}

TEST(QvgssError, FailureStatusCarriesTheStatusText) {
    const QvgssStatus st = qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_INVALID_CONTEXT);
    // The formatter leaves out the status's own error, so formatting st now gives the same text as
    // when the error was built from it.
    EXPECT_TRUE(st.Err.text().starts_with(formatQvgssStatusErrOnly(st) + "\n at "))
        << st.Err.text();
}

}  // namespace
}  // namespace norvex
