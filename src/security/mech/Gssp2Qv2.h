// The QV2 logon mechanism: a two-leg Diffie-Hellman agreement with the
// server that keys the protection of the logon request and later messages.
// Its tokens carry no identity; the credentials follow in the (wrapped)
// logon request.
//
// Token 1: header {1, 1, 1, 0, 64 + n, caps 0x15} + init message + the
// offered cipher suites (n bytes); the facade appends the trailer.
// Server reply: header {1|3, 2, ...} + init message + P + G + server key +
// selected QOPs. Token 2: header {1|3, 1, 2, 0, key length} + client key.
// When the server asked for it, a last reply whose first byte 0 says the
// keys matched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/mech/Gssp.h"

namespace norvex {

inline constexpr uint8_t QV2_CTX_NEW = 0;
inline constexpr uint8_t QV2_CTX_SEND_KEYS = 1;
inline constexpr uint8_t QV2_CTX_COMPUTE_KEY = 2;
inline constexpr uint8_t QV2_CTX_VERIFY_KEY = 3;
inline constexpr uint8_t QV2_CTX_SETUP_COMPLETE = 4;

// The capabilities the client announces: UNIQUEIVKEYEDMIC, ENHANCEDQOP,
// ASN1WRAPTOKEN.
inline constexpr uint32_t QV2_CLIENT_CAPABILITIES = 0x15;
// First byte of the verification reply when the server's key matched.
inline constexpr uint8_t SECRETKEY_MATCHED = 0;

class qv2SecContext final : public dhSecContext {
  public:
    explicit qv2SecContext(QvgssLogger& logger);

    QvgssStatus gsspAcquireCred(std::string_view userLgnMechName, int64_t credUsage,
                                std::string_view desiredName, uint32_t& timeRec) override;
    QvgssStatus gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in,
                                   uint32_t& retFlags, uint32_t& timeRec, bool& needTrailer,
                                   std::vector<uint8_t>& out) override;

    // "qv2SecContext:0x..."
    std::string String() const override;

    std::vector<uint8_t> userProperties;  // not used by QV2
    qvatCred qv2Cred;

  private:
    QvgssStatus initialToken(uint32_t& retFlags, std::vector<uint8_t>& out);
    QvgssStatus sendKeys(std::span<const uint8_t> in, uint32_t& retFlags,
                         std::vector<uint8_t>& out);
    uint32_t serviceFlags(bool bComplete) const;
};

std::unique_ptr<gssp> newQv2SecContext(QvgssLogger& logger);

}  // namespace norvex
