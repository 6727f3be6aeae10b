// Finite-field Diffie-Hellman with the group the server sends: the client's
// key pair and the shared secret of one security context.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "security/alg/AlgQop.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

struct BignumFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

// The group sizes accepted from the server: the offered suites name 2048-bit
// groups, and one exponentiation grows about eightfold per doubling of P, on
// a thread that no cancellation reaches.
inline constexpr int DH_MIN_PRIME_BITS = static_cast<int>(QVGSS_KEY_LEN_P_K2048);
inline constexpr int DH_MAX_PRIME_BITS = 8192;

class algDHCtx {
  public:
    // P and G as unsigned big-endian bytes; the exported lengths become the
    // length of the P bytes. An existing private key stays. A P outside
    // DH_MIN_PRIME_BITS..DH_MAX_PRIME_BITS is refused.
    QvgssStatus storeKeys(QvgssLogger& logger, std::span<const uint8_t> pValue,
                          std::span<const uint8_t> gValue);
    // A private key 0 <= x < P (kept when there is one) and G^x mod P.
    QvgssStatus generateKeys(QvgssLogger& logger);
    // y^x mod P with the server's public key y, which must lie in 2..P-2:
    // the values outside give a secret anyone can predict.
    QvgssStatus generateSecret(QvgssLogger& logger, std::span<const uint8_t> peerPublicKey);
    // Big-endian, right-aligned in pubKeyLen bytes.
    QvgssStatus getPublicKey(QvgssLogger& logger, std::vector<uint8_t>& publicKey);
    // Big-endian without leading zeros, left-aligned in secKeyLen bytes.
    QvgssStatus getSecretKey(QvgssLogger& logger, std::vector<uint8_t>& secretKey);

    BignumPtr privateKey;
    BignumPtr publicKey;
    BignumPtr P;
    BignumPtr G;
    BignumPtr secretKey;
    uint32_t pubKeyLen = 0;
    uint32_t secKeyLen = 0;
};

}  // namespace norvex
