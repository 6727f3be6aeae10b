/*
 * Checks how the answer to the configuration request is walked and what it leaves in the session.
 * A message is assembled from parcels and given to processConfigResponse with a session whose
 * security object is a fake; then the session fields, the parcels the fake received, the returned
 * Error or the debug output are compared. The first parcel has to be the config response. Gateway
 * and mechanism parcels after it take effect in message order until the end or the first failure.
 */
#include <gtest/gtest.h>

#include <memory>

#include "exchange/ConfigHandshake.h"
#include "exchange/WireSession.h"
#include "support/config_bytes.h"
#include "support/fake_security.h"
#include "wire/Config.h"
#include "wire/GtwConfig.h"

using namespace norvex;
using norvex::testing::Bytes;
using norvex::testing::configFixedPart;
using norvex::testing::configItem;
using norvex::testing::configResponseMessage;
using norvex::testing::FakeSecurity;
using norvex::testing::gtwItem;
using norvex::testing::parcel;

namespace {

constexpr char NO_CONFIG_RESPONSE[] =
    "[Version 20.0.8] [Session 0] [Norvex SQL Driver] The Norvex Database did not provide the "
    "expected Config Response parcel";

// A session with a fake as its security object. The session owns the fake; pSecurity only observes
// it and is valid as long as con keeps that object.
struct Fixture {
    std::unique_ptr<WireSession> con;
    FakeSecurity* pSecurity;

    explicit Fixture(uint64_t uLog = 0) {
        ConParams params;
        params.M_uLog = uLog;
        con = std::make_unique<WireSession>(params);
        auto p = std::make_unique<FakeSecurity>();
        // Taken before the move, which leaves p null.
        pSecurity = p.get();
        con->m_pSecurity = std::move(p);
    }
};

// The single item 9 with value 1 comes back as M_uSSOSupported in the tests.
std::vector<uint8_t> configParcel(bool bAPH = false) {
    return parcel(43, configFixedPart().raw(configItem(9, {1})).bytes(), bAPH);
}

std::vector<uint8_t> gtwParcel(uint8_t uNegoMech) {
    return parcel(165, Bytes().u32(1).raw(gtwItem(12, {uNegoMech})).bytes());
}

// The tag is the last body byte and tells the parcels apart, so their order can be checked.
std::vector<uint8_t> mechParcel(uint8_t uTag, bool bAPH = false) {
    return parcel(167, Bytes().u32(0x01020304).u8(uTag).bytes(), bAPH);
}

// EXPECT_PRED2 needs a callable, and in return it prints both texts on failure.
bool startsWith(const std::string& s, const std::string& sPrefix) { return s.starts_with(sPrefix); }

}  // namespace

TEST(ConfigHandshake, RequestParcelIsTheTabledBytes) {
    EXPECT_EQ(makeConfigRequestParcel(), norvex::testing::goldenConfigRequestParcel());
    EXPECT_EQ(makeConfigRequestParcel().size(), 54u);
}

TEST(ConfigHandshake, OnlyTheConfigResponse) {
    Fixture f;
    // An earlier gateway config must outlast a message without a gateway parcel. The comparison
    // below is between pointers, so even an equal copy would fail it.
    auto gtwBefore = std::make_shared<gtwConfig>();
    gtwBefore->M_uNegoMech = 7;
    f.con->m_gtwConfig = gtwBefore;
    ASSERT_TRUE(processConfigResponse(*f.con, configResponseMessage({configParcel()})).ok());
    ASSERT_TRUE(f.con->m_config);
    EXPECT_EQ(f.con->m_config->M_uFirstSessionNumber, 1001u);
    EXPECT_EQ(f.con->m_config->M_uSSOSupported, 1u);
    EXPECT_EQ(f.con->m_gtwConfig, gtwBefore);
    EXPECT_TRUE(f.pSecurity->aabyMechParcels.empty());
}

TEST(ConfigHandshake, GatewayAndMechanismParcels) {
    Fixture f;
    const std::vector<uint8_t> abyMech1 = mechParcel(1), abyMech2 = mechParcel(2, true);
    // The last parcel is a config parcel with an empty body. Parsing it would be an error, so
    // success shows that a later config parcel is not read.
    ASSERT_TRUE(processConfigResponse(
                    *f.con, configResponseMessage({configParcel(true), abyMech1, gtwParcel(3),
                                                   abyMech2, gtwParcel(5), parcel(43, {})}))
                    .ok());
    EXPECT_EQ(f.con->m_config->M_uFirstRequestNumber, 2002u);
    // A later gateway parcel replaces an earlier one.
    ASSERT_TRUE(f.con->m_gtwConfig);
    EXPECT_EQ(f.con->m_gtwConfig->M_uNegoMech, 5u);
    // Each mechanism parcel is handed over alone, header included, under the lock.
    EXPECT_EQ(f.pSecurity->aabyMechParcels,
              (std::vector<std::vector<uint8_t>>{abyMech1, abyMech2}));
    EXPECT_TRUE(f.pSecurity->bLockHeldEveryTime);
}

TEST(ConfigHandshake, FailedHandOverStopsTheWalk) {
    Fixture f;
    // The fake refuses the second parcel it receives but still records it, hence two recorded
    // parcels below and no third.
    f.pSecurity->nFailAt = 2;
    Error err = processConfigResponse(
        *f.con, configResponseMessage(
                    {configParcel(), mechParcel(1), mechParcel(2), gtwParcel(4), mechParcel(3)}));
    EXPECT_EQ(err.text(), "mechanism parcel rejected");
    EXPECT_EQ(f.pSecurity->aabyMechParcels.size(), 2u);
    // What this run stored before the failure stays; the later gateway parcel was not read.
    ASSERT_TRUE(f.con->m_config);
    EXPECT_FALSE(f.con->m_gtwConfig);
}

