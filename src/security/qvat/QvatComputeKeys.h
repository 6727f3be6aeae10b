// The client side of the Diffie-Hellman agreement of the key-exchange
// mechanisms, with the group and public key the server sent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/alg/AlgDH.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

// Stores P and G, makes the client's key pair, computes the shared secret
// (it stays in algDH for the key schedule) and returns the client's public key.
QvgssStatus qvatComputeKeys(QvgssLogger& logger, algDHCtx& algDH, std::span<const uint8_t> pValue,
                            std::span<const uint8_t> gValue, std::span<const uint8_t> peerPublicKey,
                            std::vector<uint8_t>& abyPublicKey);

}  // namespace norvex
