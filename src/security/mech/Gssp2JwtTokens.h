// The three tokens of the JWT logon, all trees of private-class DER
// elements ([Cn] primitive 0xC0 + n, [En] constructed 0xE0 + n):
//
//   client info   [E0]{ header, [C1] offered cipher suites }
//   server info   [E1]{ header, key exchange, QOP parcel (tag 2) }, any order
//   encrypted JWT [E2]{ header, [E1]{[C0]00, [E1]{[C2] client key}}, [C2] payload }
//
// A header is [E0]{[C0] version, [C1] msgType, [C2] clientOrServer,
// [C3] capabilities, [C4] requestFlags}; the payload is the wrapped form of
// [E0]{[C0] the JWT}. The routines keep no state and log nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/facade/QvgssStatus.h"
#include "security/qvat/Asn1.h"

namespace norvex {

inline constexpr uint8_t CLIENT_INFO_TOKEN_TAG = 0;
inline constexpr uint8_t SERVER_INFO_TOKEN_TAG = 1;
inline constexpr uint8_t ENCRYPTED_JWT_TAG = 2;
inline constexpr uint8_t CLIENT_INFO_TOKEN_TOKENHEADER_TAG = 0;
inline constexpr uint8_t CLIENT_INFO_TOKEN_CIPHERSUITE_TAG = 1;
inline constexpr uint8_t SERVER_INFO_TOKEN_TOKENHEADER_TAG = 0;
inline constexpr uint8_t SERVER_INFO_KEYEXCHANGE_PARAMS_TAG = 1;
inline constexpr uint8_t SERVER_INFO_QOPPARCEL_TAG = 2;
inline constexpr uint8_t ENCRYPTED_JWT_TOKENHEADER_TAG = 0;
inline constexpr uint8_t ENCRYPTED_JWT_KEYEXCHANGE_PARAMS_TAG = 1;
inline constexpr uint8_t ENCRYPTED_PAYLOAD_TAG = 2;
inline constexpr uint8_t JWT_TOKENHEADER_VERSION_TAG = 0;
inline constexpr uint8_t JWT_TOKENHEADER_MSGTYPE_TAG = 1;
inline constexpr uint8_t JWT_TOKENHEADER_CLIENTORSERVER_TAG = 2;
inline constexpr uint8_t JWT_TOKENHEADER_CAPABILITY_TAG = 3;
inline constexpr uint8_t JWT_TOKENHEADER_REQUESTFLAG_TAG = 4;
inline constexpr uint8_t KEYEXCHANGE_PARAMS_TYPE_TAG = 0;
inline constexpr uint8_t DIFFIE_HELLMAN = 0;
inline constexpr uint8_t DH_KEYEXCHANGE_PARAMS_TAG = 1;
inline constexpr uint8_t DH_KEYEXCHANGE_PARAMS_P_TAG = 0;
inline constexpr uint8_t DH_KEYEXCHANGE_PARAMS_G_TAG = 1;
inline constexpr uint8_t DH_KEYEXCHANGE_PARAMS_PEERPUBLICKEY_TAG = 2;
inline constexpr uint8_t JWT_ENCRYPTEDPAYLOAD_TAG = 0;
inline constexpr uint8_t ENCRYPTEDPAYLOAD_PARAMS_JWTTOKEN_TAG = 0;
inline constexpr uint8_t ENCRYPTEDPAYLOAD_PARAMS_EXTLOGDATA_TAG = 1;  // reserved, never written

struct jwtTokenHeader {
    uint8_t version = 0;
    uint8_t msgType = 0;
    uint8_t clientOrServer = 0;
    uint32_t capabilities = 0;
    uint8_t requestFlags = 0;
};

// Writers: an empty argument fails {GSS_S_FAILURE, QVGSS_ERR_INVALID_ARGUMENT}
// with an empty result.
QvgssStatus jwtEncodeHdr(const jwtTokenHeader& hdr, std::vector<uint8_t>& out);
QvgssStatus jwtEncodeKeyExchange(std::span<const uint8_t> publicKey, std::vector<uint8_t>& out);
QvgssStatus jwtEncodeJWT(std::span<const uint8_t> jwt, std::vector<uint8_t>& out);
QvgssStatus jwtEncodeEncryptedJWT(const jwtTokenHeader& hdr, std::span<const uint8_t> publicKey,
                                  std::span<const uint8_t> payload, std::vector<uint8_t>& out);
QvgssStatus jwtEncodeClientInfo(const jwtTokenHeader& hdr, std::span<const uint8_t> cipherSuites,
                                std::vector<uint8_t>& out);

// Readers: on failure they return what they had read before it.
QvgssStatus jwtDecodeHdr(const asn1Value& v, jwtTokenHeader& hdr);
QvgssStatus jwtDecodeKeyExchange(const asn1Value& v, std::vector<uint8_t>& p,
                                 std::vector<uint8_t>& g, std::vector<uint8_t>& peerPublicKey);
// The server-info token; a child that is missing leaves its results empty
// (the header all zero): the mechanism's later steps refuse them.
QvgssStatus jwtDecodeServerInfo(std::span<const uint8_t> token, jwtTokenHeader& hdr,
                                std::vector<uint8_t>& p, std::vector<uint8_t>& g,
                                std::vector<uint8_t>& peerPublicKey, std::vector<uint8_t>& qops);

}  // namespace norvex
