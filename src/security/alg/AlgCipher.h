// Cipher objects: AES in the block mode of a QOP record, keyed once with
// bytes of the shared secret. Success is major ALG_SUCCESS (1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/alg/AlgQop.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

inline constexpr uint32_t AES_VERSION = 0x7890ABCD;
inline constexpr size_t AES_BLOCK_LENGTH = 16;
inline constexpr size_t AES_GCM_TAG_LENGTH = 16;
inline constexpr size_t AES_GCM96_IV_LENGTH = 12;

class algCipherFn {
  public:
    virtual ~algCipherFn() = default;

    // GCM modes: encrypted is the ciphertext followed by its 16-byte tag.
    virtual QvgssStatus aesDecrypt(QvgssLogger& logger, std::span<const uint8_t> encrypted,
                                   std::span<const uint8_t> iv,
                                   std::vector<uint8_t>& decrypted) = 0;
    // authTag is set for the GCM modes only.
    virtual QvgssStatus aesEncrypt(QvgssLogger& logger, std::span<const uint8_t> source,
                                   std::span<const uint8_t> iv, std::vector<uint8_t>& encrypted,
                                   std::vector<uint8_t>& authTag) = 0;
    virtual QvgssStatus aesInitializeCipher(QvgssLogger& logger, const algQOP& qop,
                                            std::span<const uint8_t> key) = 0;
    // The length aesEncrypt returns for a source of plainDataLength bytes.
    virtual QvgssStatus aesReturnLength(QvgssLogger& logger, uint64_t plainDataLength,
                                        uint64_t& encryptedLength) = 0;
};

// The AES cipher object.
class algAESCtx final : public algCipherFn {
  public:
    algAESCtx();
    ~algAESCtx() override;

    QvgssStatus aesDecrypt(QvgssLogger& logger, std::span<const uint8_t> encrypted,
                           std::span<const uint8_t> iv, std::vector<uint8_t>& decrypted) override;
    QvgssStatus aesEncrypt(QvgssLogger& logger, std::span<const uint8_t> source,
                           std::span<const uint8_t> iv, std::vector<uint8_t>& encrypted,
                           std::vector<uint8_t>& authTag) override;
    QvgssStatus aesInitializeCipher(QvgssLogger& logger, const algQOP& qop,
                                    std::span<const uint8_t> key) override;
    QvgssStatus aesReturnLength(QvgssLogger& logger, uint64_t plainDataLength,
                                uint64_t& encryptedLength) override;

    uint32_t version = AES_VERSION;
    uint32_t keylen = 0;
    uint64_t qopMode = 0;
    std::vector<uint8_t> auth_tag;

  private:
    std::vector<uint8_t> m_abyKey;  // the first keylen key bytes; wiped on destruction
};

// Creates the record's cipher object: {ALG_SUCCESS, ALG_S_SUCCESS} for AES.
QvgssStatus newCipher(algQOP* pQop);

// The input followed by n bytes of value n, n = blockSize - len % blockSize.
QvgssStatus aesPKCS5Padding(QvgssLogger& logger, std::span<const uint8_t> unpadded,
                            size_t blockSize, std::vector<uint8_t>& padded);

}  // namespace norvex
