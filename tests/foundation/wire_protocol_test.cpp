/*
 * Checks the wire format in both directions: makeMessage and makeParcel build bytes, and the
 * readers take them apart again. A message is a 52-byte header followed by a body of parcels. Each
 * parcel starts with its flavor and a length that includes its own header, so adding that length
 * leads to the next parcel. The walker must therefore refuse a wrong length before stepping by it,
 * and the malformed cases pin each such refusal. Message titles and the quoting of credentials are
 * tested at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/WireProtocol.h"

namespace norvex {
namespace {

using Bytes = std::vector<uint8_t>;

// Taking ints lets the tables use plain literals without casts; values must stay within 0 to 255,
// as the cast drops higher bits.
Bytes bytesOf(std::initializer_list<int> a) {
    Bytes aby;
    for (int n : a) aby.push_back(uint8_t(n));
    return aby;
}

// The header of the layout table, written out byte by byte.
TEST(WireProtocol, MessageHeaderGoldenBytes) {
    const Bytes abyParcel = bytesOf({0x00, 0x06, 0x00, 0x04});
    // The session, nonce and request number are made of rising, distinct bytes, so that a swapped
    // field or a wrong byte order changes the result visibly.
    const Bytes aby =
        makeMessage(1, 7, 0x01020304, 0x1112131415161718ull, 0x21222324, 191, {abyParcel});
    const Bytes want = bytesOf({
        0x03, 0x01, 0x07, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04,  // 0-9
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 10-19
        0x01, 0x02, 0x03, 0x04,                                      // session
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,              // nonce
        0x21, 0x22, 0x23, 0x24,                                      // request number
        0x00, 0xBF,                                                  // zero, charset
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x04,  // the parcel
    });
    EXPECT_EQ(aby, want);
}

TEST(WireProtocol, MessageBodyLengthHalves) {
    const Bytes abyNone = makeMessage(1, 10, 0, 0, 0, 191, std::initializer_list<ByteView>{});
    // A message without parcels is just its header, which fixes the 52 bytes that the sizes below
    // build on.
    ASSERT_EQ(abyNone.size(), 52u);
    EXPECT_EQ(messageBodyLength(abyNone), 0u);

    // This much data no longer fits the short parcel form, so the long header adds 8 bytes and the
    // parcel comes to exactly 70000.
    const Bytes abyData(70000 - 8, 0xAA);
    const Bytes abyParcel = makeParcel(3, {abyData});
    ASSERT_EQ(abyParcel.size(), 70000u);
    const Bytes aby = makeMessage(1, 5, 0, 0, 0, 191, {abyParcel});
    EXPECT_EQ(aby.size(), 52u + 70000u);
    // The body length is split into two 16-bit halves that are not adjacent: 70000 is 0x00011170,
    // so 0x0001 goes to bytes 3 and 4 and 0x1170 to bytes 8 and 9.
    EXPECT_EQ(aby[3], 0x00);
    EXPECT_EQ(aby[4], 0x01);
    EXPECT_EQ(aby[8], 0x11);
    EXPECT_EQ(aby[9], 0x70);
    EXPECT_EQ(messageBodyLength(aby), 70000u);
}

TEST(WireProtocol, ParcelHeaderForms) {
    struct Case {
        bool bForce;
        size_t uDataLength;
        Bytes wantHeader;
    };
    // The length field includes the header. With 65531 data bytes plus 4 it reaches 65535, the
    // most that 16 bits hold; one more byte switches to the long form, marked by the top bit of
    // the flavor, where 65532 + 8 gives 0x00010004. Forcing uses the long form for small data too,
    // so 3 bytes give a length of 11.
    const Case cases[] = {
        {false, 0, bytesOf({0x00, 0x09, 0x00, 0x04})},
        {false, 65531, bytesOf({0x00, 0x09, 0xFF, 0xFF})},
        {false, 65532, bytesOf({0x80, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04})},
        {true, 0, bytesOf({0x80, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08})},
        {true, 3, bytesOf({0x80, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B})},
    };
    for (const auto& c : cases) {
        const Bytes abyData(c.uDataLength, 0x5A);
        const Bytes aby = makeParcelEx(c.bForce, PCLFAILURE, {abyData});
        ASSERT_EQ(aby.size(), c.wantHeader.size() + c.uDataLength);
        EXPECT_EQ(Bytes(aby.begin(), aby.begin() + c.wantHeader.size()), c.wantHeader)
            << c.uDataLength;
        auto hdr = readParcelHeader(aby);
        ASSERT_TRUE(hdr.ok()) << hdr.error().text();
        // The reader must strip the long-form bit, so both forms report the same flavor.
        EXPECT_EQ(hdr->uFlavor, PCLFAILURE);
        EXPECT_EQ(hdr->uLength, aby.size());
        EXPECT_EQ(hdr->uHeaderSize, c.wantHeader.size());
        EXPECT_EQ(soundParcelLength(aby), aby.size()) << c.uDataLength;
    }
    // Inputs are concatenated in order.
    const Bytes a = bytesOf({1, 2}), b = bytesOf({3});
    EXPECT_EQ(makeParcel(12, {a, b}), bytesOf({0, 12, 0, 7, 1, 2, 3}));
}

// The middle parcel is forced into the long form, so the walk has to step over a header of each
// size.
TEST(WireProtocol, WalkerAndLookAhead) {
    const Bytes p1 = makeParcel(8, {bytesOf({1, 2, 3})});
    const Bytes p2 = makeParcelEx(true, 153, {bytesOf({4})});
    const Bytes p3 = makeParcel(12);
    Bytes body;
    for (const Bytes* p : {&p1, &p2, &p3}) body.insert(body.end(), p->begin(), p->end());

    auto views = getParcelHeadersFromCurrent(body);
    ASSERT_TRUE(views.ok()) << views.error().text();
    ASSERT_EQ(views->size(), 3u);
    // Each view starts at its parcel but runs to the end of the body, which is what lets the
    // look-ahead see the next one. The parcels have 7, 9 and 4 bytes, so the views have 20, 13 and
    // 4.
    EXPECT_EQ((*views)[0].size(), body.size());
    EXPECT_EQ((*views)[1].size(), body.size() - p1.size());
    EXPECT_EQ((*views)[2].size(), p3.size());
    EXPECT_EQ(peekNextCookedParcelFlavor((*views)[0]), 153);
    EXPECT_EQ(peekNextCookedParcelFlavor((*views)[1]), 12);
    // The last parcel has no successor, which is reported as flavor 0.
    EXPECT_EQ(peekNextCookedParcelFlavor((*views)[2]), 0);

    // An empty body is a valid result with no views, not an error.
    auto none = getParcelHeadersFromCurrent({});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(WireProtocol, MalformedBodies) {
    struct Case {
        const char* sName;
        Bytes body;
        const char* sWant;
    };
    // The cases follow the order in which a header can fail: too few bytes for the short form, too
    // few for the long form, a length smaller than the header, and a length past the end of the
    // body. A length of 0 matters most, since a walker that accepted it would never move on.
    const Case cases[] = {
        {"short header", bytesOf({0x00, 0x08, 0x00}),
         "Parcel header needs 4 bytes but only 3 remain"},
        {"one byte", bytesOf({0x00}), "Parcel header needs 4 bytes but only 1 remain"},
        {"short long header", bytesOf({0x80, 0x08, 0x00, 0x00, 0x00}),
         "Parcel header of flavor 8 needs 8 bytes but only 5 remain"},
        {"zero length", bytesOf({0x00, 0x08, 0x00, 0x00}),
         "Parcel flavor 8 has length 0, below its header size 4"},
        {"length 3", bytesOf({0x00, 0x08, 0x00, 0x03, 0x00}),
         "Parcel flavor 8 has length 3, below its header size 4"},
        {"long length 7", bytesOf({0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}),
         "Parcel flavor 8 has length 7, below its header size 8"},
        {"past end", bytesOf({0x00, 0x08, 0x00, 0x06, 0x00}),
         "Parcel flavor 8 has length 6 but only 5 bytes remain"},
        {"second past end", bytesOf({0x00, 0x08, 0x00, 0x04, 0x00, 0x0C, 0xFF, 0xFF}),
         "Parcel flavor 12 has length 65535 but only 4 bytes remain"},
        {"huge long length", bytesOf({0x80, 0x08, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
         "Parcel flavor 8 has length 4294967295 but only 8 bytes remain"},
    };
    for (const auto& c : cases) {
        auto views = getParcelHeadersFromCurrent(c.body);
        ASSERT_FALSE(views.ok()) << c.sName;
        EXPECT_NE(views.error().text().find(c.sWant), std::string::npos)
            << c.sName << ": " << views.error().text();
        // rfind with position 0 matches only at the start, so this is a prefix test. The offset
        // that follows the prefix is not pinned.
        EXPECT_EQ(views.error().text().rfind("Malformed parcel at body offset ", 0), 0u) << c.sName;
        // The inline check refuses the first header exactly when the full one does.
        Result<ParcelHeader> hdr = readParcelHeader(c.body);
        // Zero can stand for refusal because a sound length is at least 4. In the "second past
        // end" case the first header is sound, so 4 is expected although the whole walk fails.
        EXPECT_EQ(soundParcelLength(c.body), hdr ? hdr->uLength : 0u) << c.sName;
        // The look-ahead reads only the first header and the next flavor.
        EXPECT_EQ(peekNextCookedParcelFlavor(c.body),
                  std::string(c.sName) == "second past end" ? 12 : 0)
            << c.sName;
    }
    // A next parcel with a single byte after it gives 0.
    EXPECT_EQ(peekNextCookedParcelFlavor(bytesOf({0, 8, 0, 4, 0x00})), 0);
}

TEST(WireProtocol, MessageTitle) {
    Bytes aby(52, 0);
    // Byte 1 holds the message class and byte 2 the kind. The top bit of the class is ignored:
    // 0x82 reads as 2, a response.
    aby[1] = 0x82;
    aby[2] = 6;
    EXPECT_EQ(MessageTitle(aby, false), "Continue Response");
    // With the flag set, this same continue message is titled a request although its class says
    // response.
    EXPECT_EQ(MessageTitle(aby, true), "Continue Request");
    // Kind and class are named separately, so an unnamed kind still keeps its class in the title.
    aby[2] = 0;
    EXPECT_EQ(MessageTitle(aby, false), "unknown Response");
    aby[2] = 200;
    EXPECT_EQ(MessageTitle(aby, false), "unknown Response");
    aby[1] = 1;
    aby[2] = 10;
    EXPECT_EQ(MessageTitle(aby, false), "Config Request");
    aby[1] = 3;
    EXPECT_EQ(MessageTitle(aby, true), "Config unknown");
    // One byte short of a full header gives an empty title, not a partial one.
    EXPECT_EQ(MessageTitle(ByteView(aby).first(51), false), "");
}

TEST(WireProtocol, ComposeCredString) {
    struct Case {
        bool bGenerated;
        const char *sUser, *sPassword, *sAccount, *sWant;
    };
    // User and password get double quotes, the account single ones, and a quote of the same sort
    // inside is doubled. An empty part keeps its comma only if something follows, so a lone
    // password gives a leading comma and a lone user none. With bGenerated set, user and password
    // are left out even when given, but their commas still hold the account's place.
    const Case cases[] = {
        {false, "u", "p", "a", R"("u","p",'a')"},
        {false, "u\"x", "p", "", R"("u""x","p")"},
        {false, "u", "", "a'b", R"("u",,'a''b')"},
        {true, "u", "p", "a", R"(,,'a')"},
        {true, "u", "p", "", ""},
        {false, "", "p", "", R"(,"p")"},
        {false, "u", "", "", R"("u")"},
        {false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(composeCredString(c.bGenerated, c.sUser, c.sPassword, c.sAccount), c.sWant);
    }
}

}  // namespace
}  // namespace norvex
