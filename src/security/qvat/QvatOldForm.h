// The old wrap form (server without ASN1WRAPTOKEN): no container; the token
// header travels at the end, and integrity comes from a keyed digest
// D = H(message, hashKey, header). Both directions need UNIQUEIVKEYEDMIC,
// whose sequence-numbered header is the cipher's IV and whose per-QOP hash
// key keys the digest.
//
// Integrity only: message, D, header.
// Confidentiality: E(message, D, header), header. No GCM tag travels, so
// GCM QOPs cannot protect old-form messages: the wrap refuses them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/alg/AlgQop.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

// Writes the message length into bytes 4-7 of tokenHdr.
QvgssStatus qvatGenericOldWrap(QvgssLogger& logger, std::span<uint8_t> tokenHdr, const algQOP& qop,
                               std::span<const uint8_t> inMsg, std::span<const uint8_t> hashKey,
                               uint32_t peerCapabilities, std::vector<uint8_t>& outMsg);

// inMsg is the whole received token.
QvgssStatus qvatGenericOldUnwrap(QvgssLogger& logger, const algQOP& qop,
                                 std::span<const uint8_t> inMsg, std::span<const uint8_t> hashKey,
                                 uint32_t peerCapabilities, std::vector<uint8_t>& outMsg);

}  // namespace norvex
