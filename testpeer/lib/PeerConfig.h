// The server's side of the Config handshake: the peer checks each Config
// request byte for byte against the protocol's layout and answers with the
// scenario's parcels (by default a Config Response, the gateway
// configuration and one parcel per logon mechanism).
//
// Use: peer->setHandler(PEER_KIND_CONFIG, configHandler(scenario)).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "TestPeer.h"

namespace norvex::testpeer {

inline constexpr uint8_t PEER_KIND_CONFIG = 10;

// The Config request parcel that every client sends (54 bytes, flavor 166).
const Bytes& expectedConfigRequestParcel();

// Checks a whole Config request message: header version 3, class 1 (not
// wrapped), kind 10, request flags 7, body length, session 0, request number
// 0, character set 191, and the one parcel byte for byte. Returns what
// differs, or the empty text.
std::string checkConfigRequest(const Bytes& abyMessage);

// Limits of item 7 that tests change: the largest request message and the
// largest USING data (which bounds elicited LOB chunks).
struct PeerLimits {
    uint32_t uMaxRequestSize = 7340032;
    uint32_t uMaxUsingDataSize = 1048500;
};

// The peer's Config Response parcel (flavor 43): session and request
// numbering, one IFP, uAMPCount AMPs, the ASCII and UTF8 character sets, and
// items 1, 6, 7, 9, 10, 11, 12, 13 and 14 (version 17.20.03.01).
Bytes defaultConfigResponseParcel(uint16_t uAMPCount = 2, PeerLimits peerLimits = {});

// The gateway configuration (flavor 165): SSO, version 20.00.00.00, node id
// 1, negotiation level 1, TLS with both ports offered.
Bytes defaultGatewayConfigParcel();

// The same with the TLS item's offered ports as given; none: the gateway
// reports no TLS support at all.
struct GatewayPorts {
    uint8_t uLegacy = 1;
    uint8_t uHTTPS = 1;
};
Bytes gatewayConfigParcel(std::optional<GatewayPorts> ports);

// The default gateway configuration plus the browser logon's identity
// provider: item 15 (client id, then URL) and, when a scope is given, item 17.
Bytes identityProviderGatewayParcel(const std::string& sClientID, const std::string& sURL,
                                    const std::string& sScope = {});

// One authentication-mechanism parcel (flavor 167): the OID's DER content
// bytes and, when bDefault, the default-mechanism property.
Bytes authMechParcel(std::span<const uint8_t> abyOidContent, bool bDefault = false);

// The mechanism parcels of QV2 (the default), LDAP, JWT, KRB5 and QVNEGO.
std::vector<Bytes> defaultAuthMechParcels();

// What the peer answers to a Config request.
struct ConfigScenario {
    // Sent verbatim, in order, after a valid request.
    std::vector<Bytes> aabyParcels = defaultReplyParcels();
    // Server time before the reply.
    std::chrono::milliseconds durDelay{0};

    // Config Response, gateway configuration, the five mechanism parcels.
    static std::vector<Bytes> defaultReplyParcels();
};

// What the handler saw: one entry per Config request, empty when the request
// matched the layout.
struct ConfigRequestChecks {
    std::mutex mutex;
    std::vector<std::string> asProblems;

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return asProblems.size();
    }
    std::vector<std::string> problems() {
        std::lock_guard<std::mutex> lock(mutex);
        return asProblems;
    }
};

// The Config handler. A request that differs from the layout is answered with
// a Failure parcel (code 3807) naming the difference; checks, when given,
// records every request's result.
Handler configHandler(ConfigScenario scenario = {},
                      std::shared_ptr<ConfigRequestChecks> pChecks = nullptr);

}  // namespace norvex::testpeer
