// The sessions of a bulk load: the control session, the second SQL session
// and the load sessions, all in the control session's logon sequence; how
// many load sessions (the request, the AMP count or the server's workload
// answer); and the HELP SESSION query whose settings the workload check
// repeats on the control session.
#include "base/Utf8Text.h"
#include "bulk/BulkSessionCount.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/DriverErrorCodes.h"
#include "wire/params/ConParams.h"

namespace norvex {

namespace {

std::string sessionText(ParaLoadSession* p) { return p ? p->con().String() : "<nil>"; }

// A text value trimmed, or none for any other kind.
std::optional<std::string> trimmedText(const HostValue& v) {
    if (v.kind() != HostKind::String) return std::nullopt;
    return std::string(trimSpace(v.text()));
}

}  // namespace

std::string sqlLiteralBody(const std::string& s) {
    std::string r;
    for (char c : s) {
        r += c;
        if (c == '\'') r += '\'';
    }
    return r;
}

std::vector<std::string> getQueryBandFromHelpSessionResult(const std::vector<HostValue>& aRow) {
    std::vector<std::string> a(3);
    if (aRow.size() <= HELP_SESSION_QUERY_BAND_INDEX) return a;
    const HostValue& v = aRow[HELP_SESSION_QUERY_BAND_INDEX];
    if (v.kind() != HostKind::String || v.text().empty()) return a;
    const std::string_view s = v.text();
    const size_t t = s.find("=T> "), u = s.find("=S> ");
    const auto part = [&](size_t uFrom, size_t uTo) {
        return std::string(trimSpace(std::string_view(s).substr(uFrom, uTo - uFrom)));
    };
    if (t != std::string::npos && u != std::string::npos) {
        if (t < u) {
            a[QUERY_BAND_TRANSACTION_INDEX] = part(t + 4, u);
            a[QUERY_BAND_SESSION_INDEX] = part(u + 4, s.size());
        } else {
            a[QUERY_BAND_TRANSACTION_INDEX] = part(t + 4, s.size());
            a[QUERY_BAND_SESSION_INDEX] = part(u + 4, t);
        }
    } else if (t != std::string::npos) {
        a[QUERY_BAND_TRANSACTION_INDEX] = part(t + 4, s.size());
    } else if (u != std::string::npos) {
        a[QUERY_BAND_SESSION_INDEX] = part(u + 4, s.size());
    }
    return a;
}

bool getUnicodePassThroughFromHelpSessionResult(const std::vector<HostValue>& aRow) {
    if (aRow.size() <= HELP_SESSION_UNICODE_PASS_THROUGH_INDEX) return false;
    const std::optional<std::string> s = trimmedText(aRow[HELP_SESSION_UNICODE_PASS_THROUGH_INDEX]);
    return s && toUpperASCII(*s) == "S";
}

Result<std::vector<HostValue>> paraLoadManagerBase::executeHelpSession(ParaLoadSession& session,
                                                                       const Context& ctx) {
    std::optional<std::vector<HostValue>> row;
    LoadQueryResult r = session.query(
        ctx, "{fn norvex_rpo(E)}{fn norvex_fake_result_sets_off}{fn norvex_values_off}HELP SESSION",
        [&](const std::vector<HostValue>& aRow, const std::vector<std::string>&) {
            row = aRow;
            return false;
        });
    if (r.err) return r.err;
    if (!row) {
        return session.con().makeDriverError({}, "HELP SESSION returned no row");
    }
    return *row;
}

Result<uint32_t> paraLoadManagerBase::getSessionsCount(uint32_t uRequested, const Context& ctx) {
    ParaLoadSession& control = *m_controlSession;
    const uint32_t uAMPs = control.con().m_config ? control.con().m_config->M_uAMPCount : 0;
    if (trace()) {
        traceLog(
            Sprintf("> enter ParaLoadManager.getSessionsCount m_sTableName=%v ampCnt=%v "
                    "requestedSessions=%v",
                    m_sTableName, uAMPs, uRequested));
    }
    std::string sWarning;
    const auto leave = [&](uint32_t u) -> Result<uint32_t> {
        if (trace()) {
            traceLog(
                Sprintf("< leave ParaLoadManager.getSessionsCount m_sTableName=%v "
                        "permittedSessions=%v sWarning=%v",
                        m_sTableName, u, sWarning));
        }
        return u;
    };
    const auto failed = [&](const Error& err) -> Result<uint32_t> {
        return concatErrors(err, "Followed by ", closeParaLoad());
    };
    const BulkSessionRule rule{"ParaLoad",
                               DEFAULT_PARALOAD_MAX_SESSION_COUNT,
                               TEXT_DRIVER_WARNING_SESSIONS_OVERRIDDEN_PARALOAD,
                               m_sBeginLoading,
                               m_sBeginLoading,
                               true};
    // The warning is kept for the leave line too.
    const auto decided = [&](const BulkSessionCount& c) {
        if (c.nWarningCode != 0) {
            sWarning = makeDriverWarningCode(control.con(), "", c.nWarningCode, c.sWarning);
            m_asWarnings.push_back(sWarning);
        }
        return leave(c.uSessions);
    };
    const config* pAppConfig = m_appCon->m_config.get();
    const bool bWorkload =
        pAppConfig && pAppConfig->M_uCheckWorkloadSupport != 0 &&
        (m_appRows->m_options.m_bIsGoverned || pAppConfig->M_uQVWMFailFastSupport != 0);
    if (bWorkload) {
        if (Error err =
                control
                    .exec(ctx, "{fn norvex_rpo(E)}SET QUERY_BAND='UtilityName=NVXLD;' FOR SESSION",
                          {})
                    .error())
            return failed(err);
        Result<std::vector<HostValue>> help = executeHelpSession(*m_seams.app, ctx);
        if (!help) return failed(help.error());
        const std::vector<std::string> asBands = getQueryBandFromHelpSessionResult(*help);
        if (!asBands[QUERY_BAND_SESSION_INDEX].empty()) {
            const std::string s = "{fn norvex_rpo(E)}SET QUERY_BAND='" +
                                  sqlLiteralBody(asBands[QUERY_BAND_SESSION_INDEX]) +
                                  "' UPDATE FOR SESSION";
            if (Error err = control.exec(ctx, s, {}).error()) return failed(err);
        }
        if (getUnicodePassThroughFromHelpSessionResult(*help)) {
            if (Error err =
                    control
                        .exec(ctx,
                              "{fn norvex_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON",
                              {})
                        .error())
                return failed(err);
        }
        if (Error err =
                control.exec(ctx, "{fn norvex_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginLoading, {})
                    .error())
            return failed(err);
        Result<BulkSessionCount> count = workloadSessionCount(
            control, ctx, m_appRows->m_options.m_bIsGoverned, rule, uRequested, uAMPs, trace());
        if (!count) return failed(count.error());
        return decided(*count);
    }
    return decided(bulkSessionCount(rule, uRequested, uAMPs, nullptr, trace()));
}

Error paraLoadManagerBase::connectParaLoad(const Context& ctx) {
    if (m_bConnected) return {};
    const auto describe = [&] {
        std::string sLoad = "[";
        for (size_t i = 0; i < m_paraloadCon.size(); ++i)
            sLoad += (i ? " " : "") + sessionText(m_paraloadCon[i].get());
        return Sprintf(
            "m_sTableName=%v m_bConnected=%v m_controlSession=%v m_norvaCon=%v m_paraloadCon=%v",
            m_sTableName, m_bConnected, sessionText(m_controlSession.get()),
            sessionText(m_norvaCon.get()), sLoad + "]");
    };
    if (trace()) traceLog("> enter ParaLoadManager.connectParaLoad " + describe());
    const uint32_t uRequested = m_appRows->m_options.m_uSessions;
    m_bConnected = true;
    Error err;
    const auto open = [&](const ConParamsMap& map) -> std::unique_ptr<ParaLoadSession> {
        OpenedLoadSession o = m_seams.open(conParamsMapToJSON(map));
        err = o.err;
        if (err && o.session) (void)o.session->close();
        return err ? nullptr : std::move(o.session);
    };
    do {
        const ConParamsMap delegated = m_appCon->m_params.getDelegatedConParams();
        ConParamsMap control = delegated;
        control["tmode"] = "NORVA";
        control["connect_function"] = "1";
        if (!(m_controlSession = open(control))) break;
        const std::string sLSN = std::to_string(m_controlSession->con().m_uLogonSequenceNumber);
        ConParamsMap second = delegated;
        second["tmode"] = "NORVA";
        second["connect_function"] = "2";
        second["logon_sequence_number"] = sLSN;
        if (!(m_norvaCon = open(second))) break;
        Result<uint32_t> n = getSessionsCount(uRequested, ctx);
        if (!n) {
            // The count closed the sessions already.
            if (trace()) traceLog("< leave ParaLoadManager.connectParaLoad " + describe());
            return n.error();
        }
        ConParamsMap load = delegated;
        load["partition"] = "paraload";
        load["connect_function"] = "2";
        load["logon_sequence_number"] = sLSN;
        m_paraloadCon.clear();
        for (uint32_t i = 0; i < *n; ++i) {
            std::unique_ptr<ParaLoadSession> s = open(load);
            if (!s) break;
            m_paraloadCon.push_back(std::move(s));
        }
    } while (false);
    if (err) err = concatErrors(err, "Followed by ", closeParaLoad());
    if (trace()) traceLog("< leave ParaLoadManager.connectParaLoad " + describe());
    return err;
}

Error paraLoadManagerBase::closeParaLoad() {
    const auto describe = [&] {
        return Sprintf(
            " m_sTableName=%v m_bConnected=%v m_controlSession=%v m_norvaCon=%v m_paraloadCon=%v",
            m_sTableName, m_bConnected, sessionText(m_controlSession.get()),
            sessionText(m_norvaCon.get()), m_paraloadCon.size());
    };
    if (trace()) traceLog("> enter ParaLoadManager.closeParaLoad" + describe());
    Error err;
    if (m_bConnected) {
        if (m_norvaCon) err = concatErrors(err, "Followed by ", m_norvaCon->close());
        for (auto& s : m_paraloadCon) err = concatErrors(err, "Followed by ", s->close());
        if (m_controlSession) err = concatErrors(err, "Followed by ", m_controlSession->close());
        m_norvaCon.reset();
        m_controlSession.reset();
        m_paraloadCon.clear();
        m_bConnected = false;
    }
    if (trace()) traceLog("< leave ParaLoadManager.closeParaLoad" + describe());
    return err;
}

}  // namespace norvex
