// The LDAP logon mechanism: a Diffie-Hellman agreement with the server, the
// logon text (user "@@" password, or the logon data) sent wrapped under the
// agreed keys, and the user's directory properties back. Four tokens:
//
// 1 client init: V1 header {1, 1, 1, 0, 64 + n, caps 0x1D, flags 0}, init
//   message, n bytes of offered cipher suites; the facade adds the trailer.
// 2 server keys: header (FQop = the server's capabilities), init message,
//   P, G, the server's public key, the selected QOPs.
// 3 client keys: header {3, 5, 2} when the server has UNIQUEIVKEYEDMIC, else
//   {1, 2, 2}, the init message with the two lengths, the client's public
//   key, the wrapped logon text.
// 4 user properties: a 16-byte header whose UlMsgLength counts what follows,
//   then property records {DataId, FrameLength, UserNameLength, name, pad}.
//
// The server must announce ELIMINATETOKEN (the four-token exchange).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "security/mech/Gssp.h"

namespace norvex {

inline constexpr uint8_t LDAP_CTX_NEW = 0;
inline constexpr uint8_t LDAP_CTX_SEND_KEYS = 1;
inline constexpr uint8_t LDAP_CTX_COMPUTE_KEY = 2;  // never entered
inline constexpr uint8_t LDAP_CTX_BINDABLE = 3;     // never entered
inline constexpr uint8_t LDAP_CTX_USER_PROPERTIES = 4;
inline constexpr uint8_t LDAP_CTX_SETUP_COMPLETE = 5;

// UNIQUEIVKEYEDMIC, ENHANCEDQOP, ELIMINATETOKEN and ASN1WRAPTOKEN.
inline constexpr uint32_t LDAP_CLIENT_CAPABILITIES = 0x1D;
inline constexpr size_t LDAP_PROPERTY_HEAD_LENGTH = 6;

struct ldapProperty {
    uint16_t dataId = 0;
    uint16_t frameLength = 0;  // the whole record, head included
    uint16_t userNameLength = 0;
    std::string userName;
};

// The property records of a user-properties body, back to back; the records
// read before a failure are kept. Empty input fails {GSS_S_FAILURE, 0}.
QvgssStatus ldapIntNormalizeProps(QvgssLogger& logger, std::span<const uint8_t> aby,
                                  std::vector<ldapProperty>& props);

class ldapSecContext final : public dhSecContext {
  public:
    explicit ldapSecContext(QvgssLogger& logger);

    QvgssStatus gsspAcquireCred(std::string_view userLgnMechName, int64_t credUsage,
                                std::string_view desiredName, uint32_t& timeRec) override;
    QvgssStatus gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in,
                                   uint32_t& retFlags, uint32_t& timeRec, bool& needTrailer,
                                   std::vector<uint8_t>& out) override;

    // "ldapSecContext: 0x..."
    std::string String() const override;
    // The service flags of the context's present state.
    uint32_t serviceFlags() const;

    bool deleg = false;
    bool mutual = false;
    bool trans = false;  // the user properties have arrived
    std::vector<ldapProperty> userProperties;
    std::string srcName;     // stays empty
    std::string targetName;  // stays empty
    qvatCred ldapCred;       // principalName: the logon text sent wrapped

  private:
    QvgssStatus initToken(std::vector<uint8_t>& out);
    QvgssStatus sendKeys(std::span<const uint8_t> in, std::vector<uint8_t>& out);
    QvgssStatus readUserProperties(std::span<const uint8_t> in);
};

std::unique_ptr<gssp> newLdapSecContext(QvgssLogger& logger);

}  // namespace norvex
