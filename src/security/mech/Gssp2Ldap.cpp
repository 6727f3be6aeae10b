/*
 * Runs the client side of the LDAP logon: it offers cipher suites, answers the server's key
 * material with its own public key and the wrapped logon text, and finally reads the user
 * properties the server returns. gsspAcquireCred must have stored a non-empty logon text before
 * gsspInitSecContext is called, which picks initToken, sendKeys or readUserProperties by
 * completionStatus. Each step moves that state on only after its own work has succeeded. The
 * tokens are flat: a header and an init message with declared lengths, followed by the blocks in a
 * fixed order, so lengths and appended bytes have to agree.
 */
#include "security/mech/Gssp2Ldap.h"

#include "base/ByteCursor.h"
#include "base/Log.h"
#include "base/Util.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/qvat/CipherSuites.h"
#include "security/qvat/QvatAlgCtx.h"
#include "security/qvat/QvatComputeKeys.h"
#include "security/qvat/QvatTokenHeader.h"
#include "security/qvat/QvatWrap.h"

namespace norvex {

namespace {

// A refusal the mechanism makes by itself: its line, and no cause unless a
// callee failed.
QvgssStatus refused(QvgssLogger& logger, const char* pszLine, uint32_t uMinor,
                    const Error& errCause = Error()) {
    QVGSS_DEBUG(logger, "%s", pszLine);
    return qvgssFailure(GSS_S_FAILURE, uMinor, errCause);
}

}  // namespace

// Splits the server's data into records of three 16-bit numbers, a name and padding up to
// frameLength. Failures carry minor status 0, and the records read before a failure stay in props.
QvgssStatus ldapIntNormalizeProps(QvgssLogger& logger, std::span<const uint8_t> aby,
                                  std::vector<ldapProperty>& props) {
    props.clear();
    if (aby.empty()) {
        QVGSS_DEBUG(logger, "ldapIntNormalizeProps: empty aby provided");
        return qvgssFailure(GSS_S_FAILURE, 0);
    }
    byteCursor cur(aby);
    // A short read: what the reader wanted and what was left.
    auto shortRead = [&](const char* pszLine, size_t nWanted) {
        const Error err = Error::fromText(
            Sprintf("unexpected EOF: %d bytes wanted, %d left", nWanted, cur.remaining()));
        QVGSS_DEBUG(logger, pszLine, err);
        return qvgssFailure(GSS_S_FAILURE, 0, err);
    };
    // The data must end exactly at a record boundary: a few bytes left over count as a short head
    // and fail the whole parse. Each pass consumes at least the head, so the loop ends.
    while (cur.remaining() > 0) {
        ldapProperty p;
        // This check covers the three 16-bit reads below, which is why their results are dropped.
        if (!cur.has(LDAP_PROPERTY_HEAD_LENGTH)) {
            return shortRead("Error with reading header of ldap property: %d",
                             LDAP_PROPERTY_HEAD_LENGTH);
        }
        (void)cur.readU16(p.dataId);
        (void)cur.readU16(p.frameLength);
        (void)cur.readU16(p.userNameLength);
        std::span<const uint8_t> name;
        if (!cur.readBytes(p.userNameLength, name)) {
            return shortRead("Error with reading userName of ldap property: %d", p.userNameLength);
        }
        p.userName.assign(name.begin(), name.end());
        // The padding's length is taken modulo 65536, as the record's fields are 16 bits.
        const uint16_t uPad =
            uint16_t(p.frameLength - LDAP_PROPERTY_HEAD_LENGTH - p.userNameLength);
        // With a head of 6 bytes, a frame of 16 and a name of 5 leave 16 - 6 - 5 = 5 bytes to
        // skip. A frame of 10 with the same name gives -1, which becomes 65535 and fails unless
        // that many bytes remain.
        if (!cur.skip(uPad)) {
            return shortRead("Error with processing padding of ldap property: %d", uPad);
        }
        props.push_back(std::move(p));
    }
    return QvgssStatus{};
}

ldapSecContext::ldapSecContext(QvgssLogger& logger_)
    : dhSecContext(logger_, gLdapMechInfoData(), ldapMinorStatusMap(), LDAP_CTX_SETUP_COMPLETE,
                   "ldap ") {
    // These two come from the mechanism's configuration, not from the handshake. Both are reported
    // by serviceFlags, and deleg also sets the DELEGATION flag in the header that sendKeys writes.
    deleg = mechInfo->mechProperties.DelegateCredentials;
    mutual = mechInfo->mechProperties.MutualAuthentication;
}

std::unique_ptr<gssp> newLdapSecContext(QvgssLogger& logger) {
    return std::make_unique<ldapSecContext>(logger);
}

std::string ldapSecContext::String() const {
    return Sprintf("ldapSecContext: 0x%x", reinterpret_cast<uintptr_t>(this));
}

// Worked out afresh from the current state, so the answer grows during the logon: sendKeys turns
// on protReady, and readUserProperties turns on trans.
uint32_t ldapSecContext::serviceFlags() const {
    uint32_t u = 0;
    if (cI.conf) u |= GSS_C_CONF_FLAG;
    if (cI.integ) u |= GSS_C_INTEG_FLAG;
    if (cI.protReady) u |= GSS_C_PROT_READY_FLAG;
    if (cI.replay) u |= GSS_C_REPLAY_FLAG;
    if (cI.sequence) u |= GSS_C_SEQUENCE_FLAG;
    if (deleg) u |= GSS_C_DELEG_FLAG;
    if (mutual) u |= GSS_C_MUTUAL_FLAG;
    if (trans) u |= GSS_C_TRANS_FLAG;
    return u;
}

QvgssStatus ldapSecContext::gsspAcquireCred(std::string_view, int64_t credUsage,
                                            std::string_view desiredName, uint32_t& timeRec) {
    QvgssTraceScope trace(*logger, "gsspAcquireCred", String());
    timeRec = 0;
    if (credUsage != GSS_C_BOTH && credUsage != GSS_C_INITIATE && credUsage != GSS_C_ACCEPT) {
        return qvgssFailure(GSS_S_FAILURE, LDAPV3_ERR_INVALID_INPUT);
    }
    // An acceptor may come without a name, but gsspInitSecContext will then refuse the context as
    // having a defective credential.
    if (desiredName.empty() && credUsage != GSS_C_ACCEPT) {
        return qvgssFailure(GSS_S_FAILURE, LDAPV3_ERR_NO_NAME);
    }
    // The whole text is kept unparsed, since sendKeys wraps it and sends it as it stands. Nothing
    // is stored when one of the checks above refuses the call.
    ldapCred.principalName = desiredName;
    ldapCred.credUsage = credUsage;
    ldapCred.lifeTime = GSS_C_INDEFINITE;
    timeRec = GSS_C_INDEFINITE;
    return QvgssStatus{};
}

QvgssStatus ldapSecContext::initToken(std::vector<uint8_t>& out) {
    const std::vector<uint8_t> abySuites = composeCipherSuites();
    std::vector<uint8_t> hdr, abyInit;
    qvatInitMessage init;
    init.CipherSuitesLength = uint32_t(abySuites.size());
    // The declared length counts what follows the header, that is the init message and the suites,
    // and not the header itself. With 20 bytes of suites it is QVAT_INIT_MESSAGE_LENGTH + 20.
    if (QvgssStatus st = qvatIntBuildTokenHdr(
            *logger, VERSION1, INITCTXMSG, INITMSG, LDAP_CLIENT_CAPABILITIES, 0, 0,
            uint32_t(QVAT_INIT_MESSAGE_LENGTH + abySuites.size()), 0, hdr);
        st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    }
    if (QvgssStatus st = qvatIntBuildInitMsg(*logger, init, abyInit); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    }
    // Reached only when both builders succeeded, so a failed first call can be repeated from
    // LDAP_CTX_NEW.
    completionStatus = LDAP_CTX_SEND_KEYS;
    out = std::move(hdr);
    appendBytes(out, abyInit);
    appendBytes(out, abySuites);
    if (logger->HasDebugLog())
        logger->DebugLog("gsspInitSecContext Initial token:\n" + hexDump(out));
    return QvgssStatus{GSS_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE, Error()};
}

QvgssStatus ldapSecContext::sendKeys(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    QvgssLogger& log = *logger;
    if (in.empty()) {
        return refused(log, "gsspInitSecContext Bad input data!", LDAPV3_ERR_INVALID_ARGUMENT);
    }
    qvatV1TokenHeader hdr;
    qvatInitMessage init;
    if (QvgssStatus st = qvatIntRetrieveHeadersV1(in, hdr, init); st.Major != GSS_S_COMPLETE) {
        return refused(log, "gsspInitSecContext Unable to retrieve header!",
                       LDAPV3_ERR_INVALID_ARGUMENT, st.Err);
    }
    peerCapabilities = hdr.FQop;
    QVGSS_DEBUG(log, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
    // The capability tests come before the work that depends on them: this one before the key
    // material is taken out, the ENHANCEDQOP one before the QOPs are.
    if ((peerCapabilities & ELIMINATETOKEN) == 0) {
        return refused(log, "gsspInitSecContext does not support 6 token exchange!",
                       LDAPV3_ERR_INVALID_ARGUMENT);
    }
    // Spans own no bytes, so the server's token has to stay alive and unchanged until agreeKeys
    // has used them.
    std::span<const uint8_t> p, g, serverKey, qops;
    if (QvgssStatus st = qvatIntRetrievePGAndPublicKeys(init, in, p, g, serverKey);
        st.Major != GSS_S_COMPLETE) {
        return refused(log, "gsspInitSecContext Unable to retrieve P, G, and Server public key!",
                       LDAPV3_ERR_INVALID_ARGUMENT, st.Err);
    }
    if ((peerCapabilities & ENHANCEDQOP) == 0) {
        return refused(log, "gsspInitSecContext legacy Qops are not supported!",
                       LDAPV3_ERR_INVALID_ARGUMENT);
    }
    if (QvgssStatus st = qvatIntRetrieveQOPs(init, in, qops); st.Major != GSS_S_COMPLETE) {
        return refused(log, "gsspInitSecContext Unable to retrieve QOPs!",
                       LDAPV3_ERR_INVALID_ARGUMENT, st.Err);
    }
    std::vector<uint8_t> abyPublicKey;
    bool bAlgCtxFailed = false;
    if (QvgssStatus st = agreeKeys("", qops, p, g, serverKey, abyPublicKey, bAlgCtxFailed);
        st.Major != GSS_S_COMPLETE) {
        // A failed algorithm context keeps the qvat error as it came.
        const uint32_t uMinor = bAlgCtxFailed ? translated(st).Minor : st.Minor;
        return qvgssFailure(GSS_S_FAILURE, uMinor, st.Err);
    }
    // This one bit decides three things that belong together: whether the sequence numbers start
    // at 1, and whether the answer goes out as VERSION3 with LOGINMSG or as VERSION1 with
    // ACCEPTCTXMSG.
    const bool bSeq = (peerCapabilities & UNIQUEIVKEYEDMIC) != 0;
    if (bSeq) cI.mySeqNum = cI.peerSeqNum = 1;
    cI.protReady = true;
    // The logon text is a secret: it travels wrapped and is never logged.
    std::vector<uint8_t> abyLogon;
    int64_t nConf = 0;
    const std::span<const uint8_t> text(
        reinterpret_cast<const uint8_t*>(ldapCred.principalName.data()),
        ldapCred.principalName.size());
    // Has to follow agreeKeys and the counter setup above. The major status is flattened to
    // GSS_S_FAILURE, while the minor and the cause are kept.
    if (QvgssStatus st = gsspWrap(1, 0, text, nConf, abyLogon); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    // The lengths let the server split the bytes behind the init message. EncLogDataLength is the
    // size after wrapping, so this message cannot be built before gsspWrap has run.
    qvatInitMessage initOut;
    initOut.PublicKeyLength = uint32_t(abyPublicKey.size());
    initOut.EncLogDataLength = uint32_t(abyLogon.size());
    std::vector<uint8_t> abyInit, hdrOut;
    if (QvgssStatus st = qvatIntBuildInitMsg(log, initOut, abyInit); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    }
    const uint8_t uFlags = deleg ? DELEGATION : 0;
    // Again without the header: a 256-byte public key and 80 bytes of wrapped text give
    // QVAT_INIT_MESSAGE_LENGTH + 336.
    const uint32_t uLength =
        uint32_t(QVAT_INIT_MESSAGE_LENGTH + abyPublicKey.size() + abyLogon.size());
    if (QvgssStatus st =
            qvatIntBuildTokenHdr(log, bSeq ? VERSION3 : VERSION1, bSeq ? LOGINMSG : ACCEPTCTXMSG,
                                 CONTMSG, LDAP_CLIENT_CAPABILITIES, uFlags, 0, uLength, 0, hdrOut);
        st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(log, "gsspInitSecContext Unable to build header file!");
        return qvgssFailure(GSS_S_FAILURE, QVGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    }
    // The blocks must follow in this order, header, init message, public key, wrapped text,
    // because only their lengths are transmitted, not their positions.
    out = std::move(hdrOut);
    appendBytes(out, abyInit);
    appendBytes(out, abyPublicKey);
    appendBytes(out, abyLogon);
    if (log.HasDebugLog())
        log.DebugLog("gsspInitSecContext send keys output token:\n" + hexDump(out));
    // The state changes last, so a failure anywhere above leaves the context in
    // LDAP_CTX_SEND_KEYS.
    completionStatus = LDAP_CTX_USER_PROPERTIES;
    return QvgssStatus{GSS_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE, Error()};
}

QvgssStatus ldapSecContext::readUserProperties(std::span<const uint8_t> in) {
    QvgssLogger& log = *logger;
    if (in.empty()) {
        return refused(log, "gsspInitSecContext Bad input data!", LDAPV3_ERR_INVALID_ARGUMENT);
    }
    byteCursor cur(in);
    // The V3 header: Version, MsgType, Flags, FQop, UlMsgLength, SeqNum.
    uint8_t uVersion = 0, uMsgType = 0, uFlags = 0, uQop = 0;
    uint32_t uMsgLength = 0;
    uint64_t uSeq = 0;
    // Once 16 bytes are known to be there, the chained reads below cannot run short, and the
    // subtraction in the length test cannot wrap below zero.
    if (!cur.has(QVAT_TOKEN_HEADER_LENGTH)) {
        const Error err =
            Error::fromText(Sprintf("unexpected EOF: a 16-byte header in %d bytes", in.size()));
        QVGSS_DEBUG(log, "gsspInitSecContext Unable to read token header! %v", err);
        return qvgssFailure(GSS_S_FAILURE, LDAPV3_ERR_INVALID_ARGUMENT, err);
    }
    (void)(cur.readU8(uVersion) && cur.readU8(uMsgType) && cur.readU8(uFlags) && cur.readU8(uQop) &&
           cur.readU32(uMsgLength) && cur.readU64(uSeq));
    // Of the header fields only the length is examined. It must match exactly: a token of 40 bytes
    // has to declare 40 - 16 = 24.
    if (uMsgLength != in.size() - QVAT_TOKEN_HEADER_LENGTH) {
        return refused(log, "gsspInitSecContext invalid user properties length!",
                       LDAPV3_ERR_INVALID_ARGUMENT);
    }
    // A bare header that declares length 0 passes the test above and is refused here, because
    // ldapIntNormalizeProps does not accept empty input.
    QvgssStatus st =
        ldapIntNormalizeProps(log, in.subspan(QVAT_TOKEN_HEADER_LENGTH), userProperties);
    if (st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(log, "gsspInitSecContext Unable to retrieve user properties!");
        return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    // Set only at this point, so GSS_C_TRANS_FLAG first shows in the flags of the call that
    // completes the context.
    trans = true;
    completionStatus = LDAP_CTX_SETUP_COMPLETE;
    return QvgssStatus{GSS_S_COMPLETE, LDAPV3_S_COMPLETE, Error()};
}

QvgssStatus ldapSecContext::gsspInitSecContext(std::string_view, std::span<const uint8_t> in,
                                               uint32_t& retFlags, uint32_t& timeRec,
                                               bool& needTrailer, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(*logger, "gsspInitSecContext", String());
    retFlags = 0;
    timeRec = 0;
    needTrailer = false;
    out.clear();
    if (ldapCred.principalName.empty()) {
        return qvgssFailure(GSS_S_FAILURE, LDAPV3_ERR_DEFECTIVE_CREDENTIAL);
    }
    QvgssStatus st;
    switch (completionStatus) {
        case LDAP_CTX_NEW:
            st = initToken(out);
            // Only the first token asks the caller for a trailer, and only if it was really built.
            needTrailer = st.Major == GSS_S_CONTINUE_NEEDED;
            break;
        case LDAP_CTX_SEND_KEYS:
            st = sendKeys(in, out);
            break;
        case LDAP_CTX_USER_PROPERTIES:
            // This step takes no output buffer: the last server message is consumed and nothing is
            // sent back.
            st = readUserProperties(in);
            break;
        // Calling again on a finished context is harmless: it reports completion with the current
        // flags and an empty token.
        case LDAP_CTX_SETUP_COMPLETE:
            st = QvgssStatus{GSS_S_COMPLETE, LDAPV3_S_COMPLETE, Error()};
            break;
        default:
            return qvgssFailure(GSS_S_FAILURE, LDAPV3_ERR_BAD_CONTEXT_STATE,
                                Error::fromText(Sprintf("context state %d", completionStatus)));
    }
    // Both majors count as success, since the first two steps end in GSS_S_CONTINUE_NEEDED. Any
    // other result returns with an empty token and with flags and lifetime still zero.
    if (st.Major != GSS_S_COMPLETE && st.Major != GSS_S_CONTINUE_NEEDED) {
        out.clear();
        return st;
    }
    // Asked for after the step has run, so the flags include what that step has just switched on.
    retFlags = serviceFlags();
    timeRec = GSS_C_INDEFINITE;
    return st;
}

}  // namespace norvex
