// Quality-of-protection records: the algorithms, key size and mode of one
// protection level, with the cipher and digest objects once keys are set.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace norvex {

class algCipherFn;
class algDigestFn;

// Algorithm codes of `cipher`, `digest` and `keyExchAlg`.
inline constexpr uint64_t QVGSS_ALG_NAME_NONE = 0;
inline constexpr uint64_t QVGSS_ALG_NAME_Blowfish = 1;
inline constexpr uint64_t QVGSS_ALG_NAME_AES = 2;
inline constexpr uint64_t QVGSS_ALG_NAME_MD5 = 3;
inline constexpr uint64_t QVGSS_ALG_NAME_SHA1 = 4;
inline constexpr uint64_t QVGSS_ALG_NAME_DIFFIE_HELLMAN = 5;
inline constexpr uint64_t QVGSS_ALG_NAME_DH = 5;
inline constexpr uint64_t QVGSS_ALG_NAME_SHA256 = 6;
inline constexpr uint64_t QVGSS_ALG_NAME_SHA512 = 7;

// Block modes.
inline constexpr uint64_t QVGSS_MODE_NONE = 0;
inline constexpr uint64_t QVGSS_MODE_CBC = 1;
inline constexpr uint64_t QVGSS_MODE_CFB = 2;
inline constexpr uint64_t QVGSS_MODE_ECB = 3;
inline constexpr uint64_t QVGSS_MODE_OFB = 4;
inline constexpr uint64_t QVGSS_MODE_GCM = 5;
inline constexpr uint64_t QVGSS_MODE_CCM = 6;
inline constexpr uint64_t QVGSS_MODE_CTR = 7;
inline constexpr uint64_t QVGSS_MODE_AEADGCM = 8;
inline constexpr uint64_t QVGSS_MODE_GCM96 = 9;
inline constexpr bool isGcmMode(uint64_t uMode) {
    return uMode == QVGSS_MODE_GCM || uMode == QVGSS_MODE_AEADGCM || uMode == QVGSS_MODE_GCM96;
}

// Paddings.
inline constexpr uint64_t QVGSS_PADDING_NoPadding = 0;
inline constexpr uint64_t QVGSS_PADDING_OAEPWithDIGESTAndMGFPadding = 1;
inline constexpr uint64_t QVGSS_PADDING_PKCS1Padding = 3;
inline constexpr uint64_t QVGSS_PADDING_PKCS5Padding = 4;
inline constexpr uint64_t QVGSS_PADDING_SSL3Padding = 5;

// Key sizes in bits.
inline constexpr uint64_t QVGSS_KEY_LEN_K0 = 0;
inline constexpr uint64_t QVGSS_KEY_LEN_K128 = 128;
inline constexpr uint64_t QVGSS_KEY_LEN_K192 = 192;
inline constexpr uint64_t QVGSS_KEY_LEN_K256 = 256;
inline constexpr uint64_t QVGSS_KEY_LEN_K416 = 416;
inline constexpr uint64_t QVGSS_KEY_LEN_K448 = 448;
inline constexpr uint64_t QVGSS_KEY_LEN_K512 = 512;
inline constexpr uint64_t QVGSS_KEY_LEN_K1024 = 1024;
inline constexpr uint64_t QVGSS_KEY_LEN_K2048 = 2048;
inline constexpr uint64_t QVGSS_KEY_LEN_P_K2048 = 2048;

// QOP levels.
inline constexpr uint64_t QVGSS_C_QOP_DEFAULT = 0;
inline constexpr uint64_t QVGSS_C_QOP_LOW = 1;
inline constexpr uint64_t QVGSS_C_QOP_MEDIUM = 2;
inline constexpr uint64_t QVGSS_C_QOP_HIGH = 3;
inline constexpr uint64_t QVGSS_C_QOP_NO_SUPPORT = 999;

struct algQOP {
    uint64_t version = 0;
    uint64_t cipher = 0;
    uint64_t digest = 0;
    uint64_t keySize = 0;  // bits; sizes the AES key and the HMAC key
    uint64_t mode = 0;
    uint64_t padding = 0;
    uint64_t reserved = 0;
    uint64_t custom = 0;
    // Set by newCipher / newDigest; none in every static record. Copies of a
    // record share the objects.
    std::shared_ptr<algCipherFn> cipherCtx;
    std::shared_ptr<algDigestFn> digestCtx;
};

// One selected QOP; its index in the selected list is its QOP number.
struct algQOPEx {
    algQOP legacyQOP;
    uint64_t mechQOP = 0;  // level 0 to 3
    uint64_t keyExchAlg = 0;
    uint64_t pKeySize = 0;  // bits
    std::vector<uint8_t> hashKey;
};

}  // namespace norvex
