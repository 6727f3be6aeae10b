// The JWT logon mechanism: the client takes the token text out of the logon
// data ("token=" up to the first blank), agrees on keys with the server by
// Diffie-Hellman and sends the token wrapped under those keys. The token is
// not read, decoded or verified here; the server does that.
//
// Token 1 (client info): header {1, 1, 0, caps 0x15, flags 0x3C} and the
// offered cipher suites; the facade appends the trailer. Server info: its
// header and capabilities, P, G, its public key, the selected QOPs.
// Token 2 (encrypted JWT): header {3, 1, 0, caps 1, flags 0x3C}, the
// client's public key and the wrapped JWT; the context is then complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "security/mech/Gssp.h"

namespace norvex {

inline constexpr uint8_t JWT_CTX_NEW = 0;
inline constexpr uint8_t JWT_CTX_SEND_KEYS = 1;
inline constexpr uint8_t JWT_CTX_COMPUTE_KEY = 2;  // never entered
inline constexpr uint8_t JWT_CTX_SETUP_COMPLETE = 3;

// UNIQUEIVKEYEDMIC, ENHANCEDQOP and ASN1WRAPTOKEN in the client-info token;
// UNIQUEIVKEYEDMIC alone in the encrypted-JWT token.
inline constexpr uint32_t JWT_CLIENT_CAPABILITIES = 0x15;
inline constexpr uint32_t JWT_ENCRYPTED_CAPABILITIES = 0x01;

// The logon data's "token=" value: up to the first blank after it, or to the
// end (possibly empty). None: {GSS_S_FAILURE, 16}; two: {GSS_S_FAILURE, 26}.
QvgssStatus jwtParseToken(QvgssLogger& logger, std::string_view logonData, std::string& token);

class jwtSecContext final : public dhSecContext {
  public:
    explicit jwtSecContext(QvgssLogger& logger);

    QvgssStatus gsspAcquireCred(std::string_view userLgnMechName, int64_t credUsage,
                                std::string_view desiredName, uint32_t& timeRec) override;
    QvgssStatus gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in,
                                   uint32_t& retFlags, uint32_t& timeRec, bool& needTrailer,
                                   std::vector<uint8_t>& out) override;

    // "jwtSecContext:0x..."
    std::string String() const override;

    std::vector<uint8_t> userProperties;  // stays empty
    qvatCred jwtCred;                     // principalName: the JWT itself

  private:
    QvgssStatus clientInfo(std::vector<uint8_t>& out);
    QvgssStatus encryptedJWT(std::span<const uint8_t> in, std::vector<uint8_t>& out);
};

std::unique_ptr<gssp> newJwtSecContext(QvgssLogger& logger);

}  // namespace norvex
