/*
 * Negotiates which logon mechanism carries the session by running several side by side and letting
 * the server choose. gsspAcquireCred has to come first, since the name it parses decides between
 * single sign-on and explicit credentials. The first gsspInitSecContext call then creates the
 * mechanism contexts and packs their initial tokens into one. Server replies are matched to those
 * contexts by mechanism OID until one is selected; its context becomes m_selectedCtx, and
 * wrapping, unwrapping and release are forwarded to it. m_initMechHT keeps the client's entries
 * throughout, while m_respMechHT is replaced by each decoded reply.
 */
#include "security/mech/Gssp2Qvnego.h"

#include <unistd.h>

#include "base/Log.h"
#include "base/Utf8Text.h"
#include "security/facade/Norvexsso.h"
#include "security/facade/QvgssLogUtil.h"

namespace norvex {

namespace {

// A failure the mechanism makes by itself, without an error of its own: the
// facade makes one from the status text.
QvgssStatus bare(uint32_t uMajor, uint32_t uMinor) { return QvgssStatus{uMajor, uMinor, Error()}; }

// A mechanism step that ends in either status is usable: CONTINUE_NEEDED merely means that its
// peer has to answer. Other major codes count as failure of that mechanism.
bool isProgress(uint32_t uMajor) {
    return uMajor == GSS_S_COMPLETE || uMajor == GSS_S_CONTINUE_NEEDED;
}

}  // namespace

// Gathers what the negotiation takes from its surroundings (context factory, host name, two
// clocks) as replaceable functions, so that a caller of the constructor can supply its own.
qvnegoEnvironment defaultQvnegoEnvironment() {
    qvnegoEnvironment env;
    env.newContext = [](QvgssLogger& logger, std::string_view sName, std::unique_ptr<gssp>& ctx) {
        return newSecContext(logger, sName, ctx);
    };
    env.hostName = []() -> std::optional<std::string> {
        // The buffer is zeroed and gethostname is told of one byte less, so the text stays
        // terminated even if a long name is cut at 255 bytes.
        char sz[256] = {};
        if (gethostname(sz, sizeof sz - 1) != 0) return std::nullopt;
        return std::string(sz);
    };
    env.wallClock = [] { return std::chrono::system_clock::now(); };
    // Elapsed times in the log records come from this clock, which adjustments of the system time
    // do not move; the wall clock only stamps the log header.
    env.monotonicClock = [] { return std::chrono::steady_clock::now(); };
    return env;
}

qvnegoSecContext::qvnegoSecContext(QvgssLogger& logger, qvnegoEnvironment env)
    : m_mechInfo(&gQvnegoMechInfoData()),
      m_logger(logger),
      m_env(std::move(env)),
      m_initMechHT(std::make_shared<negMechHashTable>()) {
    // The candidates come from the registry's own QVNEGO entry. If there is none the list stays
    // empty, construction still succeeds, and the first token fails in initMechData.
    if (auto it = gMechanisms().find("QVNEGO"); it != gMechanisms().end())
        m_asMechanisms = it->second->negotiatedMechs;
    // Read through m_env, so it must follow that member's initialization; writeRecord measures
    // every record's elapsed time from here.
    m_startTime = m_env.monotonicClock();
}

std::unique_ptr<gssp> newQvnegoMech(QvgssLogger& logger) {
    return std::make_unique<qvnegoSecContext>(logger);
}

std::string qvnegoSecContext::String() const {
    return Sprintf("qvNegoSecContext:0x%x", reinterpret_cast<uintptr_t>(this));
}

void qvnegoSecContext::debugLog(const std::string& s) {
    if (m_logger.HasDebugLog()) m_logger.DebugLog(s);
}

// Each record is appended to m_logBuffer whether or not debug logging is on, because the whole
// buffer is logged when the negotiation ends. Passing false for bDebugLine avoids printing a
// record twice when that dump follows at once.
void qvnegoSecContext::writeRecord(const negMech* pEntry, const char* pszText, bool bDebugLine) {
    ++m_nRecordNumber;
    m_logRecord = newQvnegoLogRecord(pEntry, QVNEGO_RECORD_NAME, m_nInitCall, m_nRecordNumber,
                                     pszText, m_bIsPolicyApplied, m_nNegState, m_nNegStateFromPeer,
                                     m_env.monotonicClock() - m_startTime);
    m_logBuffer += m_logRecord.String();
    if (bDebugLine) debugLog(m_logRecord.String());
}

QvgssStatus qvnegoSecContext::gsspConfigure() {
    QvgssTraceScope trace(m_logger, "gsspConfigure", String());
    return QvgssStatus{};
}

// The name is split for the negotiation token but also kept whole in m_qvnegoCred, because
// initMechData hands the unsplit text to each mechanism.
QvgssStatus qvnegoSecContext::gsspAcquireCred(std::string_view, int64_t credUsage,
                                              std::string_view desiredName, uint32_t& timeRec) {
    QvgssTraceScope trace(m_logger, "gsspAcquireCred for QVNEGO", String());
    timeRec = 0;
    if (credUsage != GSS_C_BOTH && credUsage != GSS_C_INITIATE && credUsage != GSS_C_ACCEPT) {
        QvgssStatus st = bare(GSS_S_FAILURE, QVNEGO_ERR_INVALID_INPUT);
        // Unlike the other bare failures, this one gets its error here, made from its own status
        // text.
        st.Err = qvgssError(Error(), formatQvgssStatus(st));
        return st;
    }
    qvnegoIntProcessNames(desiredName);
    m_qvnegoCred.principalName = desiredName;
    m_qvnegoCred.lifeTime = GSS_C_INDEFINITE;
    m_qvnegoCred.credUsage = credUsage;
    timeRec = GSS_C_INDEFINITE;
    return QvgssStatus{};
}

// Picks the user, profile and authentication IDs out of the logon text. For "user=bob joe@@pw" the
// segment "user=bob" sets m_sUserID to "bob"; the remaining " joe@@pw" is trimmed and cut at "@@",
// so m_sAuthID becomes "joe" and the password is not stored in it.
void qvnegoSecContext::qvnegoIntProcessNames(std::string_view desiredName) {
    static constexpr std::string_view A_KEYS[] = {"user=", "profile=", "authcid="};
    std::string* const apTargets[] = {&m_sUserID, &m_sProfileID, &m_sAuthID};
    std::string sRemaining(desiredName);
    for (std::string_view sKey : A_KEYS) {
        const size_t nKey = desiredName.find(sKey);
        if (nKey == std::string_view::npos) continue;
        const size_t nValue = nKey + sKey.size();
        size_t nEnd = std::string_view::npos;
        // A quoted value may contain spaces: it ends at the next quote of the same kind, and both
        // quotes stay in the stored value. For "user='a b' joe" the value is "'a b'". Without a
        // closing quote the value ends at the next space or the end of the text, as an unquoted
        // one does.
        if (nValue < desiredName.size() &&
            (desiredName[nValue] == '\'' || desiredName[nValue] == '"')) {
            const size_t nClose = desiredName.find(desiredName[nValue], nValue + 1);
            if (nClose != std::string_view::npos) nEnd = nClose + 1;
        }
        if (nEnd == std::string_view::npos) {
            nEnd = desiredName.find(' ', nValue);
            if (nEnd == std::string_view::npos) nEnd = desiredName.size();
        }
        const std::string_view sSegment = desiredName.substr(nKey, nEnd - nKey);
        for (size_t i = 0; i < 3; ++i) {
            const size_t n = sSegment.find(A_KEYS[i]);
            if (n != std::string_view::npos)
                *apTargets[i] = std::string(sSegment.substr(n + A_KEYS[i].size()));
        }
        sRemaining = std::string(desiredName);
        sRemaining.erase(nKey, sSegment.size());
    }
    if (!sRemaining.empty()) {
        // When there is no "@@", find returns npos and substr keeps the whole trimmed text.
        const std::string sTrimmed(trimSpace(sRemaining));
        m_sAuthID = sTrimmed.substr(0, sTrimmed.find("@@"));
    }
}

// Prepares everything the first token needs: the log header, then one table entry per usable
// mechanism, then the single sign-on filter.
QvgssStatus qvnegoSecContext::qvnegoIntInitializeData() {
    m_sVersion = Sprintf("%v.%02d.%02d.%02d", NorvexGSSMajorVersion, NorvexGSSMinorVersion,
                         NorvexGSSMaintVersion, NorvexGSSEfixVersion);
    // A missing host name is not fatal; the log header is written with an empty one.
    std::optional<std::string> sHost = m_env.hostName();
    if (!sHost) {
        debugLog("qvnegoIntInitializeData: unable to get the host name");
        sHost = std::string();
    }
    m_logBuffer += qvnegoLogHeader(m_sVersion, *sHost, m_env.wallClock());
    QvgssStatus st = initMechData();
    if (st.Major != GSS_S_COMPLETE) return st;
    // Has to wait until the whole list has been walked: m_bIsSSO is set when KRB5 comes up, and
    // mechanisms listed before it have already been given contexts by then.
    if (m_bIsSSO) rejectNonSSOmechs();
    return st;
}

// Creates, configures and gives credentials to each listed mechanism, in that order; only an entry
// that passes all three steps enters m_initMechHT.
QvgssStatus qvnegoSecContext::initMechData() {
    if (m_asMechanisms.empty()) return bare(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
    const mechanismInfo& krb5 = gKrb5MechInfoData();
    QvgssStatus stLast;
    for (const std::string& sName : m_asMechanisms) {
        const auto it = gMechanisms().find(sName);
        // A name the registry does not know is skipped without an error. If that happens to every
        // name, this method succeeds with an empty table and buildInitToken reports that no
        // mechanism is available.
        if (it == gMechanisms().end()) continue;
        const mechanismInfo& rec = *it->second;
        auto entry = std::make_shared<negMech>();
        entry->m_mechType = rec.mechOid;
        entry->m_bIsMechTypeSet = true;
        (void)entry->setNegMechState(NEG_MECH_STATE_AVAILABLE);
        (void)entry->setNegMechReason(NEG_MECH_REASON_AVAILABLE);
        // Having no authentication ID while KRB5 is among the candidates is what selects single
        // sign-on. This reads what qvnegoIntProcessNames stored, so the credential must be
        // acquired before the first token.
        if (m_sAuthID.empty() && rec.mechOid == krb5.mechOid) m_bIsSSO = true;
        std::unique_ptr<gssp> ctx;
        QvgssStatus st = m_env.newContext(m_logger, sName, ctx);
        if (st.Major != GSS_S_COMPLETE) {
            if (m_logger.HasDebugLog()) {
                debugLog(Sprintf("GetContext failed for mechanism: %v", sName));
                debugLog(formatMajorStatusErrOnly(st));
            }
            (void)entry->setNegMechState(NEG_MECH_STATE_REJECTED);
            entry->recordFailure(st);
            writeRecord(entry.get(), QVNEGO_TEXT_REJECTED_AT_CLIENT);
            // Under single sign-on no other mechanism could take over, so a missing KRB5 context
            // ends the negotiation at once instead of moving on to the next name.
            if (m_bIsSSO && rec.mechOid == krb5.mechOid) {
                return qvnegoIntFormatStatus(st.Err, GSS_S_DEFECTIVE_CREDENTIAL,
                                             QVNEGO_ERR_BAD_CRED_USAGE);
            }
            stLast = st;
            continue;
        }
        entry->m_mechCtx = std::move(ctx);
        entry->m_bIsContextEstablished = false;
        if (QvgssStatus stConf = entry->m_mechCtx->gsspConfigure();
            stConf.Major != GSS_S_COMPLETE) {
            if (m_logger.HasDebugLog()) {
                debugLog(Sprintf("gsspConfigure failed for mechanism: %v", sName));
                debugLog(formatQvgssStatusErrOnly(stConf));
            }
            stLast = stConf;
            continue;
        }
        uint32_t uTime = 0;
        // Each mechanism is asked for an initiating credential, whatever usage the caller gave to
        // this class.
        if (QvgssStatus stCred = entry->m_mechCtx->gsspAcquireCred(
                sName, GSS_C_INITIATE, m_qvnegoCred.principalName, uTime);
            stCred.Major != GSS_S_COMPLETE) {
            if (m_logger.HasDebugLog()) {
                debugLog(Sprintf("gsspAcquireCred failed for mechanism: %v", sName));
                debugLog(formatQvgssStatusErrOnly(stCred));
            }
            stLast = stCred;
            continue;
        }
        writeRecord(entry.get(), QVNEGO_TEXT_AVAILABLE);
        // The key is copied before the pointer is moved, because the order in which the arguments
        // of put are initialized is not fixed and a moved-from entry could not be read.
        const std::vector<uint64_t> oid = entry->m_mechType;
        m_initMechHT->put(oid, std::move(entry));
        stLast = QvgssStatus{};
    }
    return stLast;
}

// The other entries stay in the table, marked as rejected with the reason, but lose their
// contexts. Code that looks an entry up by OID must therefore test m_mechCtx before calling into
// it.
void qvnegoSecContext::rejectNonSSOmechs() {
    m_initMechHT->visit([&](negMech& e) {
        if (e.getNegMechOidName() == "KRB5") return;
        (void)e.setNegMechState(NEG_MECH_STATE_REJECTED);
        (void)e.setNegMechReason(NEG_MECH_REASON_SSO_REQUIRED);
        e.m_mechCtx.reset();
        writeRecord(&e, QVNEGO_TEXT_SSO_REJECTED);
    });
}

// Runs the first step of every available mechanism. A failure rejects only the entry concerned and
// the walk goes on; the whole step fails only if no entry is left with a token to send.
QvgssStatus qvnegoSecContext::buildInitToken(std::string_view targetName,
                                             std::span<const uint8_t> in) {
    auto noMechs = [&] {
        debugLog("No mechanism is available for negotiation");
        return qvnegoIntFormatStatus(Error(), GSS_S_FAILURE, QVNEGO_ERR_NO_MECHS_AVAILABLE);
    };
    if (m_initMechHT->size() == 0) return noMechs();
    bool bAnyAvailable = false;
    m_initMechHT->visit([&](negMech& e) {
        // Skips entries dropped by rejectNonSSOmechs, which no longer have a context to call.
        if (e.m_nMechState != NEG_MECH_STATE_AVAILABLE) return;
        if (!e.m_mechCtx) {
            e.m_abyMechToken.clear();
            e.m_bIsMechToken = true;
            writeRecord(&e, QVNEGO_TEXT_CONTINUE_NEEDED);
            bAnyAvailable = true;
            return;
        }
        const std::string sName = e.getNegMechOidName();
        debugLog("InitContext:1 called for " + sName);
        uint32_t uFlags = 0, uTime = 0;
        bool bTrailer = false;  // the sub-mechanism's own trailer request is ignored
        std::vector<uint8_t> out;
        const QvgssStatus st =
            e.m_mechCtx->gsspInitSecContext(targetName, in, uFlags, uTime, bTrailer, out);
        // CONTINUE_NEEDED is the usual result here: a QV2 context, for instance, returns its
        // cipher suite offer with that status.
        if (isProgress(st.Major)) {
            if (m_bIsSSO) {
                e.m_sSsoAuthID = m_sAuthID;
                e.m_bIsSsoAuthID = true;
            }
            e.m_abyMechToken = std::move(out);
            e.m_bIsMechToken = true;
            writeRecord(&e, QVNEGO_TEXT_CONTINUE_NEEDED);
            bAnyAvailable = true;
            return;
        }
        debugLog("InitSecContext:1 failed for " + sName +
                 ". It was rejected because it failed to generate a token. Error is " +
                 st.Err.message());
        (void)e.setNegMechState(NEG_MECH_STATE_REJECTED);
        e.recordFailure(st);
        writeRecord(&e, QVNEGO_TEXT_NO_TOKEN);
    });
    if (!bAnyAvailable) return noMechs();
    return QvgssStatus{};
}

// The client speaks first, so any input at this point is refused. The mechanism data must exist
// before buildInitToken can fill in the tokens, and the tokens must be in the table before it is
// encoded.
QvgssStatus qvnegoSecContext::firstToken(std::string_view targetName, std::span<const uint8_t> in,
                                         std::vector<uint8_t>& out) {
    if (!in.empty()) return qvgssFailure(GSS_S_DEFECTIVE_TOKEN, SSPI_ERR_INVALID_TOKEN);
    debugLog("Establishing QVNEGO context");
    if (QvgssStatus st = qvnegoIntInitializeData(); st.Major != GSS_S_COMPLETE) return st;
    if (QvgssStatus st = buildInitToken(targetName, in); st.Major != GSS_S_COMPLETE) return st;
    m_initToken = std::make_shared<negTokenInit>();
    negTokenInit& t = *m_initToken;
    t.m_nNegState = m_nNegState;
    // The table is shared with the token, not copied, so later changes to the entries show through
    // m_initToken as well.
    t.m_negMechHashTable = m_initMechHT;
    t.m_sAuthenticationID = m_sAuthID;
    // The authentication ID is marked as present even when empty, whereas the user and profile
    // names are marked only when they have text.
    t.m_bIsAuthenticationIDSet = true;
    t.m_sUserName = m_sUserID;
    t.m_bIsUserNameSet = !m_sUserID.empty();
    t.m_sProfileName = m_sProfileID;
    t.m_bIsProfilenameSet = !m_sProfileID.empty();
    t.m_nIsSSO = m_bIsSSO ? 1 : 0;
    t.m_bIsSSOSet = m_bIsSSO;
    out = t.encodeNegTokenInit();
    if (m_logger.HasDebugLog())
        m_logger.DebugLog("gsspInitSecContext Initial token:\n" + hexDump(out));
    // Moves on only once the token is encoded; a failure above leaves the context in
    // QVNEGO_CTX_NEW.
    m_completionStatus = QVNEGO_CTX_SEND_KEYS;
    return QvgssStatus{GSS_S_CONTINUE_NEEDED, QVNEGO_S_CONTINUE_NEEDED, Error()};
}

// Encodes the client's own table, so formRespMechHT must first have put the new mechanism tokens
// into it.
std::vector<uint8_t> qvnegoSecContext::responseToken() {
    if (m_initMechHT->m_nCount == 0) return {};
    negTokenResp resp;
    resp.m_nNegState = NEG_STATE_INCOMPLETE;
    resp.m_negMechHashTable = m_initMechHT;
    return resp.encodeNegTokenResp();
}

// Advances the client's contexts by one round. Each server entry is paired with the client entry
// of the same OID, its token is fed to that context, and the output replaces the client's token
// for responseToken to send.
void qvnegoSecContext::formRespMechHT(std::string_view targetName) {
    m_respMechHT->visit([&](negMech& server) {
        negMech* pClient = m_initMechHT->get(server.m_mechType);
        // An entry that single sign-on dropped has no context and is never called.
        if (pClient == nullptr || !pClient->m_mechCtx) return;
        negMech& client = *pClient;
        // An entry the server cannot offer is rejected on the client's side as well, and its
        // context is not called.
        if (server.m_nMechState != NEG_MECH_STATE_AVAILABLE) {
            (void)client.setNegMechState(NEG_MECH_STATE_REJECTED);
            (void)client.setNegMechReason(NEG_MECH_REASON_NOT_AVAIL_AT_SERVER);
            return;
        }
        debugLog(Sprintf("gsspInitSecContext: %v", m_nTokenNumber + 1));
        if (!server.m_bIsMechToken || server.m_abyMechToken.empty()) return;
        uint32_t uFlags = 0, uTime = 0;
        bool bTrailer = false;
        std::vector<uint8_t> out;
        const QvgssStatus st = client.m_mechCtx->gsspInitSecContext(
            targetName, server.m_abyMechToken, uFlags, uTime, bTrailer, out);
        // One mechanism's failure is recorded in its own entry and does not stop the round for the
        // others.
        if (!isProgress(st.Major)) {
            client.recordFailure(st);
            debugLog(Sprintf("gsspInitSecContext:1 falied for %v", client.getNegMechOidName()));
            return;
        }
        client.m_abyMechToken = std::move(out);
        client.m_bIsMechToken = true;
    });
}

// Adopts the mechanism the server selected. The choice must be in the client's own table, so the
// server cannot bring in a mechanism that was never offered.
QvgssStatus qvnegoSecContext::completed(std::string_view targetName, const negTokenResp& resp,
                                        std::vector<uint8_t>& out) {
    negMech* pClient = m_initMechHT->get(resp.m_negMechSelected);
    if (pClient == nullptr) {
        return qvnegoIntFormatStatus(Error(), GSS_S_FAILURE,
                                     QVNEGO_ERR_SELECTED_MECH_OID_NOT_FOUND);
    }
    // An entry that single sign-on dropped lost its context: it cannot be selected.
    if (!pClient->m_mechCtx) return bare(GSS_S_FAILURE, QVNEGO_ERR_NO_MECH_SELECTED);
    debugLog("Negotiation context established");
    // Set before the context is known to be established. Until gsspInitSecContext sets protReady
    // on success, the wrap and unwrap calls refuse to use it.
    m_selectedCtx = pClient->m_mechCtx;
    // The selection can arrive together with the mechanism's last token. A QV2 context left in
    // QV2_CTX_VERIFY_KEY, for example, still has to read the server's key check from this entry
    // before it is complete.
    if (!m_selectedCtx->gsspIsEstablished()) {
        negMech* pServer = m_respMechHT->get(resp.m_negMechSelected);
        if (pServer != nullptr && pServer->m_bIsMechToken && !pServer->m_abyMechToken.empty()) {
            uint32_t uFlags = 0, uTime = 0;
            bool bTrailer = false;
            const QvgssStatus st = m_selectedCtx->gsspInitSecContext(
                targetName, pServer->m_abyMechToken, uFlags, uTime, bTrailer, out);
            if (st.Major != GSS_S_COMPLETE) return st;
        }
        // The server's final reply must have been read: a selection of a
        // context that is not established would skip it.
        if (!m_selectedCtx->gsspIsEstablished()) {
            out.clear();
            return bare(GSS_S_FAILURE, QVNEGO_ERR_NO_MECH_SELECTED);
        }
    }
    pClient->m_bIsContextEstablished = true;
    m_nNegState = NEG_STATE_COMPLETED;
    // No debug line for this record, since the complete buffer, including it, is logged next.
    writeRecord(pClient, QVNEGO_TEXT_COMPLETED, false);
    debugLog(m_logBuffer);
    return QvgssStatus{};
}

QvgssStatus qvnegoSecContext::serverToken(std::string_view targetName, std::span<const uint8_t> in,
                                          std::vector<uint8_t>& out) {
    if (in.empty()) {
        debugLog("gsspInitSecContext Bad input data!");
        return qvgssFailure(GSS_S_FAILURE, QV2_ERR_INVALID_ARGUMENT);
    }
    negTokenResp resp;
    // The table is supplied before decoding, so that the entries read from the reply have
    // somewhere to go; it becomes m_respMechHT only if the decoding succeeds.
    resp.m_negMechHashTable = std::make_shared<negMechHashTable>();
    if (QvgssStatus st = resp.decodeNegTokenResp(in); st.Major != GSS_S_COMPLETE) return st;
    m_respMechHT = resp.m_negMechHashTable;
    if (m_respMechHT->m_nCount == 0) return bare(GSS_S_FAILURE, QVNEGO_ERR_NEGMECHLIST_EMPTY);
    // The peer's state and the policy mark must be stored before the entries are logged, because
    // writeRecord puts both into each record.
    m_nNegStateFromPeer = resp.m_nNegState;
    m_bIsPolicyApplied = resp.m_bIsNegPolicyApplied && resp.m_nNegPolicyApplied == 1;
    m_respMechHT->visit([&](negMech& e) { writeRecord(&e, QVNEGO_TEXT_SERVER_ENTRY); });
    switch (resp.m_nNegState) {
        case NEG_STATE_COMPLETED:
            // Only a COMPLETED reply that names a mechanism can finish the negotiation; without a
            // selection it falls through to the failure below.
            if (resp.m_bIsNegMechSelected) return completed(targetName, resp, out);
            break;
        case NEG_STATE_REJECT:
            debugLog("Negotiation context establishment failed");
            debugLog(m_logBuffer);
            return bare(GSS_S_FAILURE, QVNEGO_ERR_NO_MECH_SELECTED);
        case NEG_STATE_INCOMPLETE:
            // The order matters: the round refreshes the client's tokens, and only then is the
            // table encoded.
            formRespMechHT(targetName);
            out = responseToken();
            return QvgssStatus{GSS_S_CONTINUE_NEEDED, 0, Error()};
        default:
            break;
    }
    // REQUEST_MIC, or COMPLETED without a selection: no mechanism would
    // carry the session.
    return bare(GSS_S_FAILURE, QVNEGO_ERR_NO_MECH_SELECTED);
}

// Dispatches on the negotiation state and keeps the shared bookkeeping in one place. A failed
// first token returns early and leaves both counters alone; any other call advances them, even
// when the server's token fails.
QvgssStatus qvnegoSecContext::gsspInitSecContext(std::string_view targetName,
                                                 std::span<const uint8_t> in, uint32_t& retFlags,
                                                 uint32_t& timeRec, bool& needTrailer,
                                                 std::vector<uint8_t>& out) {
    QvgssTraceScope trace(m_logger, "gsspInitSecContext", String());
    retFlags = 0;
    timeRec = 0;
    needTrailer = false;
    out.clear();
    QVGSS_DEBUG(m_logger, "Target Name in gsspInitSecContext %s", targetName);
    QvgssStatus st;
    if (m_completionStatus == QVNEGO_CTX_NEW) {
        st = firstToken(targetName, in, out);
        if (st.Major != GSS_S_CONTINUE_NEEDED) return st;
        // Only the first token asks for a trailer; the mechanisms' own requests for one are
        // dropped where they are called.
        needTrailer = true;
    } else if (m_completionStatus == QVNEGO_CTX_SEND_KEYS) {
        st = serverToken(targetName, in, out);
    } else {
        st = QvgssStatus{};  // complete: nothing more to send
    }
    // The single place that completes the context. The selected mechanism's minor code is replaced
    // by the negotiation's own, and protReady opens wrapping and unwrapping.
    if (st.Major == GSS_S_COMPLETE) {
        st.Minor = QVNEGO_S_COMPLETE;
        m_completionStatus = QVNEGO_CTX_SETUP_COMPLETE;
        m_cI.protReady = true;
    }
    ++m_nTokenNumber;
    QVGSS_DEBUG(m_logger, "Leaving after incrementing msgsequence to %v", m_nTokenNumber);
    ++m_nInitCall;
    return st;
}

bool qvnegoSecContext::gsspIsEstablished() {
    return m_completionStatus == QVNEGO_CTX_SETUP_COMPLETE;
}

QvgssStatus qvnegoSecContext::gsspWrap(int64_t confReqFlag, uint32_t qopReq,
                                       std::span<const uint8_t> in, int64_t& confState,
                                       std::vector<uint8_t>& out) {
    // Both conditions are needed: m_selectedCtx may already be set while the selected mechanism
    // has still failed to complete, and protReady alone does not prove that there is a context to
    // call.
    if (m_cI.protReady && m_selectedCtx)
        return m_selectedCtx->gsspWrap(confReqFlag, qopReq, in, confState, out);
    confState = 0;
    out.clear();
    QvgssStatus st = qvgssFailure(GSS_S_FAILURE, QVNEGO_ERR_NO_CONTEXT);
    QVGSS_DEBUG(m_logger, "%s", formatMajorStatusErrOnly(st));
    return st;
}

QvgssStatus qvnegoSecContext::gsspUnwrap(std::span<const uint8_t> in, int64_t& confState,
                                         uint32_t& qopState, std::vector<uint8_t>& out) {
    if (m_cI.protReady && m_selectedCtx)
        return m_selectedCtx->gsspUnwrap(in, confState, qopState, out);
    // With no usable context the outputs are cleared, so a caller that overlooks the status cannot
    // take old data for unwrapped text.
    confState = 0;
    qopState = 0;
    out.clear();
    QvgssStatus st = qvgssFailure(GSS_S_FAILURE, QVNEGO_ERR_NO_CONTEXT);
    QVGSS_DEBUG(m_logger, "%s", formatMinorStatusErrOnly(st));
    return st;
}

// Before completion there is nothing to forward to, and the call succeeds without doing anything;
// gsspDeleteContext follows the same rule.
QvgssStatus qvnegoSecContext::gsspReleaseCred() {
    QvgssTraceScope trace(m_logger, "gsspReleaseCred", String());
    if (m_cI.protReady && m_selectedCtx) return m_selectedCtx->gsspReleaseCred();
    return QvgssStatus{};
}

QvgssStatus qvnegoSecContext::gsspDeleteContext() {
    QvgssTraceScope trace(m_logger, "gsspDeleteContext", String());
    if (m_cI.protReady && m_selectedCtx) return m_selectedCtx->gsspDeleteContext();
    return QvgssStatus{};
}

}  // namespace norvex
