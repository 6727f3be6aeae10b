// The new wrap form (server capability ASN1WRAPTOKEN): one message protected
// with one selected QOP; the caller frames the three results in the DER
// container.
//
// Integrity only: MAC = HMAC(message, header); the message travels clear.
// Confidentiality: the message followed by the header is encrypted with the
// header as IV (its last 12 bytes in mode GCM96); modes other than AEADGCM
// and GCM96 add MAC = HMAC(ciphertext). The unwrap checks the MAC before it
// decrypts, and the decrypted copy of the header against the one received.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/alg/AlgQop.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

// Writes the message length into bytes 4-7 of tokenHdr.
QvgssStatus qvatGenericNewWrap(QvgssLogger& logger, std::span<uint8_t> tokenHdr, const algQOP& qop,
                               std::span<const uint8_t> inMsg, std::vector<uint8_t>& outMsg,
                               std::vector<uint8_t>& outMac, std::vector<uint8_t>& authTag);

QvgssStatus qvatGenericNewUnwrap(QvgssLogger& logger, std::span<const uint8_t> tokenHdr,
                                 const algQOP& qop, std::span<const uint8_t> inMsg,
                                 std::span<const uint8_t> inMac, std::span<const uint8_t> authTag,
                                 std::vector<uint8_t>& outMsg);

// The IV of a wrap token: the whole header, or its last 12 bytes in GCM96.
std::span<const uint8_t> qvatHeaderIV(std::span<const uint8_t> tokenHdr, uint64_t uMode);

}  // namespace norvex
