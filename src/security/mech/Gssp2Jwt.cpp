/*
 * Runs the client side of the JWT logon as a state machine driven by repeated calls to
 * gsspInitSecContext. gsspAcquireCred has to come first: it cuts the token text out of the logon
 * data into jwtCred, and without it the handshake is refused. The first call emits the client
 * info; the second takes the server's answer, agrees on keys and emits the token wrapped by the
 * inherited gsspWrap. completionStatus carries the state between calls, and each step here
 * advances it only after its token has been built.
 */
#include "security/mech/Gssp2Jwt.h"

#include "security/facade/QvgssLogUtil.h"
#include "security/mech/Gssp2JwtTokens.h"
#include "security/qvat/CipherSuites.h"
#include "security/qvat/QvatAlgCtx.h"
#include "security/qvat/QvatComputeKeys.h"
#include "security/qvat/QvatTokenHeader.h"
#include "security/qvat/QvatWrap.h"

namespace norvex {

namespace {

constexpr std::string_view TOKEN_KEY = "token=";
// QVAT_LDAP_ERR_DUPLICATE_TOKEN: the logon data names two tokens.
constexpr uint32_t JWT_DUPLICATE_TOKEN = 26;

// The first token goes out before any keys exist, so its flags lack GSS_C_PROT_READY_FLAG; that
// flag is added once encryptedJWT has succeeded.
constexpr uint32_t JWT_SEND_FLAGS = GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
constexpr uint32_t JWT_COMPLETE_FLAGS = JWT_SEND_FLAGS | GSS_C_PROT_READY_FLAG;

}  // namespace

// The output is cleared first, so a failed parse leaves no earlier token behind. A blank or the
// end of the text straight after the key gives success with an empty token, which
// gsspInitSecContext later refuses with GSS_S_NO_CRED.
QvgssStatus jwtParseToken(QvgssLogger& logger, std::string_view logonData, std::string& token) {
    token.clear();
    const size_t nKey = logonData.find(TOKEN_KEY);
    if (nKey == std::string_view::npos) {
        QVGSS_DEBUG(logger, "jwtParseToken: token missing from content");
        return qvgssFailure(GSS_S_FAILURE, QVAT_LDAP_ERR_UNKNOWN_PROPERTY);
    }
    // The second search starts behind the first key, so that key does not count as its own
    // duplicate. It runs to the end of the logon data: "token=a user=b token=c" is refused.
    const std::string_view rest = logonData.substr(nKey + TOKEN_KEY.size());
    if (rest.find(TOKEN_KEY) != std::string_view::npos) {
        QVGSS_DEBUG(logger, "jwtParseToken: multiple tokens found");
        return qvgssFailure(GSS_S_FAILURE, JWT_DUPLICATE_TOKEN);
    }
    // For "token=abc user=x" the rest is "abc user=x", the blank is at 3 and the result is "abc".
    // With no blank, find gives npos and substr takes everything to the end.
    token = std::string(rest.substr(0, rest.find(' ')));
    return QvgssStatus{};
}

jwtSecContext::jwtSecContext(QvgssLogger& logger_)
    : dhSecContext(logger_, gJwtMechInfoData(), jwtMinorStatusMap(), JWT_CTX_SETUP_COMPLETE,
                   "JWT ") {}

std::unique_ptr<gssp> newJwtSecContext(QvgssLogger& logger) {
    return std::make_unique<jwtSecContext>(logger);
}

std::string jwtSecContext::String() const {
    return Sprintf("jwtSecContext:0x%x", reinterpret_cast<uintptr_t>(this));
}

QvgssStatus jwtSecContext::gsspAcquireCred(std::string_view, int64_t credUsage,
                                           std::string_view desiredName, uint32_t& timeRec) {
    QvgssTraceScope trace(*logger, "gsspAcquireCred", String());
    timeRec = 0;
    if (credUsage != GSS_C_BOTH && credUsage != GSS_C_INITIATE && credUsage != GSS_C_ACCEPT) {
        return qvgssFailure(GSS_S_FAILURE, JWT_ERR_INVALID_INPUT);
    }
    jwtCred.credUsage = credUsage;
    jwtCred.lifeTime = GSS_C_INDEFINITE;
    timeRec = GSS_C_INDEFINITE;
    // An acceptor presents no token, so the logon data is not looked at for it.
    if (credUsage == GSS_C_ACCEPT) return QvgssStatus{};
    if (desiredName.empty()) return qvgssFailure(GSS_S_FAILURE, JWT_ERR_NO_JWT_TOKEN);
    QvgssStatus st = jwtParseToken(*logger, desiredName, jwtCred.principalName);
    // The token is a secret: only its length reaches the log.
    QVGSS_DEBUG(*logger, "principleName[%d bytes masked]", jwtCred.principalName.size());
    return st;
}

QvgssStatus jwtSecContext::clientInfo(std::vector<uint8_t>& out) {
    const std::vector<uint8_t> abySuites = composeCipherSuites();
    const jwtTokenHeader hdr{1, INITCTXMSG, 0, JWT_CLIENT_CAPABILITIES,
                             uint8_t(mechInfo->desiredServices)};
    if (QvgssStatus st = jwtEncodeClientInfo(hdr, abySuites, out); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(st.Major, QVGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    }
    // Set only after encoding succeeded, so a failure above leaves the context in JWT_CTX_NEW.
    completionStatus = JWT_CTX_SEND_KEYS;
    if (logger->HasDebugLog())
        logger->DebugLog("JWT gsspInitSecContext Initial token:\n" + hexDump(out));
    return QvgssStatus{GSS_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED, Error()};
}

QvgssStatus jwtSecContext::encryptedJWT(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    QvgssLogger& log = *logger;
    if (in.empty()) {
        QVGSS_DEBUG(log, "JWT gsspInitSecContext Bad input data!");
        return qvgssFailure(GSS_S_DEFECTIVE_TOKEN, JWT_ERR_INVALID_TOKEN);
    }
    jwtTokenHeader hdrServer;
    std::vector<uint8_t> p, g, serverKey, qops;
    QvgssStatus stInfo = jwtDecodeServerInfo(in, hdrServer, p, g, serverKey, qops);
    // Taken before the status is checked; the decoder resets the header first, so this is 0 when
    // the server's header was not reached.
    peerCapabilities = hdrServer.capabilities;
    QVGSS_DEBUG(log, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
    if (stInfo.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(log,
                    "JWT gsspInitSecContext Unable to retrieve P, G, Server public key, and "
                    "qops!");
        return stInfo;
    }
    std::vector<uint8_t> abyPublicKey;
    bool bAlgCtxFailed = false;
    if (QvgssStatus st = agreeKeys("JWT ", qops, p, g, serverKey, abyPublicKey, bAlgCtxFailed);
        st.Major != GSS_S_COMPLETE) {
        // Only an algorithm-context failure goes through translated(); other key agreement errors
        // are returned as they came.
        return bAlgCtxFailed ? translated(st) : st;
    }
    // The counters and protReady are set once the keys are agreed and before gsspWrap is called
    // below.
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
    cI.protReady = true;
    std::vector<uint8_t> abyJWT;
    const std::span<const uint8_t> token(
        reinterpret_cast<const uint8_t*>(jwtCred.principalName.data()),
        jwtCred.principalName.size());
    if (QvgssStatus st = jwtEncodeJWT(token, abyJWT); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    std::vector<uint8_t> abyPayload;
    int64_t nConf = 0;
    // The JWT is put into its ASN.1 element before wrapping, so the server finds that element, not
    // bare text, after unwrapping. The 1 asks for confidentiality and the 0 for the default QOP.
    if (QvgssStatus st = gsspWrap(1, 0, abyJWT, nConf, abyPayload); st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    const jwtTokenHeader hdr{3, INITCTXMSG, 0, JWT_ENCRYPTED_CAPABILITIES,
                             uint8_t(mechInfo->desiredServices)};
    // The public key travels outside the wrapped payload because the server needs it to derive the
    // keys that open the payload.
    if (QvgssStatus st = jwtEncodeEncryptedJWT(hdr, abyPublicKey, abyPayload, out);
        st.Major != GSS_S_COMPLETE) {
        return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    completionStatus = JWT_CTX_SETUP_COMPLETE;
    return QvgssStatus{GSS_S_COMPLETE, JWT_S_COMPLETE, Error()};
}

QvgssStatus jwtSecContext::gsspInitSecContext(std::string_view, std::span<const uint8_t> in,
                                              uint32_t& retFlags, uint32_t& timeRec,
                                              bool& needTrailer, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(*logger, "gsspInitSecContext", String());
    retFlags = 0;
    timeRec = 0;
    needTrailer = false;
    out.clear();
    if (jwtCred.principalName.empty()) return qvgssFailure(GSS_S_NO_CRED, JWT_ERR_NO_CRED);
    QvgssStatus st;
    // A successful step returns from inside the switch; a failed one breaks out to the common
    // exit, which empties the output while flags and lifetime are still zero.
    switch (completionStatus) {
        case JWT_CTX_NEW:
            st = clientInfo(out);
            if (st.Major != GSS_S_CONTINUE_NEEDED) break;
            retFlags = JWT_SEND_FLAGS;
            timeRec = GSS_C_INDEFINITE;
            needTrailer = true;
            return st;
        case JWT_CTX_SEND_KEYS:
            st = encryptedJWT(in, out);
            if (st.Major != GSS_S_COMPLETE) break;
            retFlags = JWT_COMPLETE_FLAGS;
            timeRec = GSS_C_INDEFINITE;
            return st;
        // A further call after completion succeeds again and produces no token.
        case JWT_CTX_SETUP_COMPLETE:
            retFlags = JWT_COMPLETE_FLAGS;
            timeRec = GSS_C_INDEFINITE;
            return QvgssStatus{GSS_S_COMPLETE, JWT_S_COMPLETE, Error()};
        default:
            return qvgssFailure(GSS_S_FAILURE, JWT_ERR_INT_FAILURE,
                                Error::fromText(Sprintf("context state %d", completionStatus)));
    }
    out.clear();
    return st;
}

}  // namespace norvex
