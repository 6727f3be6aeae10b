/*
 * Creates the security context for a logon mechanism chosen by name, and gives the Diffie-Hellman
 * contexts their common key agreement, message protection and status translation. A context starts
 * with the service flags of its mechanism's record in cI. agreeKeys then adds the selected QOPs
 * and the keys, and gsspWrap and gsspUnwrap work on that same cI together with peerCapabilities,
 * so the agreement has to come before the first protected message. Wrap and unwrap pass their
 * status through the mechanism's minor code map, while agreeKeys returns its status untranslated.
 */
#include "security/mech/Gssp.h"

#include <cctype>
#include <string>

#include "base/Utf8Text.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/mech/Gssp2Gss.h"
#include "security/mech/Gssp2Jwt.h"
#include "security/mech/Gssp2Ldap.h"
#include "security/mech/Gssp2Qv2.h"
#include "security/mech/Gssp2Qvnego.h"
#include "security/qvat/CipherSuites.h"
#include "security/qvat/QvatAlgCtx.h"
#include "security/qvat/QvatComputeKeys.h"
#include "security/qvat/QvatWrap.h"

namespace norvex {

namespace {

using SecContextFactory = std::unique_ptr<gssp> (*)(QvgssLogger& logger);

// pszName must be in upper case: newSecContext compares it exactly with a name that is already
// trimmed and upper-cased, so an entry "Krb5" would never match.
struct MechFactory {
    const char* pszName;
    SecContextFactory create;  // none until the mechanism is built in
};

// The mechanisms in the order names are compared.
constexpr MechFactory A_MECH_FACTORIES[] = {
    {"QV2", newQv2SecContext},  {"LDAP", newLdapSecContext}, {"JWT", newJwtSecContext},
    {"KRB5", newGssSecContext}, {"QVNEGO", newQvnegoMech},
};

}  // namespace

std::string upperMechName(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char above 127 can have.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// For example, " krb5 " becomes "KRB5".
std::string normalisedMechName(std::string_view s) { return upperMechName(trimSpace(s)); }

// Only the addresses of the record and the logger are kept, so both must outlive the context.
secContextBase::secContextBase(QvgssLogger& logger_, const mechanismInfo& mechInfo_)
    : mechInfo(&mechInfo_), logger(&logger_) {
    initConfIntegFromMech(mechInfo_, cI);
}

// The map and the prefix text are held by pointer, not copied, and must live as long as the
// context.
dhSecContext::dhSecContext(QvgssLogger& logger_, const mechanismInfo& mechInfo_,
                           const MinorStatusMap& statusMap, uint8_t setupComplete,
                           const char* pszLogPrefix)
    : secContextBase(logger_, mechInfo_),
      m_statusMap(&statusMap),
      m_setupComplete(setupComplete),
      m_pszLogPrefix(pszLogPrefix) {}

QvgssStatus dhSecContext::translated(const QvgssStatus& st) const {
    return translateMechStatus(*m_statusMap, st);
}

// The steps build on each other: the QOPs and the keys go into cI first, and the last step reads
// both. A failure part way leaves in cI what the earlier steps stored.
QvgssStatus dhSecContext::agreeKeys(const char* pszLogPrefix, std::span<const uint8_t> qops,
                                    std::span<const uint8_t> p, std::span<const uint8_t> g,
                                    std::span<const uint8_t> serverKey,
                                    std::vector<uint8_t>& publicKey, bool& algCtxFailed) {
    QvgssLogger& log = *logger;
    algCtxFailed = false;
    if (log.HasDebugLog()) {
        log.DebugLog(std::string(pszLogPrefix) + "gsspInitSecContext qOPS:\n" + hexDump(qops));
    }
    std::vector<algQOPEx> aQops;
    QvgssStatus stQops = gsspGetSelectedQops(qops, aQops);
    // Stored before the status is tested, so a failed conversion also replaces the QOPs that cI
    // held.
    cI.algQopEx = std::move(aQops);
    if (stQops.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(log, "%sgsspInitSecContext Unable to convert QOPs from ASN.1!", pszLogPrefix);
        return stQops;
    }
    if (QvgssStatus st = qvatComputeKeys(log, cI.algDH, p, g, serverKey, publicKey);
        st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(log, "%sgsspInitSecContext Unable to compute keys!", pszLogPrefix);
        return st;
    }
    // peerCapabilities is read here, so the caller must have set it from the server's answer
    // beforehand; otherwise its initial 0 is used.
    if (QvgssStatus st = qvatIntSetAlgCtx(log, &cI.algDH, cI.algQopEx, peerCapabilities);
        st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(log, "%sgsspInitSecContext qvatIntSetAlgCtx failed!", pszLogPrefix);
        algCtxFailed = true;
        return st;
    }
    return QvgssStatus{};
}

QvgssStatus dhSecContext::gsspConfigure() {
    QvgssTraceScope trace(*logger, "gsspConfigure", String());
    return QvgssStatus{};
}

QvgssStatus dhSecContext::gsspDeleteContext() {
    QvgssTraceScope trace(*logger, "gsspDeleteContext", String());
    return QvgssStatus{};
}

QvgssStatus dhSecContext::gsspReleaseCred() {
    QvgssTraceScope trace(*logger, "gsspReleaseCred", String());
    return QvgssStatus{};
}

QvgssStatus dhSecContext::gsspWrap(int64_t confReqFlag, uint32_t qopReq,
                                   std::span<const uint8_t> in, int64_t& confState,
                                   std::vector<uint8_t>& out) {
    QvgssTraceScope trace(*logger, "gsspWrap", String());
    // Translation runs on success too, so a minor code that accompanies GSS_S_COMPLETE is also
    // mapped.
    QvgssStatus st = translated(
        qvatWrap(*logger, cI, peerCapabilities, confReqFlag, qopReq, in, confState, out));
    if (st.Major != GSS_S_COMPLETE) QVGSS_DEBUG(*logger, "%sgsspWrap failed", m_pszLogPrefix);
    return st;
}

QvgssStatus dhSecContext::gsspUnwrap(std::span<const uint8_t> in, int64_t& confState,
                                     uint32_t& qopState, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(*logger, "gsspUnwrap", String());
    QvgssStatus st =
        translated(qvatUnwrap(*logger, cI, peerCapabilities, in, confState, qopState, out));
    if (st.Major != GSS_S_COMPLETE) QVGSS_DEBUG(*logger, "%sgsspUnwrap failed", m_pszLogPrefix);
    return st;
}

QvgssStatus translateMechStatus(const MinorStatusMap& map, const QvgssStatus& st) {
    // A result of 0 means that the map has no entry, and the original minor code is then kept. The
    // major code never changes.
    const uint32_t u = lookupMinorStatusMap(map, st.Minor);
    QvgssStatus out{st.Major, u != 0 ? u : st.Minor, Error()};
    // The text is formatted from out while its Err is still empty, so it describes the translated
    // codes; st.Err is kept beneath it as the cause.
    if (st.Major != GSS_S_COMPLETE) out.Err = qvgssError(st.Err, formatQvgssStatusErrOnly(out));
    return out;
}

void initConfIntegFromMech(const mechanismInfo& mechInfo, confInteg& cI) {
    const mechanismProperties& p = mechInfo.mechProperties;
    cI.replay = p.ReplayDetection;
    cI.sequence = p.OutOfSequenceDetection;
    // QV2 returns before the confidentiality and integrity properties are copied, so in a new
    // context both flags keep their initial false. Replay and sequence are set above for all
    // mechanisms.
    if (mechInfo.mechName == "QV2") {
        cI.verifyDHKey = false;
        return;
    }
    cI.conf = p.ConfidentialityDesired;
    cI.integ = p.IntegrityDesired;
}

QvgssStatus newSecContext(QvgssLogger& logger, std::string_view userLgnMechName,
                          std::unique_ptr<gssp>& secCtx) {
    // Dropped first, so that a failure never leaves the caller holding an earlier context.
    secCtx.reset();
    const std::string sName = normalisedMechName(userLgnMechName);
    for (const MechFactory& f : A_MECH_FACTORIES) {
        if (sName != f.pszName) continue;
        QVGSS_DEBUG(logger, "newSecContext() supported mechanism %s", userLgnMechName);
        // A known name without a factory gives GSS_S_UNAVAILABLE, which callers can tell from the
        // GSS_S_BAD_MECH of an unknown name. The test must stay ahead of the call through the
        // pointer.
        if (f.create == nullptr) {
            QVGSS_DEBUG(logger, "newSecContext() mechanism %s is not available in this build",
                        sName);
            return qvgssFailure(GSS_S_UNAVAILABLE, QVGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
        }
        secCtx = f.create(logger);
        return QvgssStatus{};
    }
    QvgssStatus st = qvgssFailure(GSS_S_BAD_MECH, QVGSS_ERR_BAD_MECH);
    if (logger.HasDebugLog()) {
        logger.DebugLog(Sprintf("newSecContext() unsupported mechanism %s", userLgnMechName));
        logger.DebugLog(formatMajorStatusErrOnly(st));
    }
    return st;
}

}  // namespace norvex
