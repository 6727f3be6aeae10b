/*
 * Implements the per-connection security facade on top of the qvgss methods. The logon first
 * stores its mechanism name and data through GssSetUserMechInfo, because GssInit reads both: it
 * checks the name against the server's commonMechs, builds and configures the security context,
 * and acquires the credential. GssCall, GssWrap, GssUnwrap and GssTerm then pass their work
 * straight on. Failures that GssInit reports carry a code in Major and a text in Err that names
 * it, with the inner error as cause. Credentials are masked before they reach a log line.
 */
#include "security/facade/NorvexssoSecurity.h"

#include "security/facade/QvgssLogUtil.h"
#include "security/facade/QvgssMechTables.h"
#include "security/mech/Gssp2Qvnego.h"

namespace norvex {

namespace {

// Logon data, passwords and the names that carry them stay out of log lines.
std::string masked(std::string_view s) { return s.empty() ? std::string() : "***"; }

// The facade's own codes, returned in Major by the setters and GssInit. They
// are no GSS major status: decoded as one they would read as a row of
// supplementary bits ("[Continue needed][Duplicate token]..."), so their
// status text names their meaning instead.
const char* facadeCodeMeaning(uint32_t uMajor) {
    struct code {
        uint32_t u;
        const char* psz;
    };
    static constexpr code aCodes[] = {
        {NORVEXSSO_MEM_FAIL, "out of memory"},
        {NORVEXSSO_BADPARM_FAIL, "bad parameter"},
        {NORVEXSSO_ENUMSECPKG_FAIL, "listing the security packages failed"},
        {NORVEXSSO_SECPKGMATCH_FAIL, "no matching security package"},
        {NORVEXSSO_BADSEQ_FAIL, "bad sequence"},
        {NORVEXSSO_INITSECCNTXT_FAIL, "initialising the security context failed"},
        {NORVEXSSO_COMPAUTHTKN_FAIL, "completing the authentication token failed"},
        {NORVEXSSO_FREEBUFCNTXT_FAIL, "freeing a context buffer failed"},
        {NORVEXSSO_BADAUTHRESP_FAIL, "bad authentication response"},
        {QVAT_LOADSECDLL_FAIL, "loading the security library failed"},
        {QVAT_PROCSECDLL_FAIL, "security library entry point not found"},
        {NORVEXSSO_MECHUNAVAILABLE, "mechanism unavailable"},
        {NORVEXSSO_CHARSETNOTSUPP, "character set not supported"},
    };
    for (const code& c : aCodes)
        if (c.u == uMajor) return c.psz;
    // Null tells majorStatusText that the value is no facade code and should be decoded as a GSS
    // major status.
    return nullptr;
}

// formatMajorStatusErrOnly, with a facade code named as the facade's.
std::string majorStatusText(const QvgssStatus& st) {
    const char* pszMeaning = facadeCodeMeaning(st.Major);
    return pszMeaning ? Sprintf("majorStatus=%d (0x%X) [%s]", st.Major, st.Major, pszMeaning)
                      : formatMajorStatusErrOnly(st);
}

// formatQvgssStatusErrOnly, with a facade code named as the facade's.
std::string statusText(const QvgssStatus& st) {
    return majorStatusText(st) + formatMinorStatusErrOnly(st);
}

}  // namespace

norvexssoSecurity::norvexssoSecurity(QvgssLogger& loggerArg) : logger(loggerArg) {}

std::unique_ptr<Norvexsso> NewNorvexsso(QvgssLogger& logger) {
    return std::make_unique<norvexssoSecurity>(logger);
}

// The object's address tells one connection's facade from another's in the trace.
std::string norvexssoSecurity::String() const {
    return Sprintf("norvexssoSecurity:0x%x", reinterpret_cast<uintptr_t>(this));
}

// With KRB5 and QVNEGO offered this gives "map[KRB5:{} QVNEGO:{}]", and with nothing offered
// "map[]". The set's ordering keeps the text the same for the same mechanisms.
std::string norvexssoSecurity::formatCommonMechs() const {
    std::string s = "map[";
    bool bFirst = true;
    for (const std::string& sName : commonMechs) {  // std::set: ascending byte order
        if (!bFirst) s += ' ';
        s += sName + ":{}";
        bFirst = false;
    }
    return s + "]";
}

std::string norvexssoSecurity::FormatAvailableMechs() {
    return Sprintf("default=%v mechs=%v", serverDefaultMechName, FmtArg::text(formatCommonMechs()));
}

// Data of exactly NORVEXSSO_MAX_LOGON_DATA bytes is accepted. One byte more is refused and the
// earlier userLgnData stays, though the mechanism name has by then been replaced.
QvgssStatus norvexssoSecurity::GssSetUserMechInfo(std::string_view userLgnMechNameArg,
                                                  std::string_view userLgnDataArg) {
    QvgssTraceScope trace(logger, "GssSetUserMechInfo", String());
    QVGSS_DEBUG(logger, "GssSetUserMechInfo: userLgnMechName = %s, userLgnData = %s",
                userLgnMechNameArg, masked(userLgnDataArg));
    userLgnMechName = userLgnMechNameArg;
    if (userLgnDataArg.size() > NORVEXSSO_MAX_LOGON_DATA) {
        // Err is filled in a second step because statusText reads Major and Minor from the status
        // itself.
        QvgssStatus st{NORVEXSSO_BADPARM_FAIL, 0, Error()};
        st.Err =
            qvgssError(Error::fromText(Sprintf("logon data of %d bytes exceeds %d bytes",
                                               userLgnDataArg.size(), NORVEXSSO_MAX_LOGON_DATA)),
                       statusText(st));
        QVGSS_DEBUG(logger, "%s", majorStatusText(st));
        return st;
    }
    userLgnData = userLgnDataArg;
    return QvgssStatus{};
}

// Translates the character set code into the name type kept in desiredCharSet. An unknown code
// leaves the previous choice in place.
QvgssStatus norvexssoSecurity::GssSetMechCharSet(uint8_t mechCharSetCode) {
    QvgssTraceScope trace(logger, "GssSetMechCharSet", String());
    switch (mechCharSetCode) {
        case NORVEXSSO_CS_RAWDATA_CODE:
            desiredCharSet = GSS_C_NT_QVAT_MECHDATA;
            return QvgssStatus{};
        case NORVEXSSO_CS_UTF16_CODE:
            desiredCharSet = GSS_C_NT_QVAT_MECHDATA_UTF16;
            return QvgssStatus{};
        case NORVEXSSO_CS_UTF8_CODE:
            desiredCharSet = GSS_C_NT_QVAT_MECHDATA_UTF8;
            return QvgssStatus{};
        default:
            // No error value: callers test Major.
            return QvgssStatus{NORVEXSSO_CHARSETNOTSUPP, 0, Error()};
    }
}

QvgssStatus norvexssoSecurity::GssSetGtwNegomechLevel(uint32_t gtwNegomechLevelArg) {
    QvgssTraceScope trace(logger, "GssSetGtwNegomechLevel", String());
    gtwNegomechLevel = gtwNegomechLevelArg;
    return QvgssStatus{};
}

// Gives the name as GssSetUserMechInfo stored it, neither normalised nor replaced by the mechanism
// that a QVNEGO negotiation selected.
QvgssStatus norvexssoSecurity::GssGetActualMechName(std::string& mechName) {
    QvgssTraceScope trace(logger, "GssGetActualMechName", String());
    mechName = userLgnMechName;
    return QvgssStatus{};
}

// Tells whether the mechanism in use builds its credential from the logon's own data, as its
// properties state. A live QVNEGO context is asked first; otherwise the answer comes from the
// mechanism table.
bool norvexssoSecurity::GssGenCredFromLogon() {
    QvgssTraceScope trace(logger, "GssGenCredFromLogon", String());
    const std::string sName = normalisedMechName(userLgnMechName);
    // QVNEGO answers for the mechanism its negotiation selected, once it has one.
    if (sName == "QVNEGO" && secContext) {
        // Until the negotiation has selected a context, or if secContext is of another type and
        // the cast gives null, the outer context answers. If the context asked has no mechanism
        // info, the table lookup below decides.
        const auto* pNego = dynamic_cast<const qvnegoSecContext*>(secContext.get());
        gssp* pCtx = pNego && pNego->m_selectedCtx ? pNego->m_selectedCtx.get() : secContext.get();
        if (const mechanismInfo* p = pCtx->gsspGetMechInfo()) {
            return p->mechProperties.GenerateCredentialFromLogon;
        }
    }
    const auto& mechs = gMechanisms();
    const auto it = mechs.find(sName);
    // A name missing from the table, including an empty one, gives false.
    return it != mechs.end() && it->second->mechProperties.GenerateCredentialFromLogon;
}

// Can be called again on the same object: state from an earlier logon is cleared first. The order
// matters from there on, since the mechanism must be known to be offered before a context is
// created, and the context must be configured before a credential is acquired.
QvgssStatus norvexssoSecurity::GssInit(std::string_view QVPid, std::string_view userName,
                                       std::string_view password, uint32_t& maxTokenSizeOut) {
    QvgssTraceScope trace(logger, "GssInit", String());
    maxTokenSizeOut = 0;
    actualServices = actualCtxTime = actualCredTime = minStat = ioBuffersLocal = maxTokenSize = 0;
    norvexssoStatus.clear();
    credHdl.clear();
    targetName.clear();
    // A context from an earlier GssInit gives its library resources back first.
    if (secContext) (void)qvgssRelease();
    secContext.reset();
    QVGSS_DEBUG(logger, "GssInit: sec.commonMechs = %v", FmtArg::text(formatCommonMechs()));

    // Builds a failed status whose text comes from the outer code and whose cause is the inner
    // error, so both levels stay readable. The log line gets the major part only.
    auto fail = [&](uint32_t uMajor, uint32_t uMinor, const Error& errCause) {
        QvgssStatus st{uMajor, uMinor, Error()};
        st.Err = qvgssError(errCause, statusText(st));
        QVGSS_DEBUG(logger, "%s", majorStatusText(st));
        return st;
    };
    const std::string sMech = normalisedMechName(userLgnMechName);
    // An empty name is refused as well; serverDefaultMechName is not put in its place. The
    // comparison uses the normalised name, while the error quotes what the logon supplied.
    if (sMech.empty() || commonMechs.count(sMech) == 0) {
        return fail(NORVEXSSO_MECHUNAVAILABLE, 0,
                    Error::fromText(Sprintf("mechanism %v is not offered by the server",
                                            boundedQuote(userLgnMechName))));
    }
    if (QvgssStatus st = newSecContext(logger, userLgnMechName, secContext);
        st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "GssInit: Failed to create security context for mech = %s",
                    userLgnMechName);
        // The inner Major is replaced by the facade's code, so the reason survives only in Minor
        // and the cause. A failed configuration below is reported the same way.
        return fail(NORVEXSSO_MECHUNAVAILABLE, st.Minor, st.Err);
    }
    if (QvgssStatus st = qvgssConfigure(0); st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "GssInit: configure failed for mech = %s", userLgnMechName);
        return fail(NORVEXSSO_MECHUNAVAILABLE, st.Minor, st.Err);
    }
    std::string sDesiredName;
    // A user name and password together take precedence, and getSPN combines them with the logon
    // data. If either is empty, the logon data alone becomes the name: a user name without a
    // password is not used here. With neither source the name stays empty and the credential is
    // still requested.
    if (!userName.empty() && !password.empty()) {
        sDesiredName = getSPN(userName, password, userLgnData);
        QVGSS_DEBUG(logger, "GssInit: direct sign-on spn = [%s]", masked(sDesiredName));
    } else if (!userLgnData.empty()) {
        sDesiredName = userLgnData;
        QVGSS_DEBUG(logger, "GssInit: externally authenticated logon spn = [%s]",
                    masked(sDesiredName));
    } else {
        QVGSS_DEBUG(logger, "GssInit: desiredName not initialized");
    }
    QVGSS_DEBUG(logger, "GssInit: userLgnMechName = %s", userLgnMechName);
    QvgssStatus stCred = qvgssAcquireCred(sDesiredName);
    // Only KRB5 and QVNEGO get a target name; for the others it stays empty. A QVPid of "db1"
    // gives "NORVEX/db1". This runs before the credential's status is tested, so targetName is set
    // even when acquiring the credential failed.
    if (!QVPid.empty() &&
        (upperMechName(userLgnMechName) == "KRB5" || upperMechName(userLgnMechName) == "QVNEGO")) {
        targetName = "NORVEX/" + std::string(QVPid);
        QVGSS_DEBUG(logger, "GssInit: sec.targetName = %s", targetName);
    }
    if (stCred.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(logger, "GssInit: status.Major = %d, status.Minor = %d", stCred.Major,
                    stCred.Minor);
        // Here the Major from the credential step is kept, unlike the failures above, so the
        // caller can receive a GSS major status as well as a facade code.
        return fail(stCred.Major, stCred.Minor, stCred.Err);
    }
    return stCred;
}

// Needs the context and credential that GssInit prepared. The status goes back unchanged, without
// the facade codes GssInit puts in Major.
QvgssStatus norvexssoSecurity::GssCall(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(logger, "GssCall", String());
    return qvgssInitSecContext(in, out);
}

QvgssStatus norvexssoSecurity::GssWrap(int64_t confReqFlag, uint32_t qopReq,
                                       std::span<const uint8_t> in, int64_t& confState,
                                       std::vector<uint8_t>& out) {
    QvgssTraceScope trace(logger, "GssWrap", String());
    return qvgssWrap(confReqFlag, qopReq, in, confState, out);
}

// confState and qopState are outputs set by qvgssUnwrap; nothing is preset here, so their values
// after a failure are whatever that call leaves.
QvgssStatus norvexssoSecurity::GssUnwrap(std::span<const uint8_t> in, int64_t& confState,
                                         uint32_t& qopState, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(logger, "GssUnwrap", String());
    return qvgssUnwrap(in, confState, qopState, out);
}

// Uses the same release as a repeated GssInit, but does not reset secContext itself.
QvgssStatus norvexssoSecurity::GssTerm() {
    QvgssTraceScope trace(logger, "GssTerm", String());
    return qvgssRelease();
}

}  // namespace norvex
