// Digest objects: SHA-1, SHA-256 or SHA-512 for plain digests, and HMAC
// keyed once with bytes of the shared secret. Success is major ALG_SUCCESS (1).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "security/alg/AlgQop.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

inline constexpr uint32_t SHA1_VERSION = 0xABCDEF90;
inline constexpr uint32_t SHA256_VERSION = 0xABCDEF96;
inline constexpr uint32_t SHA512_VERSION = 0xABCDEF96;

class algDigestFn {
  public:
    virtual ~algDigestFn() = default;

    virtual QvgssStatus generateDigest(QvgssLogger& logger, std::span<const uint8_t> abyData,
                                       std::vector<uint8_t>& abyDigest) = 0;
    virtual QvgssStatus generateHMAC(QvgssLogger& logger, std::span<const uint8_t> abyData,
                                     std::vector<uint8_t>& abyDigest) = 0;
    virtual QvgssStatus getDigestLength(QvgssLogger& logger, uint32_t& digestLength) = 0;
    // The hash as OpenSSL names it; each use makes a fresh hash state.
    virtual QvgssStatus getHashType(QvgssLogger& logger, const EVP_MD*& pHash) = 0;
    virtual QvgssStatus setKeyInDigestCtx(QvgssLogger& logger, const algQOP& qop,
                                          std::span<const uint8_t> key, uint32_t& keyLen) = 0;
    virtual QvgssStatus verifyDigest(QvgssLogger& logger, std::span<const uint8_t> abyData,
                                     std::span<const uint8_t> abyDigest) = 0;
    // Compares in constant time.
    virtual QvgssStatus verifyHMAC(QvgssLogger& logger, std::span<const uint8_t> abyData,
                                   std::span<const uint8_t> abyDigest) = 0;
};

class algSHACtx final : public algDigestFn {
  public:
    explicit algSHACtx(uint64_t uDigest);
    ~algSHACtx() override;

    QvgssStatus validateAlgSHACtx(QvgssLogger& logger) const;

    QvgssStatus generateDigest(QvgssLogger& logger, std::span<const uint8_t> abyData,
                               std::vector<uint8_t>& abyDigest) override;
    QvgssStatus generateHMAC(QvgssLogger& logger, std::span<const uint8_t> abyData,
                             std::vector<uint8_t>& abyDigest) override;
    QvgssStatus getDigestLength(QvgssLogger& logger, uint32_t& digestLength) override;
    QvgssStatus getHashType(QvgssLogger& logger, const EVP_MD*& pHash) override;
    QvgssStatus setKeyInDigestCtx(QvgssLogger& logger, const algQOP& qop,
                                  std::span<const uint8_t> key, uint32_t& keyLen) override;
    QvgssStatus verifyDigest(QvgssLogger& logger, std::span<const uint8_t> abyData,
                             std::span<const uint8_t> abyDigest) override;
    QvgssStatus verifyHMAC(QvgssLogger& logger, std::span<const uint8_t> abyData,
                           std::span<const uint8_t> abyDigest) override;

    std::vector<uint8_t> md;  // result of the last generating operation
    uint32_t version = 0;
    uint32_t keyLen = 0;
    uint64_t digest = 0;

  private:
    std::vector<uint8_t> m_abyKey;  // the HMAC key; wiped on destruction
};

// Creates the record's digest object for hash code 4, 6 or 7.
QvgssStatus newDigest(algQOP* pQop);

inline constexpr size_t SHA256_DIGEST_SIZE = 32;

// The SHA-256 digest of abyData, for callers outside a security context (the
// browser logon's PKCE challenge); all zero bytes should OpenSSL fail.
std::array<uint8_t, SHA256_DIGEST_SIZE> sha256Digest(std::span<const uint8_t> abyData);

}  // namespace norvex
