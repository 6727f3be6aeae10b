/*
 * Computes and checks SHA digests and HMACs through OpenSSL's one-shot calls, so no hash state
 * survives between operations. newDigest puts an object into a QOP record, setKeyInDigestCtx gives
 * it a key, and only then do the HMAC methods work; plain digests need no key. The public
 * operations validate the object's fields first, then pick the hash and run hashData or hmacData.
 * The generating methods leave their result in md as well as in the caller's vector, while the
 * verifying ones compute into a local vector and leave md alone.
 */
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/ForkGate.h"
#include "security/alg/AlgDigest.h"
#include "security/alg/AlgStatus.h"
#include "security/alg/OpenSSLUtil.h"
#include "security/facade/QvgssLogUtil.h"

namespace norvex {

namespace {

// The inner status passed up with a new error whose cause is the inner one.
QvgssStatus wrapFailure(const QvgssStatus& inner) {
    return qvgssFailure(inner.Major, inner.Minor, inner.Err);
}

// The output starts at the largest size OpenSSL can produce and is cut to what was written: for
// SHA-256, 64 zero bytes become 32 digest bytes. abyData must not view out, which is overwritten
// before the input is read. On failure out is left empty.
Error hashData(const EVP_MD* pHash, std::span<const uint8_t> abyData, std::vector<uint8_t>& out) {
    ForkSafeSection section;
    out.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int uLen = 0;
    if (EVP_Digest(abyData.data(), abyData.size(), out.data(), &uLen, pHash, nullptr) != 1) {
        out.clear();
        return opensslError("digest failed");
    }
    out.resize(uLen);
    return Error();
}

// Same buffer handling as hashData. The key length is passed to OpenSSL as an int; the callers
// here hand over m_abyKey, which holds at most 32 bytes.
Error hmacData(const EVP_MD* pHash, std::span<const uint8_t> key, std::span<const uint8_t> abyData,
               std::vector<uint8_t>& out) {
    ForkSafeSection section;
    out.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int uLen = 0;
    if (HMAC(pHash, key.data(), static_cast<int>(key.size()), abyData.data(), abyData.size(),
             out.data(), &uLen) == nullptr) {
        out.clear();
        return opensslError("HMAC failed");
    }
    out.resize(uLen);
    return Error();
}

}  // namespace

std::array<uint8_t, SHA256_DIGEST_SIZE> sha256Digest(std::span<const uint8_t> abyData) {
    std::array<uint8_t, SHA256_DIGEST_SIZE> abyDigest{};
    std::vector<uint8_t> abyOut;
    // A false Error means success. Empty input is hashed here like any other, whereas
    // generateDigest refuses it.
    if (!hashData(EVP_sha256(), abyData, abyOut) && abyOut.size() == abyDigest.size()) {
        std::copy(abyOut.begin(), abyOut.end(), abyDigest.begin());
    }
    return abyDigest;
}

// Any code is accepted here, and all but SHA-1 get SHA256_VERSION. With code 3, for example, the
// object is built but validateAlgSHACtx then refuses it, because digest is neither 4, 6 nor 7.
algSHACtx::algSHACtx(uint64_t uDigest)
    : version(uDigest == QVGSS_ALG_NAME_SHA1 ? SHA1_VERSION : SHA256_VERSION), digest(uDigest) {}

algSHACtx::~algSHACtx() {
    if (!m_abyKey.empty()) OPENSSL_cleanse(m_abyKey.data(), m_abyKey.size());
}

// The new object has no key, so setKeyInDigestCtx must follow before any HMAC, even if the
// record's previous object was keyed. Copies of the record made earlier keep sharing the old
// object.
QvgssStatus newDigest(algQOP* pQop) {
    if (pQop == nullptr) return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
    switch (pQop->digest) {
        case QVGSS_ALG_NAME_SHA1:
        case QVGSS_ALG_NAME_SHA256:
        case QVGSS_ALG_NAME_SHA512:
            pQop->digestCtx = std::make_shared<algSHACtx>(pQop->digest);
            return algSuccess();
        default:
            // An unsupported code also drops an object from an earlier call, so the record cannot
            // go on using a digest that no longer matches its code.
            pQop->digestCtx.reset();
            return algFailure(ALG_ERR_AES_INVALID_QOP);
    }
}

// version and digest are public and can change after construction, so the operations repeat this
// check. The two fields are tested separately, not against each other.
QvgssStatus algSHACtx::validateAlgSHACtx(QvgssLogger&) const {
    if (version != SHA1_VERSION && version != SHA256_VERSION)
        return algFailure(ALG_ERR_SHA_CTX_NOT_VALID);
    if (digest != QVGSS_ALG_NAME_SHA1 && digest != QVGSS_ALG_NAME_SHA256 &&
        digest != QVGSS_ALG_NAME_SHA512) {
        return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
    }
    return algSuccess();
}

// pHash is null after a failure.
QvgssStatus algSHACtx::getHashType(QvgssLogger&, const EVP_MD*& pHash) {
    pHash = nullptr;
    switch (digest) {
        case QVGSS_ALG_NAME_SHA1:
            pHash = EVP_sha1();
            break;
        case QVGSS_ALG_NAME_SHA256:
            pHash = EVP_sha256();
            break;
        case QVGSS_ALG_NAME_SHA512:
            pHash = EVP_sha512();
            break;
        default:
            return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
    }
    return algSuccess();
}

// The length is in bytes, and 0 after a failure.
QvgssStatus algSHACtx::getDigestLength(QvgssLogger&, uint32_t& digestLength) {
    digestLength = 0;
    switch (digest) {
        case QVGSS_ALG_NAME_SHA1:
            digestLength = 20;
            break;
        case QVGSS_ALG_NAME_SHA256:
            digestLength = 32;
            break;
        case QVGSS_ALG_NAME_SHA512:
            digestLength = 64;
            break;
        default:
            return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
    }
    return algSuccess();
}

// The key size comes from qop.keySize in bits, not from the hash, and the leading bytes of key are
// used: with keySize 256 and a 256-byte secret, the first 32 bytes become the HMAC key. uKeyLen
// reports the length taken and stays 0 on failure; the member keyLen is a separate value.
QvgssStatus algSHACtx::setKeyInDigestCtx(QvgssLogger& logger, const algQOP& qop,
                                         std::span<const uint8_t> key, uint32_t& uKeyLen) {
    uKeyLen = 0;
    if (QvgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "setKeyInDigestCtx: validateAlgSHACtx failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    // The 16-byte minimum is tested before the record's size. A 10-byte key fails here whatever
    // keySize says, while a 20-byte key with keySize 192 passes and fails below for want of 24
    // bytes.
    if (key.size() < 16) return algFailure(ALG_ERR_DIGEST_INSUFFCIENT_MIN_KEY);
    switch (qop.keySize) {
        case 128:
            keyLen = 16;
            break;
        case 192:
            keyLen = 24;
            break;
        case 256:
            keyLen = 32;
            break;
        default:
            return algFailure(ALG_ERR_DIGEST_INVALID_KEY_LENGTH);
    }
    if (key.size() < keyLen) {
        // keyLen stays set without a key, as the object is not used after a failure
        return algFailure(ALG_ERR_DIGEST_INSUFFCIENT_KEY);
    }
    // The old key is wiped before the assignment, since growing from 16 to 32 bytes may free the
    // old buffer with its contents still in it.
    if (!m_abyKey.empty()) OPENSSL_cleanse(m_abyKey.data(), m_abyKey.size());
    m_abyKey.assign(key.begin(), key.begin() + keyLen);
    uKeyLen = keyLen;
    return algSuccess();
}

// Computes into md and copies the result out. abyDigest is emptied first, so after a failure the
// caller holds no stale HMAC.
QvgssStatus algSHACtx::generateHMAC(QvgssLogger& logger, std::span<const uint8_t> abyData,
                                    std::vector<uint8_t>& abyDigest) {
    abyDigest.clear();
    if (QvgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "generateHMAC: validateAlgSHACtx failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    if (abyData.empty()) return algFailure(ALG_ERR_SHA_INVALID_PARAMETER);
    // Comparing the sizes also catches a first keying that failed midway: keySize 256 with a
    // 20-byte key leaves keyLen at 32 and m_abyKey empty, and 0 differs from 32.
    if (keyLen == 0 || m_abyKey.size() != keyLen)
        return algFailure(ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
    const EVP_MD* pHash = nullptr;
    if (QvgssStatus st = getHashType(logger, pHash); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "generateHMAC: getHashType failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    uint32_t uLen = 0;
    if (QvgssStatus st = getDigestLength(logger, uLen); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "generateHMAC: getDigestLength failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    if (Error err = hmacData(pHash, m_abyKey, abyData, md))
        return algFailure(ALG_ERR_HMAC_GENERATE_FAILED, err);
    // Both lengths are 20 for SHA-1, 32 for SHA-256 and 64 for SHA-512; the minimum keeps the end
    // iterator inside md.
    abyDigest.assign(md.begin(), md.begin() + std::min<size_t>(uLen, md.size()));
    return algSuccess();
}

// Recomputes the HMAC over abyData with the stored key and compares. The key is checked before the
// parameters, so an unkeyed object given empty data reports the missing key, where generateHMAC
// would report the parameter.
QvgssStatus algSHACtx::verifyHMAC(QvgssLogger& logger, std::span<const uint8_t> abyData,
                                  std::span<const uint8_t> abyDigest) {
    if (QvgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "verifyHMAC: validateAlgSHACtx failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    if (keyLen == 0 || m_abyKey.size() != keyLen)
        return algFailure(ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
    if (abyData.empty() || abyDigest.empty()) return algFailure(ALG_ERR_SHA_INVALID_PARAMETER);
    const EVP_MD* pHash = nullptr;
    if (QvgssStatus st = getHashType(logger, pHash); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "verifyHMAC: getHashType failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    std::vector<uint8_t> abyComputed;
    // A failed computation has its own minor code and a cause, which sets it apart from a mismatch
    // below.
    if (Error err = hmacData(pHash, m_abyKey, abyData, abyComputed)) {
        return algFailure(ALG_ERR_HMAC_GENERATE_FAILED, err);
    }
    // A keyed digest is compared in constant time; a truncated one never verifies.
    if (abyComputed.size() != abyDigest.size() ||
        CRYPTO_memcmp(abyComputed.data(), abyDigest.data(), abyComputed.size()) != 0) {
        return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
    }
    return algSuccess();
}

// Needs no key. Empty data is an error, not the digest of an empty message.
QvgssStatus algSHACtx::generateDigest(QvgssLogger& logger, std::span<const uint8_t> abyData,
                                      std::vector<uint8_t>& abyDigest) {
    abyDigest.clear();
    if (QvgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "generateDigest: validateAlgSHACtx failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    if (abyData.empty()) return algFailure(ALG_ERR_SHA_INVALID_PARAMETER);
    const EVP_MD* pHash = nullptr;
    if (QvgssStatus st = getHashType(logger, pHash); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "generateDigest: getHashType failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    uint32_t uLen = 0;
    if (QvgssStatus st = getDigestLength(logger, uLen); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "generateDigest: getDigestLength failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    if (Error err = hashData(pHash, abyData, md))
        return algFailure(ALG_ERR_SHA_INVALID_DIGEST, err);
    abyDigest = md;
    return algSuccess();
}

// A mismatch and a failed hash computation return the same minor code; only the latter passes on
// OpenSSL's error as cause.
QvgssStatus algSHACtx::verifyDigest(QvgssLogger& logger, std::span<const uint8_t> abyData,
                                    std::span<const uint8_t> abyDigest) {
    if (QvgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "verifyDigest: validateAlgSHACtx failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    if (abyData.empty() || abyDigest.empty()) return algFailure(ALG_ERR_SHA_INVALID_PARAMETER);
    const EVP_MD* pHash = nullptr;
    if (QvgssStatus st = getHashType(logger, pHash); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "verifyDigest: getHashType failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return wrapFailure(st);
    }
    std::vector<uint8_t> abyComputed;
    if (Error err = hashData(pHash, abyData, abyComputed))
        return algFailure(ALG_ERR_SHA_INVALID_DIGEST, err);
    // The sizes must match before the bytes are compared, because CRYPTO_memcmp reads the same
    // count from both buffers and would run past a shorter abyDigest.
    if (abyComputed.size() != abyDigest.size() ||
        CRYPTO_memcmp(abyComputed.data(), abyDigest.data(), abyComputed.size()) != 0) {
        return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
    }
    return algSuccess();
}

}  // namespace norvex
