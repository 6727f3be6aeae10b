// The gateway's configuration: single sign-on and TLS support, the ports it
// offers, the identity provider of the browser logon, the negotiation level.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "wire/Config.h"

namespace norvex {

struct gtwConfig {
    uint8_t M_uSSOSupport = 0;
    std::vector<uint8_t> m_abyQVGSSVersion;
    std::string M_sQVGSSVersion;
    bool M_bUTF16Credentials = false;
    uint16_t M_uGatewayNodeId = 0;
    bool M_bRecoverableProtocol = false;
    bool M_bControlData = false;
    bool M_bRedrive = false;
    uint8_t M_uSecurityPolicy = 0;
    uint8_t M_uNegoMech = 0;
    std::string M_sIdentityProviderClientID;
    std::string M_sIdentityProviderURL;
    bool M_bSupportsTLS = false;
    uint8_t M_byOffersLegacyPort = 0;
    uint8_t M_byOffersHTTPSPort = 0;
    std::string M_sOIDCScope;
};

// Calls f(field name, JSON name or empty, field) for every field in order.
template <class G, class F>
void forEachGtwConfigField(G& g, F&& f) {
#define NORVEX_GTW_FIELD(name) f(#name, configJsonName(#name), g.name)
    NORVEX_GTW_FIELD(M_uSSOSupport);
    NORVEX_GTW_FIELD(m_abyQVGSSVersion);
    NORVEX_GTW_FIELD(M_sQVGSSVersion);
    NORVEX_GTW_FIELD(M_bUTF16Credentials);
    NORVEX_GTW_FIELD(M_uGatewayNodeId);
    NORVEX_GTW_FIELD(M_bRecoverableProtocol);
    NORVEX_GTW_FIELD(M_bControlData);
    NORVEX_GTW_FIELD(M_bRedrive);
    NORVEX_GTW_FIELD(M_uSecurityPolicy);
    NORVEX_GTW_FIELD(M_uNegoMech);
    NORVEX_GTW_FIELD(M_sIdentityProviderClientID);
    NORVEX_GTW_FIELD(M_sIdentityProviderURL);
    NORVEX_GTW_FIELD(M_bSupportsTLS);
    NORVEX_GTW_FIELD(M_byOffersLegacyPort);
    NORVEX_GTW_FIELD(M_byOffersHTTPSPort);
    NORVEX_GTW_FIELD(M_sOIDCScope);
#undef NORVEX_GTW_FIELD
}

// Reads a gateway-configuration parcel from its header on; the bytes may run
// on past the parcel, whose header's length bounds what is read. uLog is the
// connection's log mask. A header or item switch cut short, an item length
// below its 4-byte header or past the parcel's end, and item data shorter
// than what its id needs give an error.
Result<gtwConfig> parseGtwConfig(uint64_t uLog, std::span<const uint8_t> abyParcel);
// The same into gtw, returning the problem's text (empty on success).
std::string parseGtwConfigInto(uint64_t uLog, std::span<const uint8_t> abyParcel, gtwConfig& gtw);

// The record as Go's "%+v" writes a record.
std::string formatGtwConfig(const gtwConfig& gtw);

// A gateway configuration with no field set: a session's before the gateway
// sent one. Never destroyed; built at start-up.
const gtwConfig& emptyGtwConfig();

}  // namespace norvex
