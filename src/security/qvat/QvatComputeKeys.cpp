/*
 * Runs the client's half of a Diffie-Hellman exchange as four calls on one algDHCtx, which carries
 * the state from step to step. The order is fixed: the key pair needs the group, and the secret
 * needs the private key. The first failing step ends the run.
 */
#include "security/qvat/QvatComputeKeys.h"

#include "security/facade/QvgssLogUtil.h"

namespace norvex {

namespace {

// Logs the step's own text and keeps its minor code and error, but replaces the algorithm layer's
// major code with GSS_S_FAILURE.
QvgssStatus stepFailure(QvgssLogger& logger, const QvgssStatus& st, const char* pszLine) {
    QVGSS_DEBUG(logger, "%s", pszLine);
    return qvgssFailure(GSS_S_FAILURE, st.Minor, st.Err);
}

}  // namespace

QvgssStatus qvatComputeKeys(QvgssLogger& logger, algDHCtx& algDH, std::span<const uint8_t> pValue,
                            std::span<const uint8_t> gValue, std::span<const uint8_t> peerPublicKey,
                            std::vector<uint8_t>& abyPublicKey) {
    QvgssTraceScope trace(logger, "qvatComputeKeys");
    abyPublicKey.clear();
    if (QvgssStatus st = algDH.storeKeys(logger, pValue, gValue); st.Major != ALG_SUCCESS) {
        return stepFailure(logger, st,
                           "qvatComputeKeys Unable to store P, G, and Server public key!");
    }
    if (QvgssStatus st = algDH.generateKeys(logger); st.Major != ALG_SUCCESS) {
        return stepFailure(logger, st,
                           "qvatComputeKeys Unable to generate private and public keys!");
    }
    if (QvgssStatus st = algDH.generateSecret(logger, peerPublicKey); st.Major != ALG_SUCCESS) {
        return stepFailure(logger, st, "qvatComputeKeys Unable to compute shared secret key!");
    }
    // Fetched last, so the caller gets a public key only once the shared secret exists.
    if (QvgssStatus st = algDH.getPublicKey(logger, abyPublicKey); st.Major != ALG_SUCCESS) {
        return stepFailure(logger, st, "qvatComputeKeys Unable to retrieve public key!");
    }
    return QvgssStatus{};
}

}  // namespace norvex
