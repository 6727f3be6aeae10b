/*
 * Protects or opens one message under a 16-byte token header, with an HMAC alone or with AES, as
 * the CONFIDENTIALITY flag in that header says. The wrap first stores the final length in the
 * header and then feeds that header to the HMAC or the cipher, so both sides must work on
 * identical header bytes. The unwrap repeats the computation on the received header and fills its
 * output only once its checks have passed. Nothing is kept between calls: the algorithm contexts
 * and the mode come in with the QOP.
 */
#include "security/qvat/QvatNewForm.h"

#include <openssl/crypto.h>

#include "security/alg/AlgCipher.h"
#include "security/alg/AlgDigest.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/qvat/QvatTokenHeader.h"

namespace norvex {

namespace {

// In these modes the cipher's tag authenticates the ciphertext, so wrap and unwrap leave out the
// separate HMAC.
bool isAeadMode(uint64_t uMode) { return uMode == QVGSS_MODE_AEADGCM || uMode == QVGSS_MODE_GCM96; }

std::vector<uint8_t> concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    std::vector<uint8_t> out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

// For GCM96 the view starts at 16 - 12 = 4 and so covers bytes 4-15, which in the version-3 layout
// are the length and the sequence number. The length must therefore be final before the IV is
// used, and a sequence number must not repeat under one key, since GCM needs a fresh IV per
// message. tokenHdr must hold at least 16 bytes, as first() does not check, and must outlive the
// result.
std::span<const uint8_t> qvatHeaderIV(std::span<const uint8_t> tokenHdr, uint64_t uMode) {
    const std::span<const uint8_t> h = tokenHdr.first(QVAT_TOKEN_HEADER_LENGTH);
    return uMode == QVGSS_MODE_GCM96 ? h.subspan(QVAT_TOKEN_HEADER_LENGTH - AES_GCM96_IV_LENGTH)
                                     : h;
}

// The outputs are cleared before inMsg is read, so inMsg must not be a view of one of them. The
// length bytes of tokenHdr may already be changed when a later step fails.
QvgssStatus qvatGenericNewWrap(QvgssLogger& logger, std::span<uint8_t> tokenHdr, const algQOP& qop,
                               std::span<const uint8_t> inMsg, std::vector<uint8_t>& outMsg,
                               std::vector<uint8_t>& outMac, std::vector<uint8_t>& authTag) {
    QvgssTraceScope trace(logger, "qvatGenericNewWrap");
    outMsg.clear();
    outMac.clear();
    authTag.clear();
    uint8_t uFlags = 0;
    if (QvgssStatus st = qvatIntGetFlags(tokenHdr, uFlags); st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "qvatGenericNewWrap: qvatIntGetFlags failed");
        return gssFailure(QVAT_ERR_INT_FAILURE, st.Err);
    }
    // The digest context is required in the AEAD modes too, although no HMAC is computed there.
    if (!qop.digestCtx) {
        QVGSS_DEBUG(logger, "qvatGenericNewWrap: digestFn is null %v", FmtArg::text("{no digest}"));
        return gssFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    // A view, not a copy: the length written through tokenHdr further down shows up in hdr as
    // well. The size is known to be enough because qvatIntGetFlags refuses headers under 16 bytes.
    const std::span<const uint8_t> hdr = tokenHdr.first(QVAT_TOKEN_HEADER_LENGTH);
    if ((uFlags & CONFIDENTIALITY) == 0) {
        // The length goes in before the HMAC is taken, because the HMAC covers the header. A
        // message of 100 bytes gives 100 + 2 * 16 = 132.
        QVGSS_DEBUG(logger, "qvatGenericNewWrap: integrity only");
        (void)qvatIntSetMsgLength(
            static_cast<uint32_t>(inMsg.size() + 2 * QVAT_TOKEN_HEADER_LENGTH), tokenHdr);
        if (QvgssStatus st = qop.digestCtx->generateHMAC(logger, concat(inMsg, hdr), outMac);
            st.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger, "qvatGenericNewWrap: generateHMAC failed: %d", st.Major);
            outMac.clear();
            return gssFailure(st.Minor, st.Err);
        }
        outMsg.assign(inMsg.begin(), inMsg.end());
        return QvgssStatus{};
    }
    if (!qop.cipherCtx) {
        QVGSS_DEBUG(logger, "qvatGenericNewWrap: cipherFN is null");
        return gssFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    // The ciphertext length is asked for ahead of the encryption because it becomes part of the
    // header, which serves as IV and is also encrypted behind the message. Setting it afterwards
    // would make the two copies differ and the unwrap refuse the token.
    uint64_t uEncrypted = 0;
    if (QvgssStatus st = qop.cipherCtx->aesReturnLength(
            logger, QVAT_TOKEN_HEADER_LENGTH + inMsg.size(), uEncrypted);
        st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatGenericNewWrap: aesReturnLength failed: %d", st.Major);
        return gssFailure(st.Minor, st.Err);
    }
    (void)qvatIntSetMsgLength(static_cast<uint32_t>(QVAT_TOKEN_HEADER_LENGTH + uEncrypted),
                              tokenHdr);
    std::vector<uint8_t> abyPlain = concat(inMsg, hdr);
    QvgssStatus st =
        qop.cipherCtx->aesEncrypt(logger, abyPlain, qvatHeaderIV(hdr, qop.mode), outMsg, authTag);
    // Wiped before the status is tested, so that the failure path leaves no plaintext copy here
    // either.
    OPENSSL_cleanse(abyPlain.data(), abyPlain.size());
    if (st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatGenericNewWrap: aesEncrypt failed: %d", st.Major);
        outMsg.clear();
        authTag.clear();
        return gssFailure(st.Minor, st.Err);
    }
    QVGSS_DEBUG(logger,
                "qvatGenericNewWrap: aesEncrypt encrypted message length: %d authTag length %d",
                outMsg.size(), authTag.size());
    // The HMAC covers the ciphertext alone; the header is bound through its encrypted copy, which
    // the unwrap compares.
    if (!isAeadMode(qop.mode)) {
        if (QvgssStatus stMac = qop.digestCtx->generateHMAC(logger, outMsg, outMac);
            stMac.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger, "qvatGenericNewWrap: generateHMAC failed: %d", stMac.Major);
            outMsg.clear();
            outMac.clear();
            authTag.clear();
            return gssFailure(stMac.Minor, stMac.Err);
        }
        if (logger.HasDebugLog()) logger.DebugLog("qvatGenericNewWrap hmac:\n" + hexDump(outMac));
    }
    return QvgssStatus{};
}

QvgssStatus qvatGenericNewUnwrap(QvgssLogger& logger, std::span<const uint8_t> tokenHdr,
                                 const algQOP& qop, std::span<const uint8_t> inMsg,
                                 std::span<const uint8_t> inMac, std::span<const uint8_t> authTag,
                                 std::vector<uint8_t>& outMsg) {
    QvgssTraceScope trace(logger, "qvatGenericNewUnwrap");
    outMsg.clear();
    uint8_t uFlags = 0;
    if (QvgssStatus st = qvatIntGetFlags(tokenHdr, uFlags); st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "qvatGenericNewUnwrap: qvatIntGetFlags failed");
        return gssFailure(QVAT_ERR_INT_FAILURE, st.Err);
    }
    const std::span<const uint8_t> hdr = tokenHdr.first(QVAT_TOKEN_HEADER_LENGTH);
    // The flags were read before this test, but they are acted on only after it, when byte 2 is
    // known to be the version-3 flags field.
    if (hdr[0] != VERSION3 || hdr[1] != ENCRYPTMSG2) {
        QVGSS_DEBUG(logger, "qvatGenericNewUnwrap: Invalid token header.");
        return gssFailure(QVAT_ERR_INVALID_TOKEN);
    }
    if (!qop.digestCtx) {
        QVGSS_DEBUG(logger, "qvatGenericNewUnwrap: digestFn is null %v",
                    FmtArg::text("{no digest}"));
        return gssFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    if ((uFlags & CONFIDENTIALITY) == 0) {
        if (inMac.empty()) {
            QVGSS_DEBUG(logger, "qvatGenericNewUnwrap: Missing HMAC - HMAC is required.");
            return gssFailure(QVAT_ERR_INVALID_TOKEN);
        }
        // Same input order as in the wrap: message, then header with its length already set.
        if (QvgssStatus st = qop.digestCtx->verifyHMAC(logger, concat(inMsg, hdr), inMac);
            st.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger, "qvatGenericNewUnwrap: verifyHMAC failed: %d", st.Major);
            return gssFailure(st.Minor, st.Err);
        }
        outMsg.assign(inMsg.begin(), inMsg.end());
        return QvgssStatus{};
    }
    if (!qop.cipherCtx) {
        QVGSS_DEBUG(logger, "qvatGenericNewUnwrap: cipherFN is null");
        return gssFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    // Checked before decryption, so that altered ciphertext never reaches the CBC padding step.
    if (!isAeadMode(qop.mode)) {
        if (inMac.empty()) return gssFailure(QVAT_ERR_INVALID_TOKEN);
        if (QvgssStatus st = qop.digestCtx->verifyHMAC(logger, inMsg, inMac);
            st.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger, "qvatGenericNewUnwrap: verifyHMAC failed: %d", st.Major);
            return gssFailure(st.Minor, st.Err);
        }
    }
    std::vector<uint8_t> abyPlain;
    // The tag is handed to aesDecrypt at the end of the ciphertext; an empty authTag leaves the
    // input as it was.
    const std::vector<uint8_t> abyCipher = concat(inMsg, authTag);
    if (QvgssStatus st =
            qop.cipherCtx->aesDecrypt(logger, abyCipher, qvatHeaderIV(hdr, qop.mode), abyPlain);
        st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatGenericNewUnwrap: aesDecrypt failed: %d", st.Major);
        return gssFailure(st.Minor, st.Err);
    }
    // Without this test the subtraction below would wrap around for a short plaintext.
    if (abyPlain.size() < QVAT_TOKEN_HEADER_LENGTH) {
        QVGSS_DEBUG(logger,
                    "qvatGenericNewUnwrap: decrypted message must contain the token header.");
        OPENSSL_cleanse(abyPlain.data(), abyPlain.size());
        return gssFailure(QVAT_ERR_INT_FAILURE);
    }
    const size_t nMsg = abyPlain.size() - QVAT_TOKEN_HEADER_LENGTH;
    // The sender's encrypted copy of the header must be the header received:
    // otherwise its sequence number (and in CBC the first block) could be
    // changed on the way unnoticed.
    if (CRYPTO_memcmp(abyPlain.data() + nMsg, hdr.data(), QVAT_TOKEN_HEADER_LENGTH) != 0) {
        QVGSS_DEBUG(logger,
                    "qvatGenericNewUnwrap: decrypted token header differs from the token header.");
        OPENSSL_cleanse(abyPlain.data(), abyPlain.size());
        return gssFailure(QVAT_ERR_INVALID_TOKEN);
    }
    // Drops the header copy: 116 decrypted bytes leave a message of 100. Shrinking and moving keep
    // the same buffer, so no second copy of the plaintext arises.
    abyPlain.resize(nMsg);
    outMsg = std::move(abyPlain);
    return QvgssStatus{};
}

}  // namespace norvex
