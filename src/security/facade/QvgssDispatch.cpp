// The dispatch layer between the facade and the selected mechanism's
// context: guards against a missing context, records services and
// lifetimes, turns init failures into GSS_S_FAILURE and appends the
// mechanism trailer when the mechanism asks for it.
#include "security/facade/NorvexssoSecurity.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/mech/GsspTrailer.h"

namespace norvex {

namespace {

// A failure status with the major status text logged and an error value
// whose message is the status text.
QvgssStatus loggedFailure(QvgssLogger& logger, uint32_t uMajor, uint32_t uMinor,
                          const Error& errCause) {
    // Err is filled last because its message is formatted from st, so Major and Minor must already
    // be in place. errCause becomes the cause beneath that message.
    QvgssStatus st{uMajor, uMinor, Error()};
    QVGSS_DEBUG(logger, "%s", formatMajorStatusErrOnly(st));
    st.Err = qvgssError(errCause, formatQvgssStatusErrOnly(st));
    return st;
}

}  // namespace

// Gives the dispatch methods one common answer when secContext is null: GSS_S_FAILURE with
// QVGSS_ERR_INVALID_CONTEXT as minor and an empty cause.
QvgssStatus norvexssoSecurity::missingContext() {
    return loggedFailure(logger, GSS_S_FAILURE, QVGSS_ERR_INVALID_CONTEXT, Error());
}

// The clientServer argument is ignored. A result other than GSS_S_COMPLETE is logged and
// rewrapped, but keeps the mechanism's own major and minor codes.
QvgssStatus norvexssoSecurity::qvgssConfigure(uint32_t) {
    QvgssTraceScope trace(logger, "qvgssConfigure", String());
    if (!secContext) return missingContext();
    QvgssStatus st = secContext->gsspConfigure();
    if (st.Major == GSS_S_COMPLETE) return st;
    return loggedFailure(logger, st.Major, st.Minor, st.Err);
}

QvgssStatus norvexssoSecurity::qvgssAcquireCred(std::string_view desiredName) {
    QvgssTraceScope trace(logger, "qvgssAcquireCred", String());
    if (!secContext) return missingContext();
    uint32_t uTimeRec = 0;
    QvgssStatus st =
        secContext->gsspAcquireCred(userLgnMechName, GSS_C_INITIATE, desiredName, uTimeRec);
    // Stored before the status is tested, so a failed call also overwrites the lifetime of an
    // earlier credential.
    actualCredTime = uTimeRec;
    if (st.Major == GSS_S_COMPLETE) return st;
    return loggedFailure(logger, st.Major, st.Minor, st.Err);
}

// Runs one round of the token exchange: in is the peer's token, out receives the reply. Because
// out is cleared before in is read, in must not view out's storage.
QvgssStatus norvexssoSecurity::qvgssInitSecContext(std::span<const uint8_t> in,
                                                   std::vector<uint8_t>& out) {
    QvgssTraceScope trace(logger, "qvgssInitSecContext", String());
    out.clear();
    if (!secContext) return missingContext();
    uint32_t uRetFlags = 0, uTimeRec = 0;
    bool bNeedTrailer = false;
    QvgssStatus st =
        secContext->gsspInitSecContext(targetName, in, uRetFlags, uTimeRec, bNeedTrailer, out);
    actualServices = uRetFlags;
    actualCtxTime = uTimeRec;
    // GSS_S_CONTINUE_NEEDED is a normal result, meaning another round is due, so it must pass this
    // test and reach the caller unchanged through the final return.
    if (st.Major != GSS_S_COMPLETE && st.Major != GSS_S_CONTINUE_NEEDED) {
        return loggedFailure(logger, GSS_S_FAILURE, st.Minor, st.Err);
    }
    // The trailer is built in its own buffer and joined to the token only once complete. If
    // building it fails, out still holds the bare token, so callers must go by the status and not
    // by whether out is empty.
    if (bNeedTrailer) {
        std::vector<uint8_t> abyTrailer;
        QvgssStatus stTrailer = buildTrailer(*secContext->gsspGetMechInfo(), logger, abyTrailer);
        if (stTrailer.Major != GSS_S_COMPLETE) {
            return loggedFailure(logger, GSS_S_FAILURE, stTrailer.Minor, stTrailer.Err);
        }
        out.insert(out.end(), abyTrailer.begin(), abyTrailer.end());
        if (logger.HasDebugLog()) logger.DebugLog("Initial token with trailer:\n" + hexDump(out));
    }
    return st;
}

// The outputs are reset before the context check, so a missing context leaves confState at 0 and
// out empty. The mechanism's status is returned as it is, with no failure line logged here.
QvgssStatus norvexssoSecurity::qvgssWrap(int64_t confReqFlag, uint32_t qopReq,
                                         std::span<const uint8_t> in, int64_t& confState,
                                         std::vector<uint8_t>& out) {
    QvgssTraceScope trace(logger, "qvgssWrap", String());
    confState = 0;
    out.clear();
    if (!secContext) return missingContext();
    return secContext->gsspWrap(confReqFlag, qopReq, in, confState, out);
}

// Follows qvgssWrap, with qopState reset as well; in must not view out's storage, which is cleared
// first.
QvgssStatus norvexssoSecurity::qvgssUnwrap(std::span<const uint8_t> in, int64_t& confState,
                                           uint32_t& qopState, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(logger, "qvgssUnwrap", String());
    confState = 0;
    qopState = 0;
    out.clear();
    if (!secContext) return missingContext();
    return secContext->gsspUnwrap(in, confState, qopState, out);
}

QvgssStatus norvexssoSecurity::qvgssRelease() {
    QvgssTraceScope trace(logger, "qvgssRelease", String());
    if (!secContext) return missingContext();
    // A failed delete is only logged, so that the credential is still released afterwards. This st
    // ends with the if statement, and the caller sees the status of gsspReleaseCred alone.
    if (QvgssStatus st = secContext->gsspDeleteContext(); st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "%s", formatMajorStatusErrOnly(st));
    }
    QvgssStatus st = secContext->gsspReleaseCred();
    if (st.Major != GSS_S_COMPLETE) QVGSS_DEBUG(logger, "%s", formatMajorStatusErrOnly(st));
    return st;
}

}  // namespace norvex
