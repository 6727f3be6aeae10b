/*
 * Runs the client side of a Diffie-Hellman key agreement as a small state machine driven by
 * gsspInitSecContext. The first call offers cipher suites, the second reads the server's
 * parameters, agrees the keys and answers with the client's public key, and a third reads the
 * server's key check if one was requested. completionStatus carries the position between calls and
 * moves only when a step succeeds. peerCapabilities, learned in the second call, decides the
 * header version, the sequence numbers and the reported service flags.
 */
#include "security/mech/Gssp2Qv2.h"

#include "base/Util.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/facade/QvgssStatusTables.h"
#include "security/qvat/CipherSuites.h"
#include "security/qvat/QvatAlgCtx.h"
#include "security/qvat/QvatComputeKeys.h"
#include "security/qvat/QvatTokenHeader.h"
#include "security/qvat/QvatWrap.h"

namespace norvex {

namespace {

// Reported while the agreement is still running; the complete set adds PROT_READY and TRANS, so a
// caller sees those two only once the state is QV2_CTX_SETUP_COMPLETE.
constexpr uint32_t QV2_BASE_FLAGS = GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
constexpr uint32_t QV2_COMPLETE_FLAGS = QV2_BASE_FLAGS | GSS_C_PROT_READY_FLAG | GSS_C_TRANS_FLAG;

// The line is passed as an argument to "%s", not as the format, so a percent sign in it would
// print as it stands. A null line skips the logging and only builds the status.
QvgssStatus stepFailure(QvgssLogger& logger, uint32_t uMajor, uint32_t uMinor, const char* pszLine,
                        const Error& errCause = Error()) {
    if (pszLine != nullptr) QVGSS_DEBUG(logger, "%s", pszLine);
    return qvgssFailure(uMajor, uMinor, errCause);
}

}  // namespace

// The final state is handed to the base because it differs between mechanisms: 4 here, 5 for LDAP.
qv2SecContext::qv2SecContext(QvgssLogger& logger_)
    : dhSecContext(logger_, gQv2MechInfoData(), qv2MinorStatusMap(), QV2_CTX_SETUP_COMPLETE, "") {}

std::unique_ptr<gssp> newQv2SecContext(QvgssLogger& logger) {
    return std::make_unique<qv2SecContext>(logger);
}

std::string qv2SecContext::String() const {
    return Sprintf("qv2SecContext:0x%x", reinterpret_cast<uintptr_t>(this));
}

// Only the usage is checked. timeRec stays 0 even on success; the indefinite lifetime reaches the
// caller later, from gsspInitSecContext.
QvgssStatus qv2SecContext::gsspAcquireCred(std::string_view, int64_t credUsage, std::string_view,
                                           uint32_t& timeRec) {
    QvgssTraceScope trace(*logger, "gsspAcquireCred", String());
    timeRec = 0;
    if (credUsage != GSS_C_BOTH && credUsage != GSS_C_INITIATE && credUsage != GSS_C_ACCEPT) {
        return qvgssFailure(GSS_S_FAILURE, QV2_ERR_INVALID_INPUT);
    }
    // QV2 never reads its credential: the name stays out of it.
    qv2Cred.credUsage = credUsage;
    qv2Cred.lifeTime = GSS_C_INDEFINITE;
    return QvgssStatus{};
}

// Replay and sequence protection are reported only when the server has UNIQUEIVKEYEDMIC and cI
// asks for them. With that bit clear, a completed context reports exactly QV2_COMPLETE_FLAGS,
// whatever cI holds.
uint32_t qv2SecContext::serviceFlags(bool bComplete) const {
    uint32_t u = bComplete ? QV2_COMPLETE_FLAGS : QV2_BASE_FLAGS;
    if ((peerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
        if (cI.replay) u |= GSS_C_REPLAY_FLAG;
        if (cI.sequence) u |= GSS_C_SEQUENCE_FLAG;
    }
    return u;
}

QvgssStatus qv2SecContext::initialToken(uint32_t& retFlags, std::vector<uint8_t>& out) {
    // The suites come first because both the header and the init message need their size. With 40
    // bytes of suites the header announces 64 + 40 = 104 bytes, while the init message records the
    // 40 alone.
    const std::vector<uint8_t> abySuites = composeCipherSuites();
    std::vector<uint8_t> hdr;
    if (QvgssStatus st = qvatIntBuildTokenHdr(
            *logger, VERSION1, INITCTXMSG, INITMSG, QV2_CLIENT_CAPABILITIES, 0, 0,
            static_cast<uint32_t>(QVAT_INIT_MESSAGE_LENGTH + abySuites.size()), 0, hdr);
        st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(st.Major, QVGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    }
    qvatInitMessage init;
    init.CipherSuitesLength = static_cast<uint32_t>(abySuites.size());
    std::vector<uint8_t> abyInit;
    if (QvgssStatus st = qvatIntBuildInitMsg(*logger, init, abyInit); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(st.Major, QVGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    }
    // Reached only after both builders have succeeded, so a failure leaves the context in
    // QV2_CTX_NEW with no output.
    completionStatus = QV2_CTX_SEND_KEYS;
    out = std::move(hdr);
    appendBytes(out, abyInit);
    appendBytes(out, abySuites);
    if (logger->HasDebugLog())
        logger->DebugLog("gsspInitSecContext Initial token:\n" + hexDump(out));
    // The server's capabilities are still unknown here, so replay and sequence cannot be promised
    // yet.
    retFlags = QV2_BASE_FLAGS;
    return QvgssStatus{GSS_S_CONTINUE_NEEDED, QV2_S_CONTINUE_NEEDED, Error()};
}

// Nothing in the state moves until the answer is built: every failure return leaves
// completionStatus at QV2_CTX_SEND_KEYS, and the caller clears the output.
QvgssStatus qv2SecContext::sendKeys(std::span<const uint8_t> in, uint32_t& retFlags,
                                    std::vector<uint8_t>& out) {
    QvgssLogger& log = *logger;
    if (in.empty()) {
        return stepFailure(log, GSS_S_FAILURE, QV2_ERR_INVALID_ARGUMENT,
                           "gsspInitSecContext Bad input data!");
    }
    qvatV1TokenHeader hdr;
    qvatInitMessage init;
    if (QvgssStatus st = qvatIntRetrieveHeadersV1(in, hdr, init); st.Major != GSS_S_COMPLETE) {
        return stepFailure(log, GSS_S_FAILURE, QV2_ERR_INVALID_ARGUMENT,
                           "gsspInitSecContext Unable to retrieve header!", st.Err);
    }
    peerCapabilities = hdr.FQop;
    QVGSS_DEBUG(log, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
    std::span<const uint8_t> p, g, serverKey, qops;
    if (QvgssStatus st = qvatIntRetrievePGAndPublicKeys(init, in, p, g, serverKey);
        st.Major != GSS_S_COMPLETE) {
        return stepFailure(log, GSS_S_FAILURE, QV2_ERR_INVALID_ARGUMENT,
                           "gsspInitSecContext Unable to retrieve P, G, and Server public key!",
                           st.Err);
    }
    // Must precede the QOP read below, which handles only the enhanced layout; a server without
    // this bit is refused instead of having its bytes misread.
    if ((peerCapabilities & ENHANCEDQOP) == 0) {
        return stepFailure(log, GSS_S_FAILURE, QV2_ERR_INVALID_ARGUMENT,
                           "gsspInitSecContext legacy Qops are not supported!");
    }
    if (QvgssStatus st = qvatIntRetrieveQOPs(init, in, qops); st.Major != GSS_S_COMPLETE) {
        return stepFailure(log, GSS_S_FAILURE, QV2_ERR_INVALID_ARGUMENT,
                           "gsspInitSecContext Unable to retrieve QOPs!", st.Err);
    }
    std::vector<uint8_t> abyPublicKey;
    bool bAlgCtxFailed = false;
    if (QvgssStatus st = agreeKeys("", qops, p, g, serverKey, abyPublicKey, bAlgCtxFailed);
        st.Major != GSS_S_COMPLETE) {
        // The flag tells where agreeKeys failed: an algorithm context failure goes through
        // translated, while other failures are returned unchanged.
        return bAlgCtxFailed ? translated(st) : st;
    }
    // One capability bit drives two things that have to agree: sequence counters starting at 1 in
    // both directions, and a VERSION3 header instead of VERSION1.
    const bool bSeq = (peerCapabilities & UNIQUEIVKEYEDMIC) != 0;
    if (bSeq) cI.mySeqNum = cI.peerSeqNum = 1;
    std::vector<uint8_t> hdr2;
    // The announced length is the public key alone, since this token carries no init message,
    // unlike the first one.
    if (QvgssStatus st = qvatIntBuildTokenHdr(log, bSeq ? VERSION3 : VERSION1, INITCTXMSG, CONTMSG,
                                              QV2_CLIENT_CAPABILITIES, 0, 0,
                                              static_cast<uint32_t>(abyPublicKey.size()), 0, hdr2);
        st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(log, "gsspInitSecContext Unable to build header file!");
        return qvgssFailure(st.Major, QVGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    }
    out = std::move(hdr2);
    appendBytes(out, abyPublicKey);
    if (log.HasDebugLog())
        log.DebugLog("gsspInitSecContext send keys output token:\n" + hexDump(out));
    // Set only after the last step that can fail, so a failed agreement never marks the context as
    // ready.
    cI.protReady = true;
    // The server chooses whether there is another leg. With a nonzero flag the client's key goes
    // out with CONTINUE_NEEDED and completion waits for the server's check; with zero this token
    // already completes the context.
    if (init.VerifyDHKeyFlag != 0) {
        cI.verifyDHKey = true;
        completionStatus = QV2_CTX_VERIFY_KEY;
        retFlags = serviceFlags(false);
        return QvgssStatus{GSS_S_CONTINUE_NEEDED, QV2_S_CONTINUE_NEEDED, Error()};
    }
    completionStatus = QV2_CTX_SETUP_COMPLETE;
    retFlags = serviceFlags(true);
    return QvgssStatus{GSS_S_COMPLETE, QV2_S_COMPLETE, Error()};
}

// All outputs are reset before the state is looked at, so a failing step cannot leave values from
// an earlier call. Only the first token asks the caller for a trailer.
QvgssStatus qv2SecContext::gsspInitSecContext(std::string_view, std::span<const uint8_t> in,
                                              uint32_t& retFlags, uint32_t& timeRec,
                                              bool& needTrailer, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(*logger, "gsspInitSecContext", String());
    retFlags = 0;
    timeRec = 0;
    needTrailer = false;
    out.clear();
    switch (completionStatus) {
        case QV2_CTX_NEW: {
            QvgssStatus st = initialToken(retFlags, out);
            if (st.Major == GSS_S_CONTINUE_NEEDED) {
                timeRec = GSS_C_INDEFINITE;
                needTrailer = true;
            }
            return st;
        }
        case QV2_CTX_SEND_KEYS: {
            QvgssStatus st = sendKeys(in, retFlags, out);
            if (st.Major == GSS_S_COMPLETE || st.Major == GSS_S_CONTINUE_NEEDED) {
                timeRec = GSS_C_INDEFINITE;
            } else {
                out.clear();
            }
            return st;
        }
        case QV2_CTX_VERIFY_KEY:
            // The state is not changed, so the context keeps waiting for the key check.
            if (in.empty()) {
                QVGSS_DEBUG(*logger, "gsspInitSecContext verify key Bad input data!");
                return QvgssStatus{GSS_S_FAILURE, 0, Error()};
            }
            // Only the first byte counts: 0 completes the context, while 1, for example, fails and
            // leaves it in QV2_CTX_VERIFY_KEY. Bytes after the first are ignored.
            if (in[0] != SECRETKEY_MATCHED) {
                return qvgssFailure(
                    GSS_S_FAILURE, QV2_ERR_INT_FAILURE,
                    Error::fromText(Sprintf("the server's key check answered %d", in[0])));
            }
            completionStatus = QV2_CTX_SETUP_COMPLETE;
            retFlags = serviceFlags(true);
            timeRec = GSS_C_INDEFINITE;
            return QvgssStatus{GSS_S_COMPLETE, QV2_S_COMPLETE, Error()};
        // A further call on a completed context succeeds again with an empty output and ignores
        // its input.
        case QV2_CTX_SETUP_COMPLETE:
            retFlags = serviceFlags(true);
            timeRec = GSS_C_INDEFINITE;
            return QvgssStatus{GSS_S_COMPLETE, QV2_S_COMPLETE, Error()};
        // QV2_CTX_COMPUTE_KEY also ends here, because no step in this class enters it.
        default:
            return qvgssFailure(GSS_S_FAILURE, QV2_ERR_INT_FAILURE,
                                Error::fromText(Sprintf("context state %d", completionStatus)));
    }
}

}  // namespace norvex
