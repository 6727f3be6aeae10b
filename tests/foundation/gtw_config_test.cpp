/*
 * Builds gateway-configuration parcels byte by byte, parses them with parseGtwConfig and checks
 * the record, its JSON and its debug text. The helpers in the unnamed namespace assemble
 * well-formed input, which parseOk turns into a record for the field checks. Malformed input skips
 * parseOk and goes straight to the parser, so that the error text can be compared. Each test
 * builds its own bytes, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "support/config_bytes.h"
#include "wire/ConfigJson.h"
#include "wire/GtwConfig.h"

using namespace norvex;
using norvex::testing::Bytes;
using norvex::testing::gtwItem;
using norvex::testing::parcel;

namespace {

// 165 is 0x00A5, the first two bytes of the parcels written out by hand in
// MalformedParcelsAreErrors; the two must change together.
constexpr uint16_t FLAVOR_GTWCONFIG = 165;

// A gateway-configuration parcel: item switch 1 and the items.
std::vector<uint8_t> gtwParcel(std::initializer_list<std::vector<uint8_t>> aItems,
                               bool bAPH = false) {
    Bytes body;
    // The switch must be 1 for the items to count: with 0 the parser returns an empty record, as
    // EdgeCases checks.
    body.u32(1);
    for (const auto& item : aItems) body.raw(item);
    return parcel(FLAVOR_GTWCONFIG, body.bytes(), bAPH);
}

// A failed parse is recorded without stopping the test, and the caller gets a default record, so
// its field checks run on and may report further mismatches. Use it only for input that must
// parse.
gtwConfig parseOk(const std::vector<uint8_t>& aby) {
    Result<gtwConfig> r = parseGtwConfig(0, aby);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : gtwConfig{};
}

// The length goes before the text as two bytes and counts the text alone, so "abc" is preceded by
// 3. The cast would wrap for a text over 65535 bytes; keep test strings shorter.
std::vector<uint8_t> countedText(std::string_view s) {
    return Bytes().u16(uint16_t(s.size())).text(s).bytes();
}

// The two texts lie back to back, client ID first, so the second is found only through the length
// of the first.
std::vector<uint8_t> identityProvider(std::string_view sClientID, std::string_view sURL) {
    return Bytes().raw(countedText(sClientID)).raw(countedText(sURL)).bytes();
}

}  // namespace

TEST(GtwConfig, EveryItem) {
    // The parser is not told which header form it gets, yet both must give the same record.
    for (bool bAPH : {false, true}) {
        std::vector<uint8_t> aby = gtwParcel(
            {
                gtwItem(1, {1}),
                gtwItem(2, {17, 10, 0, 5}),
                gtwItem(3, {}),
                gtwItem(4, {0x12, 0x34}),
                gtwItem(5, {9, 9}),
                gtwItem(6, {}),
                gtwItem(7, {}),
                gtwItem(9, {1, 2, 3, 4, 5, 6}),  // skipped with its 6 data bytes
                gtwItem(10, {3}),
                gtwItem(12, {2}),
                gtwItem(15, identityProvider("client-1", "https://idp.example/realm?a=1&b=2")),
                gtwItem(16, {1, 0}),
                gtwItem(17, countedText("openid profile")),
                gtwItem(99, {1}),
            },
            bAPH);
        // The view runs on past the parcel: the next parcel must not be read.
        aby.insert(aby.end(), {0x00, 0xA7, 0x00, 0x08, 0x00, 0x01, 0x00, 0x04});
        const gtwConfig gtw = parseOk(aby);
        EXPECT_EQ(gtw.M_uSSOSupport, 1u);
        EXPECT_EQ(gtw.m_abyQVGSSVersion, (std::vector<uint8_t>{17, 10, 0, 5}));
        // Parts after the first are padded to two digits: 0 becomes "00" and 5 becomes "05".
        EXPECT_EQ(gtw.M_sQVGSSVersion, "17.10.00.05");
        EXPECT_TRUE(gtw.M_bUTF16Credentials);
        EXPECT_EQ(gtw.M_uGatewayNodeId, 0x1234u);
        // The flags depend on an item being present, not on its data: items 3, 6 and 7 are empty.
        EXPECT_TRUE(gtw.M_bRecoverableProtocol);
        EXPECT_TRUE(gtw.M_bControlData);
        EXPECT_TRUE(gtw.M_bRedrive);
        EXPECT_EQ(gtw.M_uSecurityPolicy, 3u);
        EXPECT_EQ(gtw.M_uNegoMech, 2u);
        EXPECT_EQ(gtw.M_sIdentityProviderClientID, "client-1");
        EXPECT_EQ(gtw.M_sIdentityProviderURL, "https://idp.example/realm?a=1&b=2");
        EXPECT_TRUE(gtw.M_bSupportsTLS);
        // Item 16 holds the legacy byte first and the HTTPS byte second, here 1 and 0.
        EXPECT_EQ(gtw.M_byOffersLegacyPort, 1u);
        EXPECT_EQ(gtw.M_byOffersHTTPSPort, 0u);
        EXPECT_EQ(gtw.M_sOIDCScope, "openid profile");

        EXPECT_EQ(marshalGtwConfig(gtw),
                  "{\"SSOSupport\":1,\"QVGSSVersion\":\"17.10.00.05\",\"UTF16Credentials\":true,"
                  "\"GatewayNodeId\":4660,\"RecoverableProtocol\":true,\"ControlData\":true,"
                  "\"Redrive\":true,\"SecurityPolicy\":3,\"NegoMech\":2,"
                  "\"IdentityProviderClientID\":\"client-1\","
                  "\"IdentityProviderURL\":\"https://idp.example/realm?a=1\\u0026b=2\","
                  "\"SupportsTLS\":true,\"OffersLegacyPort\":1,\"OffersHTTPSPort\":0,"
                  "\"OIDCScope\":\"openid profile\"}");
        // Unlike the JSON, this form keeps the ampersand as it is and also prints the raw version
        // bytes.
        EXPECT_EQ(formatGtwConfig(gtw),
                  "{M_uSSOSupport:1 m_abyQVGSSVersion:[17 10 0 5] M_sQVGSSVersion:17.10.00.05 "
                  "M_bUTF16Credentials:true M_uGatewayNodeId:4660 M_bRecoverableProtocol:true "
                  "M_bControlData:true M_bRedrive:true M_uSecurityPolicy:3 M_uNegoMech:2 "
                  "M_sIdentityProviderClientID:client-1 "
                  "M_sIdentityProviderURL:https://idp.example/realm?a=1&b=2 M_bSupportsTLS:true "
                  "M_byOffersLegacyPort:1 M_byOffersHTTPSPort:0 M_sOIDCScope:openid profile}");
    }
}

TEST(GtwConfig, EdgeCases) {
    // Item switch 0: the empty record, even when items follow.
    {
        const gtwConfig gtw =
            parseOk(parcel(FLAVOR_GTWCONFIG, Bytes().u32(0).raw(gtwItem(1, {1})).bytes()));
        EXPECT_EQ(gtw.M_uSSOSupport, 0u);
        // Fields without a value are still written, as 0, false or an empty string.
        EXPECT_EQ(marshalGtwConfig(gtw),
                  "{\"SSOSupport\":0,\"QVGSSVersion\":\"\",\"UTF16Credentials\":false,"
                  "\"GatewayNodeId\":0,\"RecoverableProtocol\":false,\"ControlData\":false,"
                  "\"Redrive\":false,\"SecurityPolicy\":0,\"NegoMech\":0,"
                  "\"IdentityProviderClientID\":\"\",\"IdentityProviderURL\":\"\","
                  "\"SupportsTLS\":false,\"OffersLegacyPort\":0,\"OffersHTTPSPort\":0,"
                  "\"OIDCScope\":\"\"}");
    }
    // Empty identity-provider texts; the version of 20, 0, 0, 0; 1 to 3
    // bytes left over are ignored; a later item wins.
    {
        // The four zero bytes of item 15 are two zero lengths, hence two empty texts. The trailing
        // 0, 1, 0 is shorter than a 4-byte item header, so parsing ends there without an error.
        std::vector<uint8_t> abyBody = Bytes()
                                           .u32(1)
                                           .raw(gtwItem(15, {0, 0, 0, 0}))
                                           .raw(gtwItem(2, {20, 0, 0, 0}))
                                           .raw(gtwItem(12, {1}))
                                           .raw(gtwItem(12, {4}))
                                           .raw({0, 1, 0})
                                           .bytes();
        const gtwConfig gtw = parseOk(parcel(FLAVOR_GTWCONFIG, abyBody));
        EXPECT_EQ(gtw.M_sIdentityProviderClientID, "");
        EXPECT_EQ(gtw.M_sIdentityProviderURL, "");
        EXPECT_EQ(gtw.M_sQVGSSVersion, "20.00.00.00");
        EXPECT_EQ(gtw.M_uNegoMech, 4u);
    }
    // An item 16 of 01 02 with surplus data.
    {
        // The port bytes are the reverse of those in EveryItem, so mixing up their order would
        // show; the two 7s are ignored.
        const gtwConfig gtw = parseOk(gtwParcel({gtwItem(16, {0, 1, 7, 7})}));
        EXPECT_TRUE(gtw.M_bSupportsTLS);
        EXPECT_EQ(gtw.M_byOffersLegacyPort, 0u);
        EXPECT_EQ(gtw.M_byOffersHTTPSPort, 1u);
    }
}

TEST(GtwConfig, MalformedParcelsAreErrors) {
    struct Case {
        std::string sName;
        std::vector<uint8_t> aby;
        std::string sWant;
    };
    // A parcel's length includes its 4-byte header: 0x10 claims 16 bytes where 8 exist, and 2
    // cannot even cover the header. Item lengths work the same way, but offsets and the body size
    // in the messages count from after the item switch. So in "item past parcel end" the body is 2
    // + 2 + 1 = 5 bytes, while length 6 asks for one more. Item 9 shows that even a skipped item
    // needs a valid length.
    const Case cases[] = {
        {"no header", {0x00, 0xA5}, "Malformed gateway configuration parcel"},
        {"length past the bytes",
         {0x00, 0xA5, 0x00, 0x10, 0, 0, 0, 1},
         "Malformed gateway configuration parcel"},
        {"length below header",
         {0x00, 0xA5, 0x00, 0x02, 0, 0, 0, 1},
         "Malformed gateway configuration parcel"},
        {"no item switch", parcel(FLAVOR_GTWCONFIG, {0, 0, 1}),
         "Gateway configuration body of 3 bytes is shorter than its 4-byte item switch"},
        {"item length 0", parcel(FLAVOR_GTWCONFIG, Bytes().u32(1).u16(1).u16(0).bytes()),
         "Gateway configuration item 1 at offset 0 has length 0, below its 4-byte header"},
        {"item length 3", parcel(FLAVOR_GTWCONFIG, Bytes().u32(1).u16(9).u16(3).u8(1).bytes()),
         "Gateway configuration item 9 at offset 0 has length 3, below its 4-byte header"},
        {"item past parcel end",
         parcel(FLAVOR_GTWCONFIG, Bytes().u32(1).u16(1).u16(6).u8(1).bytes()),
         "Gateway configuration item 1 of length 6 at offset 0 runs past the end of the 5-byte "
         "parcel body"},
        {"item 2 short", gtwParcel({gtwItem(2, {20, 0, 0})}),
         "Gateway configuration item 2 has 3 data bytes, fewer than the 4 it needs"},
        {"item 1 empty", gtwParcel({gtwItem(1, {})}),
         "Gateway configuration item 1 has 0 data bytes, fewer than the 1 it needs"},
        {"item 4 short", gtwParcel({gtwItem(4, {1})}),
         "Gateway configuration item 4 has 1 data bytes, fewer than the 2 it needs"},
        {"item 16 short", gtwParcel({gtwItem(16, {1})}),
         "Gateway configuration item 16 has 1 data bytes, fewer than the 2 it needs"},
        {"item 15 inner length", gtwParcel({gtwItem(15, {0, 2, 'a', 'b', 0, 9, 'x'})}),
         "Gateway configuration item 15 of 7 data bytes is too short for its identity provider "
         "texts"},
        {"item 15 one text", gtwParcel({gtwItem(15, {0, 1, 'a'})}),
         "is too short for its identity provider texts"},
        {"item 17 inner length", gtwParcel({gtwItem(17, {0, 5, 'a'})}),
         "Gateway configuration item 17 of 3 data bytes is too short for its scope text"},
    };
    for (const Case& c : cases) {
        Result<gtwConfig> r = parseGtwConfig(0, c.aby);
        // This has to stop the test, since the next check reads an error that a successful result
        // does not hold.
        ASSERT_FALSE(r.ok()) << c.sName;
        // A substring is enough, so a case may give just the part of the message that matters, as
        // "item 15 one text" does.
        EXPECT_NE(r.error().text().find(c.sWant), std::string::npos)
            << c.sName << ": " << r.error().text();
    }
}