TEST(ConfigHandshake, RefusalWithoutReasonIsAnError) {
    Fixture f;
    f.pSecurity->nFailAt = 1;
    // The fake fails without giving a reason, so the message has to be built from the status
    // number; 851968 is 0xD0000.
    f.pSecurity->bFailWithoutError = true;
    Error err =
        processConfigResponse(*f.con, configResponseMessage({configParcel(), mechParcel(1)}));
    EXPECT_PRED2(startsWith, err.text(),
                 "[Version 20.0.8] [Session 0] [Norvex SQL Driver] GssAppendCommonMechsList "
                 "failed: majorStatus=851968 (0xD0000) [Failure]");
}

TEST(ConfigHandshake, MissingOrMalformedParcels) {
    struct Case {
        std::string sName;
        std::vector<uint8_t> abyMsg;
        std::string sWantPrefix;
        std::string sWantCause;
    };
    const std::vector<uint8_t> abyFailure = parcel(9, Bytes().u16(1).u16(3807).u16(0).bytes());
    std::vector<uint8_t> abyCut = configResponseMessage({configParcel()});
    // Three bytes short, so the length in the parcel header points past the end of the message.
    abyCut.resize(abyCut.size() - 3);
    // The rows with a failure or gateway parcel first have a valid config parcel in second place
    // and are errors all the same. The bytes 00 2B 00 02 are code 43 with length 2, less than the
    // 4 bytes of the parcel's own header. The short config body has 10 bytes and lacks the 16-bit
    // count that ends the session numbering.
    const Case cases[] = {
        {"no parcel", configResponseMessage({}), NO_CONFIG_RESPONSE, ""},
        {"failure first", configResponseMessage({abyFailure, configParcel()}), NO_CONFIG_RESPONSE,
         ""},
        {"gateway first", configResponseMessage({gtwParcel(1), configParcel()}), NO_CONFIG_RESPONSE,
         ""},
        {"short header", Bytes().zeros(51).bytes(),
         "[Version 20.0.8] [Session 0] [Norvex SQL Driver] Config Response message of 51 bytes",
         ""},
        {"parcel past the end", abyCut,
         "[Version 20.0.8] [Session 0] [Norvex SQL Driver] The Norvex Database sent a malformed "
         "Config Response message",
         "Malformed parcel"},
        {"parcel length below header", configResponseMessage({{0x00, 0x2B, 0x00, 0x02}}),
         "[Version 20.0.8] [Session 0] [Norvex SQL Driver] The Norvex Database sent a malformed "
         "Config Response message",
         "Malformed parcel"},
        {"short config body",
         configResponseMessage({parcel(43, Bytes().u32(1).u32(2).u16(1).bytes())}),
         "[Version 20.0.8] [Session 0] [Norvex SQL Driver] The Norvex Database sent a malformed "
         "Config Response parcel",
         "ends inside the session numbering"},
        {"gateway item length below 4",
         configResponseMessage({configParcel(), parcel(165, Bytes().u32(1).u16(1).u16(3).bytes())}),
         "[Version 20.0.8] [Session 0] [Norvex SQL Driver] The Norvex Database sent a malformed "
         "gateway configuration parcel",
         "has length 3, below its 4-byte header"},
    };
    for (const Case& c : cases) {
        Fixture f;
        Error err = processConfigResponse(*f.con, c.abyMsg);
        ASSERT_TRUE(err.isError()) << c.sName;
        EXPECT_PRED2(startsWith, err.text(), c.sWantPrefix) << c.sName;
        // Only the rows whose error wraps a lower one name a cause.
        if (!c.sWantCause.empty()) {
            EXPECT_NE(err.text().find("\nCaused by "), std::string::npos) << c.sName;
            EXPECT_NE(err.text().find(c.sWantCause), std::string::npos) << c.sName << err.text();
        }
        EXPECT_TRUE(f.pSecurity->aabyMechParcels.empty()) << c.sName;
    }
}

TEST(ConfigHandshake, DebugLinesNameEachParcel) {
    Fixture f(LOG_DEBUG);
    ::testing::internal::CaptureStdout();
    Error err = processConfigResponse(
        *f.con, configResponseMessage({configParcel(), mechParcel(1), gtwParcel(2)}));
    // The capture ends before the ASSERT, which returns on failure and would otherwise leave
    // stdout redirected.
    const std::string sOut = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.ok()) << err.text();
    const size_t nFirst = sOut.find("Parcel 1 of 3 PCLCONFIGRESP 43\n");
    ASSERT_NE(nFirst, std::string::npos) << sOut;
    EXPECT_NE(sOut.find("Config Response = {M_uFirstSessionNumber:1001 "), std::string::npos);
    // The config response is printed before the numbered list of parcels begins, although it is
    // itself parcel 1.
    EXPECT_LT(sOut.find("Config Response = {"), nFirst);
    EXPECT_NE(sOut.find("Parcel 2 of 3 PCLAUTHMECH 167\n"), std::string::npos);
    EXPECT_NE(sOut.find("GssAppendCommonMechsList SUCCESS\n"), std::string::npos);
    EXPECT_NE(sOut.find("Parcel 3 of 3 PCLGTWCONFIG 165\n"), std::string::npos);
    EXPECT_NE(sOut.find("GtwConfig Response = {M_uSSOSupport:0 "), std::string::npos);
}
