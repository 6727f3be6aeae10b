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

// Refuses a selection this client must not use: a block mode it does not
// run (ECB, which shows equal blocks; CFB, CCM, unknown codes), or, from a
// server without UNIQUEIVKEYEDMIC, a mode whose safety needs a fresh IV per
// message (OFB, GCM, CTR, AEADGCM, GCM96): the version-1 header that serves
// as IV then never changes, so two messages would share a keystream. CBC
// stays usable. Success is {0, 0}; a refusal is GSS_S_FAILURE with
// QVAT_ERR_INVALID_INPUT and an error naming the QOP and its mode.
QvgssStatus qvatIntCheckQopModes(QvgssLogger& logger, const std::vector<algQOPEx>& algQopEx,
                                 uint32_t peerCapabilities);

// For each QOP in order, keys a new cipher and digest object with the secret
// from the QOP's offset (offsets grow by keySize/8) and, with
// UNIQUEIVKEYEDMIC, sets the hash key to the digest of those key bytes.
// The modes are checked first (qvatIntCheckQopModes), before any QOP is keyed.
// Success is {0, 0}; failures carry GSS_S_FAILURE and a qvat code or the
// algorithm layer's code. QOPs keyed before a failing one stay keyed.
QvgssStatus qvatIntSetAlgCtx(QvgssLogger& logger, algDHCtx* pAlgDH, std::vector<algQOPEx>& algQopEx,
                             uint32_t peerCapabilities);

}  // namespace norvex
