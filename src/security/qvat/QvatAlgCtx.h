// Turns the agreed Diffie-Hellman secret into the keyed cipher and digest
// objects of every selected QOP.
#pragma once

#include <cstdint>
#include <vector>

#include "security/alg/AlgDH.h"
#include "security/alg/AlgQop.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

// qvat capability bits, announced in the first logon tokens and tested in
// the server's mask.
inline constexpr uint32_t UNIQUEIVKEYEDMIC = 1;
inline constexpr uint32_t LOGDATA = 2;
inline constexpr uint32_t ENHANCEDQOP = 4;
inline constexpr uint32_t ELIMINATETOKEN = 8;
inline constexpr uint32_t ASN1WRAPTOKEN = 16;
inline constexpr uint32_t EXPIMPORTCRED = 32;

// For each QOP in order, keys a new cipher and digest object with the secret
// from the QOP's offset (offsets grow by keySize/8) and, with
// UNIQUEIVKEYEDMIC, sets the hash key to the digest of those key bytes.
// Success is {0, 0}; failures carry GSS_S_FAILURE and a qvat code or the
// algorithm layer's code. QOPs keyed before a failing one stay keyed.
QvgssStatus qvatIntSetAlgCtx(QvgssLogger& logger, algDHCtx* pAlgDH, std::vector<algQOPEx>& algQopEx,
                             uint32_t peerCapabilities);

}  // namespace norvex
