// The offered cipher-suite list and the server's selected QOPs.
#include "security/qvat/CipherSuites.h"

#include <gtest/gtest.h>

#include "security/SecurityTestUtil.h"

namespace norvex {
namespace {

using testing::fromHex;
using testing::toHex;

// Checks the fixed list of cipher suites offered to the server, and the decoding of the server's
// answer into algQOPEx records. composeCipherSuites must give the same 70 bytes when called again;
// gsspGetSelectedQops takes a block tagged E3 and gives one record per definition inside, in the
// order sent. A definition's own tag sets mechQOP, and its children fill fields such as cipher,
// digest and keySize. Failures are reported through Major, Minor and Err together.
TEST(ComposeCipherSuites, TheFixedSeventyBytes) {
    // The lengths must add up: E1 holds 0x44 = 68 bytes, made of one E2 group of 42 + 2, three of
    // 5 and one of 9.
    const std::vector<uint8_t> expected = fromHex(
        "E1 44 E2 2A D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 07 D3 01 08 D3 01 "
        "09 D4 01 04 D5 02 "
        "00 80 D5 02 00 C0 D5 02 01 00 E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07 E2 07 D2 01 05 "
        "D6 02 08 00");
    ASSERT_EQ(expected.size(), 70u);
    EXPECT_EQ(toHex(composeCipherSuites()), toHex(expected));
    EXPECT_EQ(composeCipherSuites(), composeCipherSuites());
}

TEST(SelectedQops, OneDefinition) {
    std::vector<algQOPEx> a;
    const QvgssStatus st =
        gsspGetSelectedQops(fromHex("E3 0C E4 0A D0 01 02 D1 01 06 D5 02 01 00"), a);
    ASSERT_EQ(st.Major, 0u) << st.Err.text();
    EXPECT_EQ(st.Minor, QVGSS_S_COMPLETE);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].mechQOP, 0u);
    EXPECT_EQ(a[0].legacyQOP.cipher, QVGSS_ALG_NAME_AES);
    EXPECT_EQ(a[0].legacyQOP.digest, QVGSS_ALG_NAME_SHA256);
    EXPECT_EQ(a[0].legacyQOP.keySize, 256u);
    // The definition has no mode or padding element, so those stay 0.
    EXPECT_EQ(a[0].legacyQOP.mode, 0u);
    EXPECT_EQ(a[0].legacyQOP.padding, 0u);
    EXPECT_EQ(a[0].legacyQOP.version, 1u);
    EXPECT_EQ(a[0].keyExchAlg, 0u);
    EXPECT_EQ(a[0].pKeySize, 0u);
    EXPECT_TRUE(a[0].hashKey.empty());
    EXPECT_FALSE(a[0].legacyQOP.cipherCtx);
}

TEST(SelectedQops, FullDefinitionsInOrder) {
    std::vector<algQOPEx> a;
    const std::vector<uint8_t> aby = fromHex(
        "E3 2B"
        " E5 13 D0 01 02 D1 01 04 D2 01 05 D3 01 01 D4 01 04 D5 02 00 80"     // low, then:
        " E7 14 D0 01 02 D1 01 07 D3 01 05 D3 01 09 D5 02 00 C0 D6 02 08 00"  // high, two modes
        " C0 01 00");  // after the block: ignored
    // Checks the test's own input: the outer length leaves out its two head bytes and the three
    // trailing ones, 48 - 5 = 43 = 0x2B.
    ASSERT_EQ(aby[1], aby.size() - 5);
    const QvgssStatus st = gsspGetSelectedQops(aby, a);
    ASSERT_EQ(st.Major, 0u) << st.Err.text();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].mechQOP, 1u);
    EXPECT_EQ(a[0].keyExchAlg, QVGSS_ALG_NAME_DH);
    EXPECT_EQ(a[0].legacyQOP.mode, QVGSS_MODE_CBC);
    EXPECT_EQ(a[0].legacyQOP.padding, QVGSS_PADDING_PKCS5Padding);
    EXPECT_EQ(a[0].legacyQOP.keySize, 128u);
    // The tag number less 4 is the level: E5 gives 1 and E7 gives 3, as E4 gave 0 above.
    EXPECT_EQ(a[1].mechQOP, 3u);
    EXPECT_EQ(a[1].legacyQOP.digest, QVGSS_ALG_NAME_SHA512);
    EXPECT_EQ(a[1].legacyQOP.mode, QVGSS_MODE_GCM96);  // the second mode wins
    EXPECT_EQ(a[1].legacyQOP.keySize, 192u);
    EXPECT_EQ(a[1].pKeySize, 2048u);
}

TEST(SelectedQops, EmptyBlockGivesEmptyList) {
    // Starts with three records, so an empty result proves that the old contents are dropped.
    std::vector<algQOPEx> a(3);
    const QvgssStatus st = gsspGetSelectedQops(fromHex("E3 00 C0 00"), a);
    EXPECT_EQ(st.Major, 0u);
    EXPECT_TRUE(a.empty());
}

TEST(SelectedQops, Failures) {
    struct Case {
        const char* pszHex;
        uint32_t uMajor;
        uint32_t uMinor;
    };
    // Empty input has its own pair of codes; the other rows share one. In the row with D5 01 01
    // the lengths agree, and what fails is a key size of one byte instead of two; D0 00 is a value
    // with no bytes.
    const Case aCases[] = {
        {"", GSS_S_CALL_INACCESSIBLE_READ, QVGSS_ERR_INVALID_ARGUMENT},
        {"E1 0C E4 0A D0 01 02 D1 01 06 D5 02 01 00", GSS_S_FAILURE,
         QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},
        {"E3 0C E8 0A D0 01 02 D1 01 06 D5 02 01 00", GSS_S_FAILURE,
         QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},
        {"E3 0C E4 0A D7 01 00 D1 01 06 D5 02 01 00", GSS_S_FAILURE,
         QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},
        {"E3 0B E4 09 D0 01 02 D1 01 06 D5 01 01", GSS_S_FAILURE,
         QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},
        {"E3 04 E4 02 D0 00", GSS_S_FAILURE, QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},
        {"E3 05 E4 03 F0 01 00", GSS_S_FAILURE,
         QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // constructed child
        {"E3 05 E4 03 90 01 00", GSS_S_FAILURE,
         QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},                                // context class
        {"C3 00", GSS_S_FAILURE, QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},        // primitive E3
        {"E3 80 00 00", GSS_S_FAILURE, QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // indefinite length
        {"E3 0D E4 0A D0 01 02", GSS_S_FAILURE, QVGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // truncated
    };
    for (const Case& c : aCases) {
        std::vector<algQOPEx> a;
        const QvgssStatus st = gsspGetSelectedQops(fromHex(c.pszHex), a);
        EXPECT_EQ(st.Major, c.uMajor) << c.pszHex;
        EXPECT_EQ(st.Minor, c.uMinor) << c.pszHex;
        EXPECT_TRUE(st.Err.isError()) << c.pszHex;
        EXPECT_TRUE(a.empty());
    }
}

TEST(SelectedQops, TagSevenGivesLevelThree) {
    std::vector<algQOPEx> a;
    // The children are those of the E4 block in OneDefinition, so the level can come from the
    // definition's tag alone.
    ASSERT_EQ(gsspGetSelectedQops(fromHex("E3 0C E7 0A D0 01 02 D1 01 06 D5 02 01 00"), a).Major,
              0u);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].mechQOP, 3u);
}

}  // namespace
}  // namespace norvex
