// Helpers of the JWT tests: a token made at test time, the server's JWT
// mechanism parcel, and a client facade paired with the test peer's JWT
// server side, driven token by token.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <vector>

#include "PeerJwt.h"
#include "base/Base64.h"
#include "security/MechPair.h"
#include "security/SecurityTestUtil.h"
#include "security/facade/NorvexssoSecurity.h"

namespace norvex::testing {

using Bytes = std::vector<uint8_t>;

// How the made token is signed.
enum class JwtSignature { HS256, None };

// A compact JWT: base64url header and claims, and an HMAC-SHA256 signature
// over them (or an empty signature with "alg":"none").
inline std::string makeTestJwt(const std::string& sSubject, JwtSignature sig) {
    const std::string sHeader = sig == JwtSignature::HS256 ? R"({"alg":"HS256","typ":"JWT"})"
                                                           : R"({"alg":"none","typ":"JWT"})";
    const std::string sClaims =
        R"({"sub":")" + sSubject + R"(","iss":"peer-test","exp":4102444800})";
    auto enc = [](const std::string& s) {
        return base64URLEncode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    std::string sSigned = enc(sHeader) + "." + enc(sClaims);
    if (sig == JwtSignature::None) return sSigned + ".";
    static const char KEY[] = "jwt-test-signing-key-of-32-bytes";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int uLen = 0;
    HMAC(EVP_sha256(), KEY, int(sizeof KEY - 1), reinterpret_cast<const uint8_t*>(sSigned.data()),
         sSigned.size(), mac, &uLen);
    return sSigned + "." + base64URLEncode(std::span<const uint8_t>(mac, uLen));
}

// Authentication-mechanism parcel (flavor 167) naming JWT, without properties.
inline Bytes jwtMechParcel() {
    return {0x00, 0xA7, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x2B,
            0x06, 0x01, 0x04, 0x01, 0x81, 0xE0, 0x1A, 0x04, 0x82, 0x2E, 0x01, 0x04};
}

// A client facade and the peer's JWT server side of one connection.
struct JwtPair : MechPair<testpeer::PeerJwt> {
    explicit JwtPair(testpeer::PeerJwtOptions options, bool bLog = false)
        : MechPair(std::move(options), bLog) {}

    void prepare(const std::string& sLogonData) {
        ASSERT_EQ(sso->GssAppendCommonMechsList(jwtMechParcel()).Major, 0u);
        ASSERT_EQ(sso->GssSetUserMechInfo("JWT", sLogonData).Major, 0u);
        ASSERT_EQ(sso->GssSetMechCharSet(191).Major, 0u);
        uint32_t uMax = 7;
        QvgssStatus st = sso->GssInit("dbhost", "", "", uMax);
        ASSERT_EQ(st.Major, 0u) << st.Err.text();
    }

    // The whole exchange; the last status the client gave.
    QvgssStatus establish(const std::string& sLogonData) {
        prepare(sLogonData);
        return exchange(4);
    }
};

}  // namespace norvex::testing
