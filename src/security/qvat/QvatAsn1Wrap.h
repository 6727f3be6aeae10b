// The DER container of a new-form wrapped message: [E0] holding [C0] the
// protected message, [E1] the token header field by field, [C2] the MAC
// and [C3] the GCM tag (the last two only when non-empty).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/facade/QvgssStatus.h"
#include "security/qvat/Asn1.h"

namespace norvex {

inline constexpr uint8_t WRAPUNWRAPTOKEN_TAG = 0;
inline constexpr uint8_t WRAPUNWRAPTOKEN_MESSAGE_TAG = 0;
inline constexpr uint8_t WRAPUNWRAPTOKEN_TOKENHEADER_TAG = 1;
inline constexpr uint8_t WRAPUNWRAPTOKEN_COMPUTEDMAC_TAG = 2;
inline constexpr uint8_t WRAPUNWRAPTOKEN_AUTH_TAG = 3;

inline constexpr uint8_t TOKENHEADER_VERSION_TAG = 0;
inline constexpr uint8_t TOKENHEADER_MSGTYPE_TAG = 1;
inline constexpr uint8_t TOKENHEADER_FLAGS_TAG = 2;
inline constexpr uint8_t TOKENHEADER_FQOP_TAG = 3;
inline constexpr uint8_t TOKENHEADER_ULMSGLENGTH_TAG = 4;
inline constexpr uint8_t TOKENHEADER_SEQNUMBER_TAG = 5;

QvgssStatus qvatCryptoASN1Encode(std::span<const uint8_t> message,
                                 std::span<const uint8_t> tokenHdr, std::span<const uint8_t> hmac,
                                 std::span<const uint8_t> authTag,
                                 std::vector<uint8_t>& wrappedMsg);

// Children of the container may come in any order; a later one of the same
// tag replaces an earlier one. hmac and authTag may come back empty.
QvgssStatus qvatCryptoASN1Decode(std::span<const uint8_t> wrappedMsg, std::vector<uint8_t>& message,
                                 std::vector<uint8_t>& tokenHdr, std::vector<uint8_t>& hmac,
                                 std::vector<uint8_t>& authTag);

// The [E1] element of the first 16 header bytes.
QvgssStatus qvatASN1EncodeHdr(std::span<const uint8_t> tokenHdr, std::vector<uint8_t>& wrappedHdr);

// The 16 header bytes from an [E1] element with exactly six children.
QvgssStatus qvatASN1DecodeHdr(const asn1Value& tokenHdrParcel, std::vector<uint8_t>& tokenHdr);

}  // namespace norvex
