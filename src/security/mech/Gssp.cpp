#include "security/mech/Gssp.h"

#include <cctype>
#include <string>

#include "security/facade/QvgssLogUtil.h"

namespace norvex {

namespace {

using SecContextFactory = std::unique_ptr<gssp> (*)(QvgssLogger& logger);

struct MechFactory {
    const char* pszName;
    SecContextFactory create;  // none until the mechanism is built in
};

// The mechanisms in the order names are compared.
constexpr MechFactory A_MECH_FACTORIES[] = {
    {"QV2", nullptr}, {"LDAP", nullptr}, {"JWT", nullptr}, {"KRB5", nullptr}, {"QVNEGO", nullptr},
};

std::string normalisedName(std::string_view s) {
    constexpr std::string_view WHITE = " \t\n\r\v\f";
    const size_t p = s.find_first_not_of(WHITE);
    std::string out;
    if (p != std::string_view::npos) out = s.substr(p, s.find_last_not_of(WHITE) - p + 1);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

secContextBase::secContextBase(QvgssLogger& logger_, const mechanismInfo& mechInfo_)
    : mechInfo(&mechInfo_), logger(&logger_) {
    initConfIntegFromMech(mechInfo_, cI);
}

void initConfIntegFromMech(const mechanismInfo& mechInfo, confInteg& cI) {
    const mechanismProperties& p = mechInfo.mechProperties;
    cI.replay = p.ReplayDetection;
    cI.sequence = p.OutOfSequenceDetection;
    if (mechInfo.mechName == "QV2") {
        cI.verifyDHKey = false;
        return;
    }
    cI.conf = p.ConfidentialityDesired;
    cI.integ = p.IntegrityDesired;
}

QvgssStatus newSecContext(QvgssLogger& logger, std::string_view userLgnMechName,
                          std::unique_ptr<gssp>& secCtx) {
    secCtx.reset();
    const std::string sName = normalisedName(userLgnMechName);
    for (const MechFactory& f : A_MECH_FACTORIES) {
        if (sName != f.pszName) continue;
        QVGSS_DEBUG(logger, "newSecContext() supported mechanism %s", userLgnMechName);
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
