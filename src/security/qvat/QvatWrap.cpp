/*
 * Turns a message into a protected token and a received token back into its message, with the QOP
 * table and the two sequence counters of the caller's confInteg as shared state. Wrapping builds
 * the header first, since both token forms take it as input. Unwrapping has to find the header
 * first, because it names the QOP needed for the rest. The cryptographic work lies in the new-form
 * and old-form functions; the code here chooses between them and moves the counters. No lock is
 * taken, so calls that share a confInteg must not overlap.
 */
#include "security/qvat/QvatWrap.h"

#include "security/facade/QvgssLogUtil.h"
#include "security/qvat/QvatAlgCtx.h"
#include "security/qvat/QvatAsn1Wrap.h"
#include "security/qvat/QvatNewForm.h"
#include "security/qvat/QvatOldForm.h"
#include "security/qvat/QvatTokenHeader.h"

namespace norvex {

namespace {

// A QOP record for a log line; key material shows as its length only.
std::string describeWrapQop(const algQOPEx& q) {
    const algQOP& l = q.legacyQOP;
    return Sprintf(
        "{cipher:%d digest:%d keySize:%d mode:%d padding:%d mechQOP:%d hashKey:(%d bytes)}",
        l.cipher, l.digest, l.keySize, l.mode, l.padding, q.mechQOP, q.hashKey.size());
}

// Both directions report a QOP index outside algQopEx through here, so that it comes back as
// GSS_S_BAD_QOP, while a failed step elsewhere gives GSS_S_FAILURE.
QvgssStatus badQop(QvgssLogger& logger) {
    QvgssStatus st = qvgssFailure(GSS_S_BAD_QOP, QVAT_ERR_INVALID_INPUT);
    QVGSS_DEBUG(logger, "%s", formatMajorStatusErrOnly(st));
    return st;
}

}  // namespace

// With e = 5 and both flags set, n = 5 gives 0, n = 4 gives GSS_S_DUPLICATE_TOKEN, n = 3 gives
// GSS_S_OLD_TOKEN with GSS_S_UNSEQ_TOKEN, and n = 7 gives GSS_S_GAP_TOKEN. With both flags off the
// result is 0 for every n.
uint32_t qvatGradeSequence(uint64_t n, uint64_t e, bool bReplay, bool bSequence) {
    if ((!bReplay && !bSequence) || n == e) return 0;
    if (n + 1 == e) return bReplay ? GSS_S_DUPLICATE_TOKEN : 0;
    // An old number is reported whichever of the two flags is set; bSequence only adds the second
    // bit.
    if (n + 1 < e) return GSS_S_OLD_TOKEN | (bSequence ? GSS_S_UNSEQ_TOKEN : 0);
    return bSequence ? GSS_S_GAP_TOKEN : 0;
}

QvgssStatus qvatWrap(QvgssLogger& logger, confInteg& ci, uint32_t peerCapabilities,
                     int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                     int64_t& confState, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(logger, "qvatWrap");
    // Both results are reset before the first check, so an early return leaves nothing of a
    // previous call in them.
    confState = 0;
    out.clear();
    if (!ci.protReady) return qvgssFailure(GSS_S_FAILURE, QVAT_ERR_CONTEXT_NOT_READY);
    if ((peerCapabilities & ENHANCEDQOP) == 0) {
        QVGSS_DEBUG(logger, "qvatWrap legacy QOP not supported");
        return qvgssFailure(GSS_S_FAILURE, QVAT_ERR_INVALID_INPUT);
    }
    // qopReq indexes the table directly below, so the bound must be checked first; an empty table
    // refuses every index, 0 included.
    if (qopReq >= ci.algQopEx.size()) return badQop(logger);
    algQOPEx& qop = ci.algQopEx[qopReq];
    QVGSS_DEBUG(logger, "qvatWrap QOP %d %v", qopReq, FmtArg::text(describeWrapQop(qop)));
    const uint8_t uFlags = confReqFlag != 0 ? CONFIDENTIALITY : 0;
    // Only the version 3 header is given mySeqNum; the version 1 header is built with 0 in that
    // place.
    const bool bSeq = (peerCapabilities & UNIQUEIVKEYEDMIC) != 0;
    std::vector<uint8_t> hdr;
    QvgssStatus stHdr =
        bSeq ? qvatIntBuildTokenHdr(logger, VERSION3, ENCRYPTMSG2, CONTMSG, UNIQUEIVKEYEDMIC,
                                    uFlags, qopReq, 0, ci.mySeqNum, hdr)
             : qvatIntBuildTokenHdr(logger, VERSION1, ENCRYPTMSG, CONTMSG, 0xFF, uFlags, qopReq, 0,
                                    0, hdr);
    // The major code is flattened to GSS_S_FAILURE, while the minor code and the error of the
    // failed step are passed on.
    if (stHdr.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "qvatWrap qvatIntBuildTokenHdr failed");
        return qvgssFailure(GSS_S_FAILURE, stHdr.Minor, stHdr.Err);
    }
    // The new form yields separate parts, which the ASN.1 encoding then joins with the header into
    // one token. The old form writes its token to out in a single step and also needs the hash key
    // and the peer's capabilities.
    if ((peerCapabilities & ASN1WRAPTOKEN) != 0) {
        std::vector<uint8_t> abyMsg, abyMac, abyTag;
        if (QvgssStatus st =
                qvatGenericNewWrap(logger, hdr, qop.legacyQOP, in, abyMsg, abyMac, abyTag);
            st.Major != GSS_S_COMPLETE) {
            return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
        }
        if (QvgssStatus st = qvatCryptoASN1Encode(abyMsg, hdr, abyMac, abyTag, out);
            st.Major != GSS_S_COMPLETE) {
            QVGSS_DEBUG(logger, "qvatWrap qvatCryptoASN1Encode failed");
            return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
        }
    } else {
        if (QvgssStatus st = qvatGenericOldWrap(logger, hdr, qop.legacyQOP, in, qop.hashKey,
                                                peerCapabilities, out);
            st.Major != GSS_S_COMPLETE) {
            QVGSS_DEBUG(logger, "qvatWrap qvatGenericOldWrap failed");
            return qvgssFailure(GSS_S_FAILURE, QVAT_ERR_INVALID_INPUT, st.Err);
        }
    }
    // The counter moves only once a token has been built, so a failed wrap uses up no number. It
    // moves for version 1 headers too, although they do not carry it.
    ++ci.mySeqNum;
    uint8_t uHdrFlags = 0;
    if (QvgssStatus st = qvatIntGetFlags(hdr, uHdrFlags); st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "qvatWrap qvatIntGetFlags failed");
        out.clear();
        return qvgssFailure(GSS_S_FAILURE, 0, st.Err);
    }
    // The answer is read back from the finished header rather than copied from confReqFlag, so it
    // reports what the token itself says.
    confState = (uHdrFlags & CONFIDENTIALITY) != 0 ? 1 : 0;
    return QvgssStatus{};
}

