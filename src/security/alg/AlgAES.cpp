/*
 * Encrypts and decrypts byte strings with AES through OpenSSL's EVP interface. newCipher puts an
 * unkeyed object into the QOP record, and aesInitializeCipher must then give it a key and a mode
 * before aesEncrypt or aesDecrypt can work. Both run the same mode, IV and key checks and then
 * split: CBC, ECB, OFB and CTR go through runCipher, the GCM modes through gcmSetUp and their own
 * update and final calls. A fresh EVP context serves each operation, so calls share just the
 * stored key, its length and the mode, plus the tag kept from the last GCM encryption.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "base/ForkGate.h"
#include "security/alg/AlgCipher.h"
#include "security/alg/AlgStatus.h"
#include "security/alg/OpenSSLUtil.h"
#include "security/facade/QvgssLogUtil.h"

namespace norvex {

namespace {

constexpr uint64_t MODE_MINIMUM_VALUE = 0;
constexpr uint64_t MODE_MAXIMUM_VALUE = 10;

// Both limits are exclusive, so 1 to 9 pass. The 0 that qopMode holds before aesInitializeCipher
// runs is refused. Passing does not mean supported: the callers test for CFB and CCM separately.
bool modeInBounds(uint64_t uMode) {
    return uMode > MODE_MINIMUM_VALUE && uMode < MODE_MAXIMUM_VALUE;
}

QvgssStatus cipherSuccess() { return QvgssStatus{ALG_SUCCESS, 0, Error()}; }

// A keylen other than 16 or 24 selects the 256-bit variant, so callers must pass one of the
// lengths aesInitializeCipher stores: 16, 24 or 32.
const EVP_CIPHER* evpCipher(size_t keylen, uint64_t uMode) {
    switch (uMode) {
        case QVGSS_MODE_CBC:
            return keylen == 16   ? EVP_aes_128_cbc()
                   : keylen == 24 ? EVP_aes_192_cbc()
                                  : EVP_aes_256_cbc();
        case QVGSS_MODE_ECB:
            return keylen == 16   ? EVP_aes_128_ecb()
                   : keylen == 24 ? EVP_aes_192_ecb()
                                  : EVP_aes_256_ecb();
        case QVGSS_MODE_OFB:
            return keylen == 16   ? EVP_aes_128_ofb()
                   : keylen == 24 ? EVP_aes_192_ofb()
                                  : EVP_aes_256_ofb();
        case QVGSS_MODE_CTR:
            return keylen == 16   ? EVP_aes_128_ctr()
                   : keylen == 24 ? EVP_aes_192_ctr()
                                  : EVP_aes_256_ctr();
        // The GCM modes share this branch. CFB and CCM would land here too, which is why
        // aesEncrypt and aesDecrypt refuse them before they ask for a cipher.
        default:
            return keylen == 16   ? EVP_aes_128_gcm()
                   : keylen == 24 ? EVP_aes_192_gcm()
                                  : EVP_aes_256_gcm();
    }
}

// One unpadded pass of a block or stream mode; ECB without padding treats
// every 16-byte block on its own.
Error runCipher(const EVP_CIPHER* pCipher, std::span<const uint8_t> key,
                std::span<const uint8_t> iv, bool bEncrypt, std::span<const uint8_t> in,
                std::vector<uint8_t>& out) {
    // aesEncrypt and aesDecrypt already hold a ForkSafeSection when they call this, so sections
    // have to nest.
    ForkSafeSection section;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return opensslError("EVP_CIPHER_CTX_new failed");
    // EVP reads a whole block through the IV pointer without knowing the span's length, so the
    // caller must have checked for 16 bytes; the empty IV of ECB becomes null. EVP's padding is
    // turned off because aesEncrypt adds the pad itself and aesDecrypt strips it; left on,
    // encryption would pad twice.
    if (EVP_CipherInit_ex(ctx.get(), pCipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          bEncrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return opensslError("AES cipher set-up failed");
    }
    // The extra block is headroom, since an EVP update may in general write more than it was
    // given; the resize below trims it.
    out.assign(in.size() + AES_BLOCK_LENGTH, 0);
    int nOut = 0;
    int nFinal = 0;
    // With padding off the final call adds no bytes and fails if a block mode is left with a
    // partial block, so CBC and ECB input must be a multiple of 16 bytes.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &nOut, in.data(), static_cast<int>(in.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + nOut, &nFinal) != 1) {
        out.clear();
        return opensslError("AES cipher failed");
    }
    out.resize(static_cast<size_t>(nOut + nFinal));
    return Error();
}

// The order of the three calls matters: the cipher has to be chosen before its IV length can be
// set, and the length has to be set before the IV is read, because EVP otherwise assumes 12 bytes
// for GCM.
Error gcmSetUp(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* pCipher, std::span<const uint8_t> key,
               std::span<const uint8_t> iv, bool bEncrypt) {
    ForkSafeSection section;
    if (EVP_CipherInit_ex(ctx, pCipher, nullptr, nullptr, nullptr, bEncrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) !=
            1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), bEncrypt ? 1 : 0) != 1) {
        return opensslError("GCM set-up failed");
    }
    return Error();
}

}  // namespace

algAESCtx::algAESCtx() = default;

algAESCtx::~algAESCtx() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away.
    if (!m_abyKey.empty()) OPENSSL_cleanse(m_abyKey.data(), m_abyKey.size());
}

QvgssStatus newCipher(algQOP* pQop) {
    if (pQop == nullptr) return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
    if (pQop->cipher != QVGSS_ALG_NAME_AES) {
        // A record with another cipher also loses the object it held, so no AES context from an
        // earlier setting stays attached to it.
        pQop->cipherCtx.reset();
        return algFailure(ALG_ERR_AES_INVALID_QOP);
    }
    // The new object has no key and mode 0; it refuses to encrypt or decrypt until
    // aesInitializeCipher succeeds.
    pQop->cipherCtx = std::make_shared<algAESCtx>();
    return QvgssStatus{ALG_SUCCESS, ALG_S_SUCCESS, Error()};
}

QvgssStatus aesPKCS5Padding(QvgssLogger&, std::span<const uint8_t> unpadded, size_t blockSize,
                            std::vector<uint8_t>& padded) {
    // n runs from 1 to blockSize and is never 0, so the last byte can always be read back as the
    // pad length. With blocks of 16, 5 bytes get 11 bytes of value 11, while 16 bytes get a whole
    // extra block of value 16. blockSize must be non-zero and fit in a byte.
    const size_t n = blockSize - unpadded.size() % blockSize;
    padded.assign(unpadded.begin(), unpadded.end());
    padded.insert(padded.end(), n, static_cast<uint8_t>(n));
    return QvgssStatus{ALG_SUCCESS, 0, Error()};
}

// Checks everything first and changes the object last, so a failed call leaves an earlier key and
// mode in force. It may be called again to replace them.
QvgssStatus algAESCtx::aesInitializeCipher(QvgssLogger& logger, const algQOP& qop,
                                           std::span<const uint8_t> key) {
    ForkSafeSection section;
    QvgssTraceScope trace(logger, "algAESCtxAesInitializeCipher");
    if (version != AES_VERSION) {
        QVGSS_DEBUG(logger, "aesInitializeCipher: algAESCtx %d version does not match expected %d.",
                    version, AES_VERSION);
        return algFailure(ALG_ERR_AES_CTX_NOT_VALID);
    }
    if (qop.cipher != QVGSS_ALG_NAME_AES) {
        QVGSS_DEBUG(logger, "aesInitializeCipher: QOP cipher is not AES: %d", qop.cipher);
        return algFailure(ALG_ERR_AES_INVALID_QOP);
    }
    uint32_t uKeyLen = 0;
    // keySize counts bits, uKeyLen bytes.
    switch (qop.keySize) {
        case 128:
            uKeyLen = 16;
            break;
        case 192:
            uKeyLen = 24;
            break;
        case 256:
            uKeyLen = 32;
            break;
        default:
            QVGSS_DEBUG(logger, "aesInitializeCipher: QOP keySize (%d) not a legal value",
                        qop.keySize);
            return algFailure(ALG_ERR_AES_INVALID_KEY_LENGTH);
    }
    // A longer key is accepted and cut: with keySize 128, a 32-byte secret contributes its first
    // 16 bytes.
    if (key.size() < uKeyLen) {
        QVGSS_DEBUG(logger, "aesInitializeCipher: length of key is less than context keylength");
        return algFailure(ALG_ERR_AES_INSUFFCIENT_KEY);
    }
    // A trial set-up tells whether the library accepts the key.
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // ECB serves for the trial because it needs no IV; the record's own mode plays no part in
    // whether the key is accepted.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), evpCipher(uKeyLen, QVGSS_MODE_ECB), nullptr,
                                   key.data(), nullptr) != 1) {
        Error err = opensslError("AES key set-up failed");
        QVGSS_DEBUG(logger,
                    "aesInitializeCipher: error when generating encryption and decryption keys");
        return algFailure(ALG_ERR_AES_ERROR_ENCRYPT_KEY, err);
    }
    // The old key is wiped before assign, which may free the old buffer or, for a shorter key,
    // leave its tail bytes behind.
    if (!m_abyKey.empty()) OPENSSL_cleanse(m_abyKey.data(), m_abyKey.size());
    m_abyKey.assign(key.begin(), key.begin() + uKeyLen);
    keylen = uKeyLen;
    // The mode is stored unchecked; aesEncrypt, aesDecrypt and aesReturnLength each judge it when
    // they are called.
    qopMode = qop.mode;
    return cipherSuccess();
}

QvgssStatus algAESCtx::aesEncrypt(QvgssLogger& logger, std::span<const uint8_t> source,
                                  std::span<const uint8_t> iv, std::vector<uint8_t>& encrypted,
                                  std::vector<uint8_t>& authTag) {
    ForkSafeSection section;
    QvgssTraceScope trace(logger, "algAESCtxAesEncrypt");
    // Clearing both outputs first means that a failed call leaves them empty. It also means source
    // must not be a view into either vector.
    encrypted.clear();
    authTag.clear();
    if (source.empty()) {
        QVGSS_DEBUG(logger, "aesEncrypt: Input is missing");
        return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
    }
    if (qopMode != QVGSS_MODE_ECB) {
        if (iv.empty()) {
            QVGSS_DEBUG(logger, "aesEncrypt: IV is missing");
            return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
        }
        if (qopMode == QVGSS_MODE_CFB) {
            QVGSS_DEBUG(logger, "CFB legacy mode is no longer supported");
            return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
        }
    }
    if (!modeInBounds(qopMode)) {
        QVGSS_DEBUG(logger, "aesEncrypt: QOP mode value (%d) is out of bounds", qopMode);
        return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
    if (qopMode == QVGSS_MODE_CCM) {
        QVGSS_DEBUG(logger, "Not currently supported");
        return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
    // qopMode is a public member and can be set without a key, so a valid mode alone does not
    // prove that aesInitializeCipher ran.
    if (keylen == 0) {
        QVGSS_DEBUG(logger, "aesEncrypt: cipher has no key");
        return algFailure(ALG_ERR_AES_CTX_NOT_INITIALIZED);
    }
    if (!isGcmMode(qopMode)) {
        // The block and stream modes start from exactly one block of IV.
        if (qopMode != QVGSS_MODE_ECB && iv.size() != AES_BLOCK_LENGTH) {
            QVGSS_DEBUG(logger, "aesEncrypt: Length of iv (%d) is not the AES block length",
                        iv.size());
            return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
        }
        std::vector<uint8_t> abyPadded;
        std::span<const uint8_t> in = source;
        // CTR is the one mode here that keeps the source length. OFB is padded like CBC and ECB
        // although it is a stream mode; aesDecrypt and aesReturnLength count on that, so the three
        // must change together.
        if (qopMode != QVGSS_MODE_CTR) {
            (void)aesPKCS5Padding(logger, source, AES_BLOCK_LENGTH, abyPadded);
            in = abyPadded;
        }
        // An IV supplied with ECB is ignored, not refused.
        const std::span<const uint8_t> ivUsed =
            qopMode == QVGSS_MODE_ECB ? std::span<const uint8_t>() : iv;
        if (Error err =
                runCipher(evpCipher(keylen, qopMode), m_abyKey, ivUsed, true, in, encrypted)) {
            QVGSS_DEBUG(logger, "aesEncrypt: encryption failed: %v", err);
            return algFailure(ALG_ERR_AES_INVALID_PARAMETER, err);
        }
        return cipherSuccess();
    }
    // GCM96 fixes the IV at 12 bytes, which is 96 bits; the other GCM modes take any non-empty IV.
    if (qopMode == QVGSS_MODE_GCM96 && iv.size() != AES_GCM96_IV_LENGTH) {
        QVGSS_DEBUG(logger, "aesEncrypt: Length of iv (%d) doesn't conform to 96 byte requirement",
                    iv.size());
        return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Error err = ctx ? gcmSetUp(ctx.get(), evpCipher(keylen, qopMode), m_abyKey, iv, true)
                    : opensslError("EVP_CIPHER_CTX_new failed");
    std::vector<uint8_t> abyOut(source.size() + AES_BLOCK_LENGTH);
    std::vector<uint8_t> abyTag(AES_GCM_TAG_LENGTH);
    int nOut = 0;
    int nFinal = 0;
    // The test of err comes first so that a null ctx is never used. The tag can be fetched only
    // after the final call, which completes it.
    if (!err && (EVP_EncryptUpdate(ctx.get(), abyOut.data(), &nOut, source.data(),
                                   static_cast<int>(source.size())) != 1 ||
                 EVP_EncryptFinal_ex(ctx.get(), abyOut.data() + nOut, &nFinal) != 1 ||
                 EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG,
                                     static_cast<int>(abyTag.size()), abyTag.data()) != 1)) {
        err = opensslError("GCM seal failed");
    }
    if (err) {
        QVGSS_DEBUG(logger,
                    "aesEncrypt: Could not create new cipher wrapped with GCM, returned error %v",
                    err);
        return algFailure(ALG_ERR_AES_INVALID_PARAMETER, err);
    }
    abyOut.resize(static_cast<size_t>(nOut + nFinal));
    encrypted = std::move(abyOut);
    // The member gets a copy before the move below empties abyTag. The tag is not appended to
    // encrypted, so a caller that wants input for aesDecrypt has to join ciphertext and tag
    // itself.
    auth_tag = abyTag;
    authTag = std::move(abyTag);
    return cipherSuccess();
}

QvgssStatus algAESCtx::aesDecrypt(QvgssLogger& logger, std::span<const uint8_t> encrypted,
                                  std::span<const uint8_t> iv, std::vector<uint8_t>& decrypted) {
    ForkSafeSection section;
    QvgssTraceScope trace(logger, "algAESCtxAesDecrypt");
    // As in aesEncrypt, the output is empty after any failure, and encrypted must not be a view
    // into decrypted.
    decrypted.clear();
    if (encrypted.empty()) {
        QVGSS_DEBUG(logger, "aesDecrypt: Encrypted input is missing");
        return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
    }
    if (qopMode != QVGSS_MODE_ECB) {
        if (iv.empty()) {
            QVGSS_DEBUG(logger, "aesDecrypt: IV is missing");
            return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
        }
        if (qopMode == QVGSS_MODE_CFB) {
            QVGSS_DEBUG(logger, "CFB legacy mode is no longer supported");
            return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
        }
    }
    if (!modeInBounds(qopMode)) {
        QVGSS_DEBUG(logger, "aesDecrypt: QOP mode value (%d) is out of bounds", qopMode);
        return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
    if (qopMode == QVGSS_MODE_CCM) {
        QVGSS_DEBUG(logger, "Not currently supported");
        return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
    if (keylen == 0) {
        QVGSS_DEBUG(logger, "aesDecrypt: cipher has no key");
        return algFailure(ALG_ERR_AES_CTX_NOT_INITIALIZED);
    }
    if (!isGcmMode(qopMode)) {
        if (qopMode != QVGSS_MODE_ECB && iv.size() != AES_BLOCK_LENGTH) {
            QVGSS_DEBUG(logger, "aesDecrypt: Length of iv (%d) is not the AES block length",
                        iv.size());
            return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
        }
        // runCipher would fail on a partial block as well, but this test gives the caller a length
        // error instead of the general parameter error. OFB and CTR work on any length and are
        // exempt.
        if ((qopMode == QVGSS_MODE_CBC || qopMode == QVGSS_MODE_ECB) &&
            encrypted.size() % AES_BLOCK_LENGTH != 0) {
            QVGSS_DEBUG(
                logger,
                "aesDecrypt: Length of encrypted input (%d) is not a multiple of the block length",
                encrypted.size());
            return algFailure(ALG_ERR_AES_INVALID_DATA_LENGTH);
        }
        const std::span<const uint8_t> ivUsed =
            qopMode == QVGSS_MODE_ECB ? std::span<const uint8_t>() : iv;
        std::vector<uint8_t> abyOut;
        if (Error err =
                runCipher(evpCipher(keylen, qopMode), m_abyKey, ivUsed, false, encrypted, abyOut)) {
            QVGSS_DEBUG(logger, "aesDecrypt: decryption failed: %v", err);
            return algFailure(ALG_ERR_AES_INVALID_PARAMETER, err);
        }
        // back() is valid below: the input was not empty, and these modes return as many bytes as
        // they receive.
        if (qopMode != QVGSS_MODE_CTR) {
            // The pad length is the last byte; the pad bytes themselves are
            // not compared, but a length beyond the data is refused.
            const size_t n = abyOut.back();
            if (n > abyOut.size()) {
                QVGSS_DEBUG(logger, "aesDecrypt: pad length (%d) exceeds the decrypted length (%d)",
                            n, abyOut.size());
                return algFailure(ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE);
            }
            // A last byte of 5 in 32 decrypted bytes leaves 27. When the pad length equals the
            // whole length, the result is empty and still a success.
            abyOut.resize(abyOut.size() - n);
        }
        decrypted = std::move(abyOut);
        return cipherSuccess();
    }
    if (qopMode == QVGSS_MODE_GCM96 && iv.size() != AES_GCM96_IV_LENGTH) {
        QVGSS_DEBUG(logger, "aesDecrypt: Length of iv (%d) doesn't conform to 96 byte requirement",
                    iv.size());
        return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
    }
    // This keeps the subtraction below from wrapping round. Exactly 16 bytes pass and are all tag,
    // with no ciphertext.
    if (encrypted.size() < AES_GCM_TAG_LENGTH) {
        QVGSS_DEBUG(logger,
                    "aesDecrypt: Length of encrypted input (%d) is shorter than the GCM tag",
                    encrypted.size());
        return algFailure(ALG_ERR_AES_INVALID_DATA_LENGTH);
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (Error err = ctx ? gcmSetUp(ctx.get(), evpCipher(keylen, qopMode), m_abyKey, iv, false)
                        : opensslError("EVP_CIPHER_CTX_new failed")) {
        QVGSS_DEBUG(logger, "aesDecrypt: Could not create GCM context, returned error %v", err);
        return algFailure(ALG_ERR_AES_INVALID_PARAMETER, err);
    }
    // The tag is the last 16 bytes: an input of 40 bytes splits into 24 of ciphertext and 16 of
    // tag.
    const size_t nText = encrypted.size() - AES_GCM_TAG_LENGTH;
    std::vector<uint8_t> abyTag(encrypted.begin() + static_cast<ptrdiff_t>(nText), encrypted.end());
    std::vector<uint8_t> abyOut(nText + AES_BLOCK_LENGTH);
    int nOut = 0;
    int nFinal = 0;
    // The expected tag has to be set before the final call, because that call does the comparison.
    // Until it succeeds the bytes in abyOut are unauthenticated, so they go to decrypted only
    // afterwards.
    if (EVP_DecryptUpdate(ctx.get(), abyOut.data(), &nOut, encrypted.data(),
                          static_cast<int>(nText)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(abyTag.size()),
                            abyTag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), abyOut.data() + nOut, &nFinal) != 1) {
        Error err = opensslError("cipher: message authentication failed");
        QVGSS_DEBUG(logger, "aesDecrypt: Could not decrypt encrypted bytes, returned error %v",
                    err);
        // Failures of the update and of setting the tag share this code with a real tag mismatch;
        // the attached error tells more.
        return algFailure(ALG_ERR_SHA_INVALID_DIGEST, err);
    }
    abyOut.resize(static_cast<size_t>(nOut + nFinal));
    decrypted = std::move(abyOut);
    return cipherSuccess();
}

// Works from qopMode alone, so it needs a mode but no key.
QvgssStatus algAESCtx::aesReturnLength(QvgssLogger& logger, uint64_t plainDataLength,
                                       uint64_t& encryptedLength) {
    encryptedLength = 0;
    switch (qopMode) {
        case QVGSS_MODE_CBC:
        case QVGSS_MODE_ECB:
        case QVGSS_MODE_OFB:
            // The pad is at least one byte: 20 gives 20 + 16 - 4 = 32, and 32 gives 48.
            encryptedLength =
                plainDataLength + AES_BLOCK_LENGTH - plainDataLength % AES_BLOCK_LENGTH;
            return cipherSuccess();
        case QVGSS_MODE_GCM:
        case QVGSS_MODE_CTR:
        case QVGSS_MODE_AEADGCM:
        case QVGSS_MODE_GCM96:
            // No padding in these modes. For GCM the 16 tag bytes are not counted, since
            // aesEncrypt returns them separately.
            encryptedLength = plainDataLength;
            return cipherSuccess();
        case QVGSS_MODE_CCM:
            QVGSS_DEBUG(logger, "Not currently supported");
            return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
        default:
            QVGSS_DEBUG(logger, "Block mode not supported");
            return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
}

}  // namespace norvex
