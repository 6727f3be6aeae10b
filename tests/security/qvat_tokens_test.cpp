// The qvat layer's fixed layouts, pinned with the protocol's own examples:
// token headers, the init message, the server token reader, the header
// accessors, the wrapped-message container and the mechanism trailer.
#include <gtest/gtest.h>

#include "security/SecurityTestUtil.h"
#include "security/facade/QvgssMechTables.h"
#include "security/mech/GsspTrailer.h"
#include "security/qvat/QvatAsn1Wrap.h"
#include "security/qvat/QvatTokenHeader.h"
#include "security/qvat/QvatWrap.h"

namespace norvex {
namespace {

using testing::CapturingLogger;
using testing::fromHex;
using testing::toHex;
using Bytes = std::vector<uint8_t>;

// Pins the byte layouts of the qvat layer by comparing built output with fixed hex and by reading
// fixed tokens back. The 16-byte header has two layouts, and the builder, the server token reader
// and the accessors must agree on where the fields sit. The key and QOP readers depend on lengths
// that the header reader has filled in first. The container tests carry the same header as six
// tagged integers inside a DER wrapper. Sequence grading and the mechanism trailer are checked on
// their own.
TEST(QvatTokenHeader, BuildsBothLayouts) {
    struct Case {
        uint8_t uVersion, uType, uVar;
        uint32_t uCaps;
        uint8_t uFlags;
        uint32_t uQop, uLength;
        uint64_t uSeq;
        const char* pszWant;  // "" when the build fails
    };
    // Types 7 and 8 use the version-3 layout: flags in byte 2, the low byte of the QOP in byte 3
    // (0x1FF becomes FF) and a 64-bit sequence number in bytes 8-15. The other types here keep the
    // sub-type in byte 2 and the flags in byte 12, even when the version byte is 3.
    const Case cases[] = {
        // First token: FQop carries the capabilities.
        {1, 1, 1, 0x15, 0, 0, 0x76, 0, "01010100 00000076 00000015 00000000"},
        {1, 1, 1, 0x15, 4, 0, 0x76, 0, "01010100 00000076 00000015 04000000"},
        // Version-3 layout with sequence number.
        {3, 7, 2, 1, 4, 2, 0, 1, "03070402 00000000 00000000 00000001"},
        {3, 8, 2, 0x15, 0, 0x1FF, 9, 0x0102030405060708, "030800FF 00000009 01020304 05060708"},
        // The same call with version 1 fails; with type 3 it is a version-1 header.
        {1, 7, 2, 1, 4, 2, 0, 1, ""},
        {3, 3, 2, 1, 4, 2, 0, 1, "03030200 00000000 00000000 04000000"},
        // Server reply type with sub-type 1 carries the capabilities too; sub-type 2 does not.
        {1, 2, 1, 0x14, 0, 0, 64, 0, "01020100 00000040 00000014 00000000"},
        {3, 1, 2, 0x15, 0, 0, 256, 0, "03010200 00000100 00000000 00000000"},
    };
    for (const Case& c : cases) {
        CapturingLogger log;
        Bytes hdr;
        QvgssStatus st = qvatIntBuildTokenHdr(log, c.uVersion, c.uType, c.uVar, c.uCaps, c.uFlags,
                                              c.uQop, c.uLength, c.uSeq, hdr);
        // A refused build leaves the minor code at 0 and no partial header, so the reason is found
        // only in the log.
        if (*c.pszWant == 0) {
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
            EXPECT_EQ(st.Minor, 0u);
            EXPECT_TRUE(hdr.empty());
            EXPECT_NE(log.all().find("wrong version for version 3 header 1"), std::string::npos);
            continue;
        }
        ASSERT_EQ(st.Major, 0u) << c.pszWant;
        EXPECT_EQ(toHex(hdr), toHex(fromHex(c.pszWant)));
        EXPECT_NE(log.all().find("> enter qvatIntBuildTokenHdr"), std::string::npos);
    }
}

TEST(QvatTokenHeader, InitMessageCarriesThePackageVersion) {
    CapturingLogger log;
    qvatInitMessage m;
    // The 9 must not survive: the builder overwrites MajorVersion in the caller's struct with 20,
    // the 0x14 that opens the output. PublicKeyLength lands in bytes 12-15 and CipherSuitesLength,
    // 70 or 0x46, in bytes 20-23.
    m.MajorVersion = 9;
    m.CipherSuitesLength = 70;
    m.PublicKeyLength = 0x100;
    Bytes out;
    ASSERT_EQ(qvatIntBuildInitMsg(log, m, out).Major, 0u);
    EXPECT_EQ(m.MajorVersion, 20);
    EXPECT_EQ(toHex(out),
              "14000000000000000000000000000100"
              "0000000000000046" +
                  std::string(80, '0'));
}

// Builds a 16-byte header and a 64-byte init message, then nBody payload bytes that count up from
// 0xA0, so a slice reveals its offset. p, g, k and s are the announced lengths of the payload's
// parts, in that order. They need not match nBody, which is how a test makes a token that is too
// short.
Bytes serverToken(uint8_t uVersion, uint8_t uType, uint32_t uLength, uint32_t p, uint32_t g,
                  uint32_t k, uint32_t s, size_t nBody) {
    Bytes t = {uVersion, uType, 1, 1};
    auto put32 = [&](uint32_t u) {
        for (int i = 3; i >= 0; --i) t.push_back(uint8_t(u >> (8 * i)));
    };
    put32(uLength);
    put32(0x15);
    t.insert(t.end(), 4, 0);
    t.insert(t.end(), {20, 0, 0, 0});
    put32(p);
    put32(g);
    put32(k);
    put32(0);
    put32(s);
    t.insert(t.end(), 40, 0);
    for (size_t i = 0; i < nBody; ++i) t.push_back(uint8_t(0xA0 + i));
    return t;
}

TEST(QvatTokenHeader, ReadsTheServerToken) {
    struct Case {
        uint8_t uVersion, uType;
        uint32_t uLength;
        size_t nTrim;  // bytes cut off an 80-byte token
        bool bOk;
    };
    // Versions 1 and 3 pass, the type must be 2, and the length must be at least 64, the size of
    // the init message. Cutting one byte leaves 79, too few for header and message whatever the
    // length field says.
    const Case cases[] = {
        {3, 2, 64, 0, true},  {1, 2, 200, 0, true}, {2, 2, 64, 0, false},
        {1, 1, 64, 0, false}, {1, 2, 63, 0, false}, {1, 2, 64, 1, false},
    };
    for (const Case& c : cases) {
        Bytes t = serverToken(c.uVersion, c.uType, c.uLength, 0, 0, 0, 0, 0);
        t.resize(t.size() - c.nTrim);
        qvatV1TokenHeader h;
        qvatInitMessage m;
        QvgssStatus st = qvatIntRetrieveHeadersV1(t, h, m);
        EXPECT_EQ(st.Major, c.bOk ? 0u : GSS_S_FAILURE);
        EXPECT_EQ(st.Err.isError(), !c.bOk);
        if (c.bOk) {
            EXPECT_EQ(h.FQop, 0x15u);
            EXPECT_EQ(m.MajorVersion, 20);
        }
    }
    qvatV1TokenHeader h;
    qvatInitMessage m;
    EXPECT_EQ(qvatIntRetrieveHeadersV1({}, h, m).Major, GSS_S_FAILURE);

    // Keys that reach one byte past the end fail the key reader; a token
    // that holds the keys but not the whole QOP list fails the QOP reader.
    Bytes t = serverToken(1, 2, 64, 3, 1, 4, 5, 7);
    ASSERT_EQ(qvatIntRetrieveHeadersV1(t, h, m).Major, 0u);
    std::span<const uint8_t> p, g, k, q;
    EXPECT_EQ(qvatIntRetrievePGAndPublicKeys(m, t, p, g, k).Major, GSS_S_FAILURE);
    t.push_back(0xA7);
    ASSERT_EQ(qvatIntRetrievePGAndPublicKeys(m, t, p, g, k).Major, 0u);
    // Spans own nothing and push_back may move the vector's bytes, so compare these before t grows
    // again.
    EXPECT_EQ(toHex(p), "a0a1a2");
    EXPECT_EQ(toHex(g), "a3");
    EXPECT_EQ(toHex(k), "a4a5a6a7");
    // The QOP list starts at offset 80 + 8 = 88, exactly where the token ends, so its 5 bytes are
    // still absent.
    EXPECT_EQ(qvatIntRetrieveQOPs(m, t, q).Major, GSS_S_FAILURE);
    for (int i = 0; i < 5; ++i) t.push_back(uint8_t(0xB0 + i));
    ASSERT_EQ(qvatIntRetrieveQOPs(m, t, q).Major, 0u);
    EXPECT_EQ(toHex(q), "b0b1b2b3b4");
    // Lengths near 2^32 add up without overflow.
    m.PKeyLength = m.GKeyLength = m.PublicKeyLength = 0xFFFFFFFF;
    EXPECT_EQ(qvatIntRetrievePGAndPublicKeys(m, t, p, g, k).Major, GSS_S_FAILURE);
}

TEST(QvatTokenHeader, Accessors) {
    const Bytes v3 = fromHex("03070402 00000000 0000ABCD 00000005");
    const Bytes v1 = fromHex("01030200 00000000 00000009 04000000");
    uint8_t uFlags = 0;
    uint32_t u = 0;
    uint64_t uSeq = 0;
    ASSERT_EQ(qvatIntGetFlags(v3, uFlags).Major, 0u);
    EXPECT_EQ(uFlags, 4);
    ASSERT_EQ(qvatIntGetFlags(v1, uFlags).Major, 0u);
    EXPECT_EQ(uFlags, 4);
    ASSERT_EQ(qvatIntGetQOP(v3, u).Major, 0u);
    EXPECT_EQ(u, 2u);  // byte 3 although bytes 8-11 are not zero
    ASSERT_EQ(qvatIntGetQOP(v1, u).Major, 0u);
    EXPECT_EQ(u, 9u);
    ASSERT_EQ(qvatIntGetSequenceNumber(v3, uSeq).Major, 0u);
    EXPECT_EQ(uSeq, 0xABCD00000005u);
    ASSERT_EQ(qvatIntGetVersion(v3, u).Major, 0u);
    EXPECT_EQ(u, 3u);
    ASSERT_EQ(qvatIntGetMsgType(v1, u).Major, 0u);
    EXPECT_EQ(u, 3u);
    // One byte short of a header. The fill value 3 keeps the version byte valid, so only the size
    // can cause these failures.
    const Bytes shortHdr(15, 3);
    EXPECT_EQ(qvatIntGetFlags(shortHdr, uFlags).Major, GSS_S_FAILURE);
    EXPECT_EQ(qvatIntGetQOP(shortHdr, u).Major, GSS_S_FAILURE);
    EXPECT_EQ(qvatIntGetSequenceNumber(shortHdr, uSeq).Major, GSS_S_FAILURE);
    EXPECT_EQ(qvatIntGetVersion(shortHdr, u).Major, GSS_S_FAILURE);
    EXPECT_EQ(qvatIntGetMsgType(shortHdr, u).Major, GSS_S_FAILURE);
    Bytes h = v3;
    ASSERT_EQ(qvatIntSetMsgLength(0x01020304, h).Major, 0u);
    EXPECT_EQ(toHex(h),
              "0307040201020304"
              "0000abcd00000005");
    Bytes s15(15, 0);
    EXPECT_EQ(qvatIntSetMsgLength(1, s15).Major, GSS_S_FAILURE);
}

TEST(QvatContainer, HeaderElementGoldenBytes) {
    struct Case {
        const char* pszHeader;
        const char* pszElement;
    };
    // Children C0 to C5 hold version, type, flags, QOP, length and sequence number as the shortest
    // signed DER integers. A set top bit needs a leading zero byte: 200 is written as 00C8, and
    // 0x80000000 takes five bytes.
    const Case cases[] = {
        {"03070400 00000000 00000000 00000005", "E112 C00103 C10107 C20104 C30100 C40100 C50105"},
        {"03070400 000000C8 00000001 00000000",
         "E117 C00103 C10107 C20104 C30100 C40200C8 C5050100000000"},
        {"03070400 80000000 00000000 00000001",
         "E116 C00103 C10107 C20104 C30100 C4050080000000 C50101"},
    };
    for (const Case& c : cases) {
        Bytes el;
        ASSERT_EQ(qvatASN1EncodeHdr(fromHex(c.pszHeader), el).Major, 0u);
        EXPECT_EQ(toHex(el), toHex(fromHex(c.pszElement)));
        // And back through a container.
        Bytes wrapped, msg, hdr, mac, tag;
        ASSERT_EQ(qvatCryptoASN1Encode(Bytes{9}, fromHex(c.pszHeader), {}, {}, wrapped).Major, 0u);
        ASSERT_EQ(qvatCryptoASN1Decode(wrapped, msg, hdr, mac, tag).Major, 0u);
        EXPECT_EQ(toHex(hdr), toHex(fromHex(c.pszHeader)));
        EXPECT_TRUE(mac.empty() && tag.empty());
    }
}

TEST(QvatContainer, DecodingTable) {
    // A valid header element shared by several rows. Its 20 bytes plus 3 for the message C00109
    // give the outer length 0x17 = 23. A row that adds children must raise that length too, or it
    // fails for the wrong reason.
    const std::string sHdr = "E112 C00103 C10107 C20104 C30100 C40100 C50105";
    struct Case {
        std::string sToken;
        uint32_t uMinor;  // 0: decodes
    };
    const Case cases[] = {
        {"E017 C00109" + sHdr, 0},
        {"E01E C00109 C2020A0B" + sHdr + "C30101", 0},
        // Five header children.
        {"E014 C00109 E10F C00103 C10107 C20104 C30100 C40100", QVGSS_ERR_INVALID_ARGUMENT},
        // A [C7] child at the top level, a container that starts with [E1].
        {"E01A C00109 C70100" + sHdr, QVGSS_ERR_ASN_TAG_INVALID},
        {sHdr, QVGSS_ERR_ASN_TAG_INVALID},
        // A primitive header child, a universal child, no message, no header.
        {"E008 C00109 C1030A0B0C", QVGSS_ERR_ASN_TAG_INVALID},
        {"E017 0401 09" + sHdr, QVGSS_ERR_ASN_TAG_INVALID},
        {"E014" + sHdr, QVGSS_ERR_INVALID_ARGUMENT},
        {"E003 C00109", QVGSS_ERR_INVALID_ARGUMENT},
        // Broken DER and an empty token.
        {"E019 C00109" + sHdr, QVGSS_ERR_ASN_TAG_INVALID},
        {"", QVGSS_ERR_INVALID_ARGUMENT},
        // A length field of one byte with the top bit set is unsigned; two bytes are not.
        {"E017 C00109 E112 C00103 C10107 C20104 C30100 C40180 C50105", 0},
        {"E018 C00109 E113 C00103 C10107 C20104 C30100 C4028000 C50105",
         QVGSS_ERR_INVALID_ARGUMENT},
        // Six children all tagged 0: only byte 0 is set.
        {"E017 C00109 E112 C00103 C00107 C00104 C00100 C00100 C00105", 0},
    };
    for (const Case& c : cases) {
        Bytes msg, hdr, mac, tag;
        QvgssStatus st = qvatCryptoASN1Decode(fromHex(c.sToken), msg, hdr, mac, tag);
        EXPECT_EQ(st.Minor, c.uMinor) << c.sToken;
        EXPECT_EQ(st.Major, c.uMinor ? GSS_S_FAILURE : 0u) << c.sToken;
    }
    // The table checks status only, so tokens whose decoded fields matter are decoded again here.
    Bytes msg, hdr, mac, tag;
    ASSERT_EQ(
        qvatCryptoASN1Decode(fromHex("E01E C00109 C2020A0B" + sHdr + "C30101"), msg, hdr, mac, tag)
            .Major,
        0u);
    EXPECT_EQ(toHex(msg), "09");
    EXPECT_EQ(toHex(mac), "0a0b");
    EXPECT_EQ(toHex(tag), "01");
    ASSERT_EQ(
        qvatCryptoASN1Decode(fromHex("E017 C00109 E112 C00103 C10107 C20104 C30100 C40180 C50105"),
                             msg, hdr, mac, tag)
            .Major,
        0u);
    EXPECT_EQ(toHex(hdr),
              "0307040000000080"
              "0000000000000005");
    ASSERT_EQ(
        qvatCryptoASN1Decode(fromHex("E017 C00109 E112 C00103 C00107 C00104 C00100 C00100 C00105"),
                             msg, hdr, mac, tag)
            .Major,
        0u);
    // A child's tag, not its position, picks the field. Six children satisfy the count check, each
    // one overwrites byte 0, and the last value, 5, stays.
    EXPECT_EQ(toHex(hdr), "05000000000000000000000000000000");
    // Encoding refuses an empty message and a short header.
    Bytes out;
    EXPECT_EQ(qvatCryptoASN1Encode({}, Bytes(16), {}, {}, out).Minor, QVGSS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qvatCryptoASN1Encode(Bytes{1}, Bytes(15), {}, {}, out).Minor,
              QVGSS_ERR_INVALID_ARGUMENT);
}

// The number just below the expected one grades 2, and only with replay checks on. One further
// back grades 4 for replay alone and 12 (4 + 8) once sequence checks are on. A number ahead grades
// 16, only with sequence checks.
TEST(QvatSequence, Grades) {
    struct Case {
        uint64_t n;
        bool bReplay, bSequence;
        uint32_t uGrade;
    };
    // Expected number 5 each time.
    const Case cases[] = {
        {5, true, true, 0},   {4, true, true, 2},   {3, true, true, 12},  {7, true, true, 16},
        {5, true, false, 0},  {4, true, false, 2},  {3, true, false, 4},  {7, true, false, 0},
        {4, false, false, 0}, {3, false, false, 0}, {7, false, false, 0}, {4, false, true, 0},
        {3, false, true, 12}, {7, false, true, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvatGradeSequence(c.n, 5, c.bReplay, c.bSequence), c.uGrade)
            << c.n << c.bReplay << c.bSequence;
    }
}

TEST(MechanismTrailer, GoldenBytes) {
    struct Case {
        const mechanismInfo& (*record)();
        const char* pszWant;
    };
    // After the DER OID comes an optional block, then a byte that is 01 if the block is present
    // and 00 if not, a 32-bit length and a final 01. The length counts the whole trailer, itself
    // included: for gKrb5MechInfoData 11 + 1 + 4 + 1 = 17 = 0x11.
    const Case cases[] = {
        {gKrb5MechInfoData, "06092A864886F712010202 00 00000011 01"},
        {gQv2MechInfoData, "060D2B0601040181 3F01877401010 9 4608000281000404 0400 01 0000001F 01"},
        {gLdapMechInfoData, "060C2B0601040181 3F0187740114 4608000181000300 0000 01 0000001E 01"},
    };
    for (const Case& c : cases) {
        CapturingLogger log;
        Bytes out;
        QvgssStatus st = buildTrailer(c.record(), log, out);
        ASSERT_EQ(st.Major, 0u);
        EXPECT_EQ(st.Minor, QVGSS_S_COMPLETE);
        EXPECT_EQ(toHex(out), toHex(fromHex(c.pszWant)));
    }
    // These two trailers have no optional block, so six bytes follow the OID; their length field
    // 0x15 is again the full size, 21.
    for (const mechanismInfo& (*record)() : {gJwtMechInfoData, gQvnegoMechInfoData}) {
        CapturingLogger log;
        Bytes out;
        ASSERT_EQ(buildTrailer(record(), log, out).Major, 0u);
        ASSERT_EQ(out.size(), 21u);
        EXPECT_EQ(toHex(Bytes(out.end() - 6, out.end())), "000000001501");
    }
    // An OID that DER cannot carry fails, with the line only at DEBUG.
    mechanismInfo bad = gKrb5MechInfoData();
    // The first arc of an OID can only be 0, 1 or 2. bad is a copy, so the shared record keeps its
    // OID.
    bad.mechOid = {3, 1};
    CapturingLogger log;
    // Starts non-empty so that the check below proves a failed build clears the output.
    Bytes out{1};
    QvgssStatus st = buildTrailer(bad, log, out);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, QV2_ERR_TRAILERERROR);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(log.all().find("asn1.Marshal returned an error for mechOid: 3.1"), std::string::npos);
}

}  // namespace
}  // namespace norvex
