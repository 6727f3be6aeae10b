/*
 * Builds and opens tokens whose integrity rests on a plain digest over message, hash key and
 * header. The hash key goes into the digest but not into the token, so the receiver must supply
 * the same key to recompute it. The wrap fixes the length in the header, computes the digest,
 * optionally encrypts, and puts the clear header last. The unwrap starts from that trailing
 * header, recovers the body, splits it from the back and verifies the digest before it releases
 * the message. Buffers that hold the hash key or decrypted text are wiped on leaving their scope.
 */
#include "security/qvat/QvatOldForm.h"

#include <openssl/crypto.h>

#include "security/alg/AlgCipher.h"
#include "security/alg/AlgDigest.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/qvat/QvatAlgCtx.h"
#include "security/qvat/QvatTokenHeader.h"

namespace norvex {

namespace {

// Reserving the full size keeps the inserts from reallocating, which would leave unwiped copies of
// the hash key or message in freed memory.
std::vector<uint8_t> concat3(std::span<const uint8_t> a, std::span<const uint8_t> b,
                             std::span<const uint8_t> c) {
    std::vector<uint8_t> out;
    out.reserve(a.size() + b.size() + c.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

// Wipes the vector at scope exit, on early returns as well. It holds a reference, so it must be
// declared after the vector: destruction runs in reverse order, and the bytes are then still
// there. The size is read at that moment, so a vector that is empty at declaration and filled
// later is covered.
struct Wiper {
    std::vector<uint8_t>& aby;
    ~Wiper() {
        if (!aby.empty()) OPENSSL_cleanse(aby.data(), aby.size());
    }
};

// D = H(message, hash key, header).
QvgssStatus keyedDigest(QvgssLogger& logger, const algQOP& qop, std::span<const uint8_t> msg,
                        std::span<const uint8_t> hashKey, std::span<const uint8_t> hdr,
                        std::vector<uint8_t>& abyDigest) {
    std::vector<uint8_t> abyData = concat3(msg, hashKey, hdr);
    Wiper w{abyData};
    return qop.digestCtx->generateDigest(logger, abyData, abyDigest);
}

}  // namespace

// The header is changed in place and then digested, so the length has to be written before
// keyedDigest in both branches. outMsg is cleared first and set only on success; inMsg must not be
// a view of it.
QvgssStatus qvatGenericOldWrap(QvgssLogger& logger, std::span<uint8_t> tokenHdr, const algQOP& qop,
                               std::span<const uint8_t> inMsg, std::span<const uint8_t> hashKey,
                               uint32_t peerCapabilities, std::vector<uint8_t>& outMsg) {
    QvgssTraceScope trace(logger, "qvatGenericOldWrap");
    outMsg.clear();
    uint8_t uFlags = 0;
    if (QvgssStatus st = qvatIntGetFlags(tokenHdr, uFlags); st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "qvatGenericOldWrap: qvatIntGetFlags failed");
        return gssFailure(QVAT_ERR_INT_FAILURE, st.Err);
    }
    if (!qop.digestCtx) return gssFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
    if ((peerCapabilities & UNIQUEIVKEYEDMIC) == 0) {
        QVGSS_DEBUG(logger, "qvatGenericOldWrap: Require UNIQUEIVKEYEDMIC support");
        return gssFailure(QVAT_ERR_INT_FAILURE);
    }
    // Views tokenHdr, so the length set later is seen by the digest, the cipher and the trailing
    // copy.
    const std::span<const uint8_t> hdr = tokenHdr.first(QVAT_TOKEN_HEADER_LENGTH);
    // Counts the hash key where the token carries the digest, so it matches the real size only if
    // both are equally long: a 100-byte message with a 32-byte key and digest gives 16 + 100 + 32
    // = 148.
    const uint64_t uFinal = QVAT_TOKEN_HEADER_LENGTH + inMsg.size() + hashKey.size();
    if (logger.HasDebugLog()) {
        logger.DebugLog(
            Sprintf("qvatGenericOldWrap: len(inMsg)=%d len(hashKey)=%d len(tokenHdr)=%d",
                    inMsg.size(), hashKey.size(), tokenHdr.size()));
        logger.DebugLog(Sprintf("qvatGenericOldWrap: finalMsgLength=%d", uFinal));
        // The hash key keys the digest: its bytes stay out of the log.
        logger.DebugLog(Sprintf("qvatGenericOldWrap: hashKey:\n(%d bytes masked)", hashKey.size()));
    }
    std::vector<uint8_t> abyDigest;
    if ((uFlags & CONFIDENTIALITY) == 0) {
        (void)qvatIntSetMsgLength(static_cast<uint32_t>(uFinal), tokenHdr);
        if (QvgssStatus st = keyedDigest(logger, qop, inMsg, hashKey, hdr, abyDigest);
            st.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger,
                        "qvatGenericOldWrap: generateDigest failed: Major=0x%x  Minor=0x%x ",
                        st.Major, st.Minor);
            return gssFailure(st.Minor, st.Err);
        }
        // The digest takes the place the hash key had in the digested data; the key itself is not
        // sent.
        outMsg = concat3(inMsg, abyDigest, hdr);
        return QvgssStatus{};
    }
    if (!qop.cipherCtx) {
        QVGSS_DEBUG(logger, "qvatGenericOldWrap: cipherFN is null");
        return gssFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    // The old form carries no GCM tag, so nobody could open such a token:
    // refuse it here rather than send it.
    if (isGcmMode(qop.mode)) {
        QVGSS_DEBUG(logger, "qvatGenericOldWrap: GCM mode %d cannot serve the old form", qop.mode);
        return gssFailure(QVAT_ERR_INVALID_INPUT);
    }
    // Here the stored length is that of the ciphertext alone, without the clear header appended at
    // the end. In the integrity-only branch the header is counted.
    uint64_t uEncrypted = 0;
    if (QvgssStatus st = qop.cipherCtx->aesReturnLength(logger, uFinal, uEncrypted);
        st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatGenericOldWrap: aesReturnLength failed: %d", st.Major);
        return gssFailure(st.Minor, st.Err);
    }
    QVGSS_DEBUG(logger, "qvatGenericOldWrap: encryptedLength=%d", uEncrypted);
    (void)qvatIntSetMsgLength(static_cast<uint32_t>(uEncrypted), tokenHdr);
    if (QvgssStatus st = keyedDigest(logger, qop, inMsg, hashKey, hdr, abyDigest);
        st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatGenericOldWrap: generateDigest failed: Major=0x%x  Minor=0x%x ",
                    st.Major, st.Minor);
        return gssFailure(st.Minor, st.Err);
    }
    if (logger.HasDebugLog()) {
        logger.DebugLog(Sprintf("qvatGenericOldWrap: len(abyDigest)=%d", abyDigest.size()));
        logger.DebugLog("qvatGenericOldWrap: abyDigest:\n" + hexDump(abyDigest));
    }
    // The encrypted part ends with its own copy of the header, which the unwrap compares with the
    // clear one.
    std::vector<uint8_t> abyPlain = concat3(inMsg, abyDigest, hdr);
    Wiper w{abyPlain};
    std::vector<uint8_t> abyCipher;
    std::vector<uint8_t> abyTag;  // the old form sends no tag
    if (QvgssStatus st = qop.cipherCtx->aesEncrypt(logger, abyPlain, hdr, abyCipher, abyTag);
        st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatGenericOldWrap: aesEncrypt failed: %d", st.Major);
        return gssFailure(st.Minor, st.Err);
    }
    QVGSS_DEBUG(logger, "qvatGenericOldWrap: aesEncrypt encrypted message length: %d",
                abyCipher.size());
    // The receiver needs the header in clear, since it holds the flags and the IV required before
    // decryption.
    abyCipher.insert(abyCipher.end(), hdr.begin(), hdr.end());
    outMsg = std::move(abyCipher);
    return QvgssStatus{};
}

// The checks run from the outside in: token size, header, decryption, header copy, digest. outMsg
// stays empty unless the last one succeeds.
QvgssStatus qvatGenericOldUnwrap(QvgssLogger& logger, const algQOP& qop,
                                 std::span<const uint8_t> inMsg, std::span<const uint8_t> hashKey,
                                 uint32_t peerCapabilities, std::vector<uint8_t>& outMsg) {
    QvgssTraceScope trace(logger, "qvatGenericOldUnwrap");
    outMsg.clear();
    const size_t n = inMsg.size();
    // Makes last() valid; shorter input has no header to read.
    if (n < QVAT_TOKEN_HEADER_LENGTH) {
        QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: invalid input message length (%d)", n);
        return gssFailure(QVAT_ERR_INVALID_INPUT);
    }
    const std::span<const uint8_t> hdr = inMsg.last(QVAT_TOKEN_HEADER_LENGTH);
    uint8_t uFlags = 0;
    if (QvgssStatus st = qvatIntGetFlags(hdr, uFlags); st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: qvatIntGetFlags failed");
        return gssFailure(QVAT_ERR_INT_FAILURE, st.Err);
    }
    if (!qop.digestCtx) {
        QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: digestFn is null %v",
                    FmtArg::text("{no digest}"));
        return gssFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
    }
    if ((peerCapabilities & UNIQUEIVKEYEDMIC) == 0) {
        QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: Require UNIQUEIVKEYEDMIC support");
        return gssFailure(QVAT_ERR_INT_FAILURE);
    }
    // Only message type 7 is accepted. The flags fetched above are not used before this point, so
    // a version-1 header is refused before its flags matter.
    if (hdr[0] != VERSION3 || hdr[1] != ENCRYPTMSG2) {
        QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: wrong version (%d) or msg type (%d)", hdr[0],
                    hdr[1]);
        return gssFailure(QVAT_ERR_INVALID_INPUT);
    }
    // The token does not state the digest's size, so it comes from the QOP and is needed to split
    // the body from the back.
    uint32_t d = 0;
    if (QvgssStatus st = qop.digestCtx->getDigestLength(logger, d); st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: getDigestLength failed: %v",
                    FmtArg::text(formatQvgssStatusErrOnly(st)));
        return gssFailure(st.Minor, st.Err);
    }
    // Declared outside the branch because body may view it until the message has been copied out;
    // the wiper runs after that.
    std::vector<uint8_t> abyPlain;
    Wiper w{abyPlain};
    std::span<const uint8_t> body;  // message, digest, header
    if ((uFlags & CONFIDENTIALITY) == 0) {
        // Guarantees room for digest and header, so that the computation of nMsg cannot wrap. The
        // encrypted branch makes the same test on the decrypted size.
        if (n < size_t{d} + QVAT_TOKEN_HEADER_LENGTH) {
            QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: invalid input message length (%d)", n);
            return gssFailure(QVAT_ERR_INVALID_INPUT);
        }
        body = inMsg;
    } else {
        if (!qop.cipherCtx) {
            QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: cipherFN is null");
            return gssFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
        }
        if (QvgssStatus st = qop.cipherCtx->aesDecrypt(
                logger, inMsg.first(n - QVAT_TOKEN_HEADER_LENGTH), hdr, abyPlain);
            st.Major != ALG_SUCCESS) {
            QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: aesDecrypt failed: %d", st.Major);
            return gssFailure(st.Minor, st.Err);
        }
        if (abyPlain.size() < size_t{d} + QVAT_TOKEN_HEADER_LENGTH) {
            QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: invalid decrypted message length (%d)",
                        abyPlain.size());
            return gssFailure(QVAT_ERR_INVALID_INPUT);
        }
        // The clear header supplied the IV and the flags; comparing it with the encrypted copy
        // ties it to the body.
        if (CRYPTO_memcmp(abyPlain.data() + abyPlain.size() - QVAT_TOKEN_HEADER_LENGTH, hdr.data(),
                          QVAT_TOKEN_HEADER_LENGTH) != 0) {
            return gssFailure(
                QVAT_ERR_INVALID_INPUT,
                Error::fromText("decrypted token header differs from the token header"));
        }
        body = abyPlain;
    }
    // With a 148-byte body and d = 32, nMsg is 148 - 32 - 16 = 100: the message is bytes 0-99, the
    // digest 100-131 and the header 132-147.
    const size_t nMsg = body.size() - d - QVAT_TOKEN_HEADER_LENGTH;
    const std::span<const uint8_t> msg = body.first(nMsg);
    const std::span<const uint8_t> digest = body.subspan(nMsg, d);
    // Rebuilds the wrap's digest input, with the hash key put in where the body carries the
    // digest.
    std::vector<uint8_t> abyData = concat3(msg, hashKey, hdr);
    Wiper wData{abyData};
    if (QvgssStatus st = qop.digestCtx->verifyDigest(logger, abyData, digest);
        st.Major != ALG_SUCCESS) {
        QVGSS_DEBUG(logger, "qvatGenericOldUnwrap: verifyDigest failed: Major=0x%x  Minor=0x%x ",
                    st.Major, st.Minor);
        return gssFailure(st.Minor, st.Err);
    }
    outMsg.assign(msg.begin(), msg.end());
    return QvgssStatus{};
}

}  // namespace norvex
