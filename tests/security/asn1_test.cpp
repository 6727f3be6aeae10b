// The DER toolkit: element writer, strict reader, integer and OID readers.
#include "security/qvat/Asn1.h"

#include <gtest/gtest.h>

#include "security/HeapWatch.h"
#include "security/SecurityTestUtil.h"

namespace norvex {
namespace {

using testing::fromHex;
using testing::toHex;

// Checks the DER element writer and the strict reader against bytes written out by hand, and the
// integer and object identifier readers against tables of values. Hex strings go through fromHex
// into byte vectors; readASN1Values turns those into a tree of asn1Value nodes that refer back
// into the input, so the input must outlive the tree. makeASN1Value also builds the nested inputs
// for the depth tests, wrapping one element at a time. Refused forms stand beside accepted ones,
// so a change in strictness shows in either direction.
TEST(MakeASN1Value, ShortAndLongLengths) {
    // A length up to 127 fits in one byte. From 128 on, the first length byte is 0x80 plus the
    // number of length bytes that follow: 70000 is 0x011170, three bytes, so the head is c0 83 01
    // 11 70.
    const std::pair<size_t, std::string> aCases[] = {
        {0, "c000"},       {1, "c001"},       {127, "c07f"},
        {128, "c08180"},   {200, "c081c8"},   {255, "c081ff"},
        {256, "c0820100"}, {300, "c082012c"}, {70000, "c083011170"},
    };
    for (const auto& [n, sHead] : aCases) {
        const std::vector<uint8_t> body(n, 0xAB);
        const std::vector<uint8_t> out = makeASN1Value(0xC0, body);
        EXPECT_EQ(toHex(std::span(out).first(sHead.size() / 2)), sHead) << n;
        EXPECT_EQ(out.size(), sHead.size() / 2 + n);
    }
}

// What the reader takes and what it refuses; each refused form is one a BER
// parser would let through or that runs past the data.
TEST(ReadASN1Values, StrictnessTable) {
    struct Case {
        const char* pszHex;
        bool bOk;
        const char* pszWhy;
    };
    // The rows c0 81 05 and c0 82 0005 still carry their five content bytes, so the length form
    // alone fails them. In df the five low bits are ones, which moves the tag number to the next
    // bytes; 31 is the smallest number that needs this. The number 8f ff ff ff 7f has 4 + 28 bits,
    // or 0xffffffff.
    const Case aCases[] = {
        {"", true, "nothing"},
        {"c000", true, "empty primitive"},
        {"c00101", true, "one byte"},
        {"e0 03 c1 01 05", true, "constructed with a child"},
        {"c0 81 80"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000"
         "00000000000000000000000000000000",
         true, "long form for 128"},
        {"df1f00", true, "high tag number 31"},
        {"c0", false, "no length"},
        {"c002 01", false, "content truncated"},
        {"e0 80 c0 00 00 00", false, "indefinite length"},
        {"c0 81 05 0102030405", false, "long form for a short length"},
        {"c0 82 0005 0102030405", false, "leading zero in long length"},
        {"c0 82 0080"
         "00",
         false, "leading zero, long enough"},
        {"c0 85 0000000001 00", false, "length of five bytes"},
        {"c0 ff", false, "reserved length byte"},
        {"df 80 01 00", false, "high tag with leading 0x80"},
        {"df 1e 00", false, "high tag below 31"},
        {"df 81", false, "high tag truncated"},
        {"df 8f ff ff ff 7f 00", false, "high tag too large"},
        {"e0 04 c0 03 0102", false, "child runs past its parent"},
        {"e0 02 c0 80", false, "indefinite child"},
        {"c0 84 7fffffff", false, "huge length"},
    };
    for (const Case& c : aCases) {
        std::vector<asn1Value> a;
        const std::vector<uint8_t> aby = fromHex(c.pszHex);
        const Error err = readASN1Values(aby, a);
        EXPECT_EQ(err.ok(), c.bOk) << c.pszWhy << ": " << err.text();
    }
}

TEST(ReadASN1Values, TreeAndPartialResult) {
    std::vector<asn1Value> a;
    // e0 holds six bytes: c1 01 07 is sound, but e2 has the single content byte 00, an identifier
    // with no length. A failure that deep drops the whole top-level element, sound child included.
    const std::vector<uint8_t> abyBadChild = fromHex("e0 06 c1 01 07 e2 01 00");
    ASSERT_TRUE(readASN1Values(abyBadChild, a).isError());  // bad child of e2
    EXPECT_TRUE(a.empty());

    a.clear();
    const std::vector<uint8_t> aby = fromHex("c0 01 05 e1 03 c2 01 09 c3 05");
    const Error err = readASN1Values(aby, a);
    EXPECT_TRUE(err.isError());
    ASSERT_EQ(a.size(), 2u);  // the elements before the failing one stay
    EXPECT_EQ(a[0].parent.nClass, ASN1_CLASS_PRIVATE);
    EXPECT_EQ(a[0].parent.uTag, 0u);
    EXPECT_FALSE(a[0].parent.bConstructed);
    EXPECT_EQ(toHex(a[0].parent.abyContent), "05");
    EXPECT_EQ(toHex(a[0].parent.abyFull), "c00105");
    EXPECT_TRUE(a[1].parent.bConstructed);
    EXPECT_EQ(a[1].parent.uTag, 1u);
    ASSERT_EQ(a[1].children.size(), 1u);
    EXPECT_EQ(a[1].children[0].parent.uTag, 2u);
    EXPECT_EQ(toHex(a[1].children[0].parent.abyContent), "09");
}

TEST(ReadASN1Values, DeepNestingIsRefused) {
    std::vector<uint8_t> aby = {0xC0, 0x00};
    for (int i = 0; i < ASN1_MAX_DEPTH + 2; ++i) aby = makeASN1Value(0xE0, aby);
    std::vector<asn1Value> a;
    EXPECT_TRUE(readASN1Values(aby, a).isError());
}

// nLevels elements, each the only child of the one above; the innermost is
// primitive, or constructed and empty.
std::vector<uint8_t> nest(int nLevels, bool bInnerConstructed) {
    std::vector<uint8_t> aby = {static_cast<uint8_t>(bInnerConstructed ? 0xE0 : 0xC0), 0x00};
    // Starts at 1 because the innermost element is already one level; nLevels of 1 returns it
    // unwrapped.
    for (int i = 1; i < nLevels; ++i) aby = makeASN1Value(0xE0, aby);
    return aby;
}

TEST(ReadASN1Values, DepthLimitIsExact) {
    // A reader could count a level on meeting an element or on entering its content. An empty
    // constructed element at the bottom would tell the two apart, so both kinds must give the same
    // limit.
    for (bool bInnerConstructed : {false, true}) {
        std::vector<asn1Value> a;
        const std::vector<uint8_t> aby = nest(ASN1_MAX_DEPTH, bInnerConstructed);
        EXPECT_TRUE(readASN1Values(aby, a).ok());
        const asn1Value* p = &a.at(0);
        int nLevels = 1;
        for (; !p->children.empty(); p = &p->children[0]) ++nLevels;
        EXPECT_EQ(nLevels, ASN1_MAX_DEPTH);
        a.clear();
        const std::vector<uint8_t> abyDeeper = nest(ASN1_MAX_DEPTH + 1, bInnerConstructed);
        const Error err = readASN1Values(abyDeeper, a);
        EXPECT_NE(err.text().find("DER decoding failed: elements nested too deeply"),
                  std::string::npos)
            << err.text();
        EXPECT_TRUE(a.empty());
    }
}

TEST(ReadASN1Values, TreeHoldsViewsOfTheInput) {
    // One MB of content under the deepest nest: copies at every level would
    // hold the content about 128 times over.
    std::vector<uint8_t> aby(1 << 20, 0x5A);
    aby = makeASN1Value(0xC0, aby);
    for (int i = 1; i < ASN1_MAX_DEPTH; ++i) aby = makeASN1Value(0xE0, aby);
    testing::HeapPeakWatch heap;
    std::vector<asn1Value> a;
    ASSERT_TRUE(readASN1Values(aby, a).ok());
    // A quarter of the input is about 256 KiB: room for the tree nodes, but far too little for a
    // single copy of the content.
    EXPECT_LT(heap.peakBytes(), aby.size() / 4);
    const asn1Value* p = &a.at(0);
    while (!p->children.empty()) p = &p->children[0];
    // Wrapping puts heads in front and nothing behind, so the content is the last 1 << 20 bytes of
    // aby; equal pointers prove a view and not a copy.
    EXPECT_EQ(p->parent.abyContent.data(), aby.data() + aby.size() - (1 << 20));
    EXPECT_EQ(p->parent.abyContent.size(), 1u << 20);
    EXPECT_EQ(a[0].parent.abyFull.data(), aby.data());
    EXPECT_EQ(a[0].parent.abyFull.size(), aby.size());
}

TEST(ReadASN1Uint, Uint64Payload) {
    struct Case {
        const char* pszHex;
        bool bOk;
        uint64_t u;
    };
    // The payload is read as signed: 80 has its top bit set and is refused, while 0080 is 128.
    const Case aCases[] = {
        {"80", false, 0},
        {"", false, 0},
        {"0080", true, 128},
        {"0102030405060708", true, 0x0102030405060708},
        {"7fffffffffffffff", true, 0x7fffffffffffffff},
        {"00ffffffffffffffff", false, 0},  // nine bytes: more than 64 bits of content
        {"01", true, 1},
    };
    for (const Case& c : aCases) {
        uint64_t u = 99;
        const QvgssStatus st = readASN1Uint64Payload(fromHex(c.pszHex), u);
        EXPECT_EQ(st.Major == 0, c.bOk) << c.pszHex;
        if (c.bOk) {
            EXPECT_EQ(u, c.u) << c.pszHex;
        } else {
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
            EXPECT_EQ(st.Minor, 0u);
            EXPECT_TRUE(st.Err.isError());
        }
    }
}

TEST(ReadASN1Uint, Uint32) {
    struct Case {
        const char* pszHex;
        bool bOk;
        uint32_t u;
    };
    // Unlike the 64-bit reader, this one takes ff as 255. Five bytes are allowed if the first is
    // 00, which is then dropped: 00 80000000 gives 0x80000000.
    const Case aCases[] = {
        {"", false, 0},
        {"0100", true, 256},
        {"ff", true, 255},  // the top bit is not tested
        {"ffffffff", true, 0xffffffff},
        {"0080000000", true, 0x80000000},  // as the package's own encoder writes it
        {"0000000100", true, 256},         // the last four bytes
        {"0100000000", false, 0},          // five bytes not starting with 00
        {"000000000001", false, 0},        // six bytes
    };
    for (const Case& c : aCases) {
        uint32_t u = 99;
        const QvgssStatus st = readASN1Uint32(fromHex(c.pszHex), u);
        EXPECT_EQ(st.Major == 0, c.bOk) << c.pszHex;
        if (c.bOk) {
            EXPECT_EQ(u, c.u) << c.pszHex;
        } else {
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
        }
    }
}

TEST(ObjectIdentifiers, ReadAndMarshal) {
    std::vector<uint64_t> oid;
    // The first byte packs two arcs as 40 * first + second: 2a is 42, so 1.2. Later arcs use seven
    // bits per byte, a set top bit meaning that more follow: 86 48 is 6 * 128 + 72 = 840.
    ASSERT_EQ(readASN1ObjectIdentifier(fromHex("2a864886f712010202"), oid).Major, 0u);
    EXPECT_EQ(oidToString(oid), "1.2.840.113554.1.2.2");
    ASSERT_EQ(readASN1ObjectIdentifier(fromHex("2b06010401813f01877401010 9"), oid).Major, 0u);
    EXPECT_EQ(oidToString(oid), "1.3.6.1.4.1.191.1.1012.1.1.9");
    // 8837 is 8 * 128 + 55 = 1079. Under first arc 2 the second may exceed 39, so 1079 - 80 leaves
    // 999.
    ASSERT_EQ(readASN1ObjectIdentifier(fromHex("8837"), oid).Major, 0u);
    EXPECT_EQ(oidToString(oid), "2.999");
    // In order: nothing, an arc cut off after a continuation byte, an arc padded with a leading
    // 80, and an arc of 39 bits, refused although uint64_t could hold it.
    for (const char* psz : {"", "2a86", "2a8001", "2a8fffffffff7f"}) {
        EXPECT_EQ(readASN1ObjectIdentifier(fromHex(psz), oid).Major, GSS_S_FAILURE) << psz;
    }
    EXPECT_EQ(readASN1ObjectIdentifier(std::vector<uint8_t>(128, 1), oid).Major, GSS_S_FAILURE);
    // The same bytes one shorter pass, so the refusal above is due to the length, limited to 127
    // bytes.
    EXPECT_EQ(readASN1ObjectIdentifier(std::vector<uint8_t>(127, 1), oid).Major, 0u);

    std::vector<uint8_t> out;
    const uint64_t aKrb5[] = {1, 2, 840, 113554, 1, 2, 2};
    ASSERT_TRUE(marshalObjectIdentifier(aKrb5, out).ok());
    EXPECT_EQ(toHex(out), "06092a864886f712010202");
    const uint64_t aLegacy[] = {0, 0, 2, 128, 4, 4, 4, 0};
    ASSERT_TRUE(marshalObjectIdentifier(aLegacy, out).ok());
    EXPECT_EQ(toHex(out), "06080002810004040400");
    const uint64_t aBad1[] = {1};
    const uint64_t aBad2[] = {3, 1};
    // 1 * 40 + 40 is 80, which a reader would take for 2.0.
    const uint64_t aBad3[] = {1, 40};
    for (std::span<const uint64_t> bad :
         {std::span<const uint64_t>(aBad1), std::span<const uint64_t>(aBad2),
          std::span<const uint64_t>(aBad3)}) {
        EXPECT_TRUE(marshalObjectIdentifier(bad, out).isError());
    }
}

}  // namespace
}  // namespace norvex