QvgssStatus qvatUnwrap(QvgssLogger& logger, confInteg& ci, uint32_t peerCapabilities,
                       std::span<const uint8_t> in, int64_t& confState, uint32_t& qopState,
                       std::vector<uint8_t>& out) {
    QvgssTraceScope trace(logger, "qvatUnwrap");
    confState = 0;
    qopState = 0;
    out.clear();
    if (!ci.protReady) return qvgssFailure(GSS_S_FAILURE, QVAT_ERR_CONTEXT_NOT_READY);
    if (in.empty()) return qvgssFailure(GSS_S_FAILURE, QVAT_ERR_INVALID_INPUT);
    const bool bNewForm = (peerCapabilities & ASN1WRAPTOKEN) != 0;
    std::vector<uint8_t> abyMsg, hdr, abyMac, abyTag;
    if (bNewForm) {
        if (QvgssStatus st = qvatCryptoASN1Decode(in, abyMsg, hdr, abyMac, abyTag);
            st.Major != GSS_S_COMPLETE) {
            return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
        }
    } else {
        // The old form keeps its header in the last QVAT_TOKEN_HEADER_LENGTH bytes. The length
        // must be checked first, because taking a longer tail than the span holds is undefined.
        if (in.size() < QVAT_TOKEN_HEADER_LENGTH) {
            QVGSS_DEBUG(logger, "qvatUnwrap invalid input message length %d", in.size());
            return qvgssFailure(GSS_S_FAILURE, QVAT_ERR_INVALID_INPUT);
        }
        const auto last = in.last(QVAT_TOKEN_HEADER_LENGTH);
        hdr.assign(last.begin(), last.end());
    }
    uint8_t uFlags = 0;
    uint32_t uQop = 0;
    if (QvgssStatus st = qvatIntGetFlags(hdr, uFlags); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, 0, st.Err);
    }
    if (QvgssStatus st = qvatIntGetQOP(hdr, uQop); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, 0, st.Err);
    }
    // Both outputs are set before the QOP check and the unwrap, so they can be non-zero when the
    // call fails; the status has to be looked at first.
    confState = (uFlags & CONFIDENTIALITY) != 0 ? 1 : 0;
    qopState = uQop;
    if ((peerCapabilities & ENHANCEDQOP) == 0) {
        QVGSS_DEBUG(logger, "qvatUnwrap legacy QOP not supported");
        return qvgssFailure(GSS_S_FAILURE, QVAT_ERR_INVALID_INPUT);
    }
    if (uQop >= ci.algQopEx.size()) return badQop(logger);
    algQOPEx& qop = ci.algQopEx[uQop];
    QVGSS_DEBUG(logger, "qvatUnwrap QOP %d %v", uQop, FmtArg::text(describeWrapQop(qop)));
    if (bNewForm) {
        if (QvgssStatus st =
                qvatGenericNewUnwrap(logger, hdr, qop.legacyQOP, abyMsg, abyMac, abyTag, out);
            st.Major != GSS_S_COMPLETE) {
            QVGSS_DEBUG(logger, "qvatUnwrap qvatGenericNewUnwrap failed");
            return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
        }
    } else {
        // The old form gets the whole token, header included; the copy in hdr serves only to read
        // the header's fields here. As in qvatWrap, its minor code is replaced by
        // QVAT_ERR_INVALID_INPUT.
        if (QvgssStatus st =
                qvatGenericOldUnwrap(logger, qop.legacyQOP, in, qop.hashKey, peerCapabilities, out);
            st.Major != GSS_S_COMPLETE) {
            QVGSS_DEBUG(logger, "qvatUnwrap qvatGenericOldUnwrap failed");
            return qvgssFailure(GSS_S_FAILURE, QVAT_ERR_INVALID_INPUT, st.Err);
        }
    }
    // Every version-3 header carries a sequence number, and it is graded
    // whatever the server announced: otherwise a token could be replayed.
    uint32_t uGrade = 0;
    uint32_t uVersion = 0;
    (void)qvatIntGetVersion(hdr, uVersion);
    if ((peerCapabilities & UNIQUEIVKEYEDMIC) != 0 || uVersion == VERSION3) {
        uint64_t n = 0;
        if (QvgssStatus st = qvatIntGetSequenceNumber(hdr, n); st.Major != GSS_S_COMPLETE) {
            QVGSS_DEBUG(logger, "qvatUnwrap qvatIntGetSequenceNumber failed");
            // The message is already unwrapped at this point, so it is dropped here; a graded
            // token, by contrast, keeps its message.
            out.clear();
            return qvgssFailure(GSS_S_FAILURE, 0, st.Err);
        }
        // Without UNIQUEIVKEYEDMIC no starting number was agreed: the first
        // token received sets the base that later ones are graded against.
        if ((peerCapabilities & UNIQUEIVKEYEDMIC) == 0 && ci.peerSeqNum == 0) ci.peerSeqNum = n;
        uGrade = qvatGradeSequence(n, ci.peerSeqNum, ci.replay, ci.sequence);
    }
    ++ci.peerSeqNum;
    // A graded token fails the exchange: its status carries an error, and
    // the message is returned with it.
    if (uGrade != 0) return qvgssFailure(uGrade, 0);
    return QvgssStatus{};
}

}  // namespace norvex
