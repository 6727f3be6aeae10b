// The sessions of a bulk export: the control session and the export
// sessions, all in the control session's logon sequence; how many export
// sessions (the request, the AMP count or the server's workload answer);
// and the END PARAEXPORT that closes the export.
#include <algorithm>
#include <optional>

#include "base/Log.h"
#include "base/Utf8Text.h"
#include "bulk/BulkSessionCount.h"
#include "bulk/export/ParaExportManager.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/DriverErrorCodes.h"
#include "wire/params/ConParams.h"

namespace norvex {

namespace {

// The text of a value, or none for any other kind.
std::optional<std::string> textOf(const std::vector<HostValue>& aRow, size_t i) {
    if (i >= aRow.size() || aRow[i].kind() != HostKind::String) return std::nullopt;
    return std::string(aRow[i].text());
}

}  // namespace

Result<uint32_t> paraExportManagerBase::getSessionsCount(uint32_t uRequested, const Context& ctx) {
    ParaLoadSession& control = *m_controlSession;
    const uint32_t uAMPs = control.con().m_config ? control.con().m_config->M_uAMPCount : 0;
    if (trace()) {
        traceLog(
            Sprintf("> enter ParaExportManager.getSessionsCount ampCnt=%v requestedSessions=%v",
                    uAMPs, uRequested));
    }
    const auto leave = [&](uint32_t u) -> Result<uint32_t> {
        if (trace())
            traceLog(Sprintf("< leave ParaExportManager.getSessionsCount permittedSessions=%v", u));
        return u;
    };
    const auto failed = [&](const Error& err) -> Result<uint32_t> {
        if (trace()) traceLog(Sprintf("< leave ParaExportManager.getSessionsCount err=%v", err));
        return concatErrors(err, "Followed by ", closeParaExport(ctx));
    };
    const auto run = [&](const std::string& sText) { return control.exec(ctx, sText, {}).error(); };
    const BulkSessionRule rule{"ParaExport",
                               DEFAULT_PARAEXPORT_MAX_SESSION_COUNT,
                               TEXT_DRIVER_WARNING_SESSIONS_OVERRIDDEN_PARAEXPORT,
                               m_sBeginParaExport,
                               m_sSelectStmt,
                               false};
    const auto decided = [&](const BulkSessionCount& c) {
        if (c.nWarningCode != 0)
            m_asWarnings.push_back(
                makeDriverWarningCode(control.con(), "", c.nWarningCode, c.sWarning));
        return leave(c.uSessions);
    };

    std::optional<std::vector<HostValue>> help;
    LoadQueryResult r = m_seams.app->query(
        ctx, "{fn norvex_rpo(E)}{fn norvex_fake_result_sets_off}{fn norvex_values_off}HELP SESSION",
        [&](const std::vector<HostValue>& aRow, const std::vector<std::string>&) {
            help = aRow;
            return false;
        });
    if (r.err) return failed(r.err);
    if (!help) return failed(m_appCon->makeDriverError({}, "HELP SESSION returned no row"));
    std::optional<std::string> pDatabase = textOf(*help, HELP_SESSION_FULL_CURRENT_DATABASE_INDEX);
    if (!pDatabase || pDatabase->empty())
        pDatabase = textOf(*help, HELP_SESSION_CURRENT_DATABASE_INDEX);
    if (getUnicodePassThroughFromHelpSessionResult(*help)) {
        if (Error err = run("{fn norvex_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON"))
            return failed(err);
    }
    if (pDatabase) {
        if (Error err = run("{fn norvex_rpo(E)}DATABASE " + quoteName(*pDatabase)))
            return failed(err);
    }
    const config* pAppConfig = m_appCon->m_config.get();
    const bool bWorkload = pAppConfig && pAppConfig->M_uCheckWorkloadSupport >= 1 &&
                           (m_bIsGoverned || pAppConfig->M_uQVWMFailFastSupport >= 1);
    if (bWorkload) {
        if (Error err = run("{fn norvex_rpo(E)}SET QUERY_BAND='UtilityName=NVXEX;' FOR SESSION"))
            return failed(err);
        const std::string sBand =
            getQueryBandFromHelpSessionResult(*help)[QUERY_BAND_SESSION_INDEX];
        if (!sBand.empty()) {
            // The band goes back as an SQL string literal.
            if (Error err = run("{fn norvex_rpo(E)}SET QUERY_BAND='" + sqlLiteralBody(sBand) +
                                "' UPDATE FOR SESSION"))
                return failed(err);
        }
        if (Error err = run("{fn norvex_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginParaExport))
            return failed(err);
        if (Error err = run("{fn norvex_rpo(E)}CHECK WORKLOAD FOR " + m_sSelectStmt))
            return failed(err);
        Result<BulkSessionCount> count =
            workloadSessionCount(control, ctx, m_bIsGoverned, rule, uRequested, uAMPs, trace());
        if (!count) return failed(count.error());
        return decided(*count);
    }
    return decided(bulkSessionCount(rule, uRequested, uAMPs, nullptr, trace()));
}

Error paraExportManagerBase::connectParaExport(const Context& ctx) {
    if (m_bConnected) return {};
    if (trace()) traceLog(Sprintf("> enter ParaExportManager.connectParaExport %v", String()));
    const uint32_t uRequested = m_uSessions;
    m_bConnected = true;
    Error err;
    const auto open = [&](const ConParamsMap& map) -> std::unique_ptr<ParaLoadSession> {
        OpenedLoadSession o = m_seams.open(conParamsMapToJSON(map));
        err = o.err;
        if (err && o.session) (void)o.session->close();
        return err ? nullptr : std::move(o.session);
    };
    bool bCounted = true;
    do {
        const ConParamsMap delegated = m_appCon->m_params.getDelegatedConParams();
        ConParamsMap control = delegated;
        control["tmode"] = "NORVA";
        control["connect_function"] = "1";
        if (!(m_controlSession = open(control))) break;
        const config* pConfig = m_controlSession->con().m_config.get();
        m_sBeginParaExport = "BEGIN PARAEXPORT";
        if (pConfig && pConfig->M_uParaExportNoSpoolSupport >= 1)
            m_sBeginParaExport += " WITH NO SPOOL";
        const std::string sLSN = std::to_string(m_controlSession->con().m_uLogonSequenceNumber);
        Result<uint32_t> n = getSessionsCount(uRequested, ctx);
        if (!n) {
            // The count closed the sessions already.
            err = n.error();
            bCounted = false;
            break;
        }
        ConParamsMap exportMap = delegated;
        exportMap["partition"] = "export";
        exportMap["connect_function"] = "2";
        exportMap["logon_sequence_number"] = sLSN;
        m_paraexportCon.clear();
        for (uint32_t i = 0; i < *n; ++i) {
            std::unique_ptr<ParaLoadSession> s = open(exportMap);
            if (!s) break;
            m_paraexportCon.push_back(std::move(s));
        }
    } while (false);
    if (err && bCounted) err = concatErrors(err, "Followed by ", closeParaExport(ctx));
    if (!err) {
        m_paraexportRows.assign(m_paraexportCon.size(), nullptr);
        m_paraexportRowsSkip.assign(m_paraexportCon.size(), false);
        m_abInFlight.assign(m_paraexportCon.size(), false);
    }
    if (trace())
        traceLog(Sprintf("< leave ParaExportManager.connectParaExport %v err=%v", String(), err));
    return err;
}

Error paraExportManagerBase::endParaExport(const Context& ctx) {
    if (!m_bConnected || !m_bParaexporting || !m_controlSession) return {};
    if (trace()) traceLog(Sprintf("> enter ParaExportManager.endParaExport %v", String()));
    Error err = m_controlSession->exec(ctx, "{fn norvex_rpo(E)}END PARAEXPORT", {}).error();
    m_bParaexporting = false;
    if (trace()) traceLog(Sprintf("< leave ParaExportManager.endParaExport %v", err));
    return err;
}

Error paraExportManagerBase::closeSessions(const Context& ctx) {
    if (!m_bConnected) return {};
    Error err = endParaExport(ctx);
    // The rows objects point into the sessions: they go first.
    m_paraexportRows.clear();
    m_paraexportRowsSkip.clear();
    m_controlRows.reset();
    for (size_t i = 0; i < m_paraexportCon.size(); ++i) {
        ParaLoadSession* s = m_paraexportCon[i].get();
        if (!s) continue;
        // A block still on its way is read first: the session's logoff
        // would otherwise get it as its answer.
        if (i < m_abInFlight.size() && m_abInFlight[i]) {
            (void)s->con().QueryContext(
                ctx, "{fn norvex_provide(request_scope_receive_only)}{fn norvex_rpo(E)}",
                m_aBindMetadata);
        }
        err = concatErrors(err, "Followed by ", s->close());
    }
    m_abInFlight.clear();
    if (m_controlSession) err = concatErrors(err, "Followed by ", m_controlSession->close());
    m_paraexportCon.clear();
    m_controlSession.reset();
    m_bConnected = false;
    return err;
}

Error paraExportManagerBase::closeParaExport(const Context& ctx) {
    if (trace()) traceLog(Sprintf("> enter ParaExportManager.closeParaExport %v", String()));
    Error err = closeSessions(ctx);
    if (trace()) traceLog(Sprintf("< leave ParaExportManager.closeParaExport %v", err));
    return err;
}

Error paraExportManagerBase::broken(const Error& err, const Context& ctx) {
    if (!m_errFailed) m_errFailed = err;
    return concatErrors(err, "Followed by ", closeParaExport(ctx));
}

}  // namespace norvex
