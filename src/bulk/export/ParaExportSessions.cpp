// The sessions of a bulk export: the control session and the export
// sessions, all in the control session's logon sequence; how many export
// sessions (the request, the AMP count or the server's workload answer);
// and the END PARAEXPORT that closes the export.
#include <optional>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "bulk/BulkSession.h"
#include "bulk/BulkSessionCount.h"
#include "bulk/BulkText.h"
#include "bulk/WorkloadCheck.h"
#include "bulk/export/ParaExportManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

// The text of a value, or none for any other kind.
std::optional<std::string> textOf(const std::vector<HostValue>& aRow, size_t i) {
    // The bounds are tested before the kind, so a row with fewer columns than asked for reads as
    // no value and the caller can fall back to another column.
    if (i >= aRow.size() || aRow[i].kind() != HostKind::String) return std::nullopt;
    return std::string(aRow[i].text());
}

}  // namespace

// Brings the control session to the state of the application session, then lets permittedSessions
// settle the number. It needs an open m_controlSession and the finished m_sBeginParaExport text.
// On failure it closes the sessions itself, so the caller must not close them a second time.
Result<uint32_t> paraExportManagerBase::getSessionsCount(uint32_t uRequested, const Context& ctx) {
    BulkSession& control = *m_controlSession;
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ParaExportManager.getSessionsCount ampCnt=%v requestedSessions=%v",
                       bulkAMPCount(control), uRequested);
    });
    // The error exits below go through this helper: it ends the trace scope, closes the export and
    // appends a closing error to the first one, so the cause stays in front.
    const auto failed = [&](Error err) -> Result<uint32_t> {
        // Left before the sessions close, which trace lines of their own.
        err = scope.leave(std::move(err), [](const Error& e) {
            return Sprintf("< leave ParaExportManager.getSessionsCount err=%v", e);
        });
        return concatErrors(err, "Followed by ", closeParaExport(ctx));
    };
    const auto run = [&](const std::string& sText) { return control.exec(ctx, sText, {}).error(); };
    // The control session takes the application session's character set
    // and database before the workload check.
    Result<std::vector<HostValue>> help = helpSessionRow(*m_seams.app, ctx);
    if (!help) return failed(help.error());
    // The full-name column is preferred. If it is missing, not text or empty, the other database
    // column is read, and if that holds no text either, no DATABASE request is sent.
    std::optional<std::string> pDatabase = textOf(*help, HELP_SESSION_FULL_CURRENT_DATABASE_INDEX);
    if (!pDatabase || pDatabase->empty())
        pDatabase = textOf(*help, HELP_SESSION_CURRENT_DATABASE_INDEX);
    // Sent only when the application session has pass-through on; otherwise the control session
    // keeps the state it logged on with.
    if (getUnicodePassThroughFromHelpSessionResult(*help)) {
        if (Error err = run(std::string(UNICODE_PASS_THROUGH_ON))) return failed(err);
    }
    if (pDatabase) {
        if (Error err = run("{fn norvex_rpo(E)}DATABASE " + quoteName(*pDatabase)))
            return failed(err);
    }
    // The rule and the check below both carry the BEGIN PARAEXPORT text and the SELECT, which is
    // why connectParaExport composes the former before it asks for the count.
    const BulkSessionRule rule{"ParaExport",
                               DEFAULT_PARAEXPORT_MAX_SESSION_COUNT,
                               TEXT_DRIVER_WARNING_SESSIONS_OVERRIDDEN_PARAEXPORT,
                               m_sBeginParaExport,
                               m_sSelectStmt,
                               false};
    // The settings of the HELP SESSION row are on the control session already.
    const WorkloadCheck check{.sUtilityName = "NVXEX",
                              .helpRow = [&] { return *help; },
                              .bPassThrough = false,
                              .asStatements = {m_sBeginParaExport, m_sSelectStmt},
                              .bGoverned = m_bIsGoverned};
    Result<BulkSessionCount> count =
        permittedSessions(control, ctx, m_appCon->m_config.get(), check, rule, uRequested, trace());
    if (!count) return failed(count.error());
    // A changed count is no failure: its warning goes to m_asWarnings and the export continues
    // with uSessions.
    if (count->nWarningCode != 0) {
        m_asWarnings.push_back(
            makeDriverWarningCode(control.con(), "", count->nWarningCode, count->sWarning));
    }
    return scope.leave(count->uSessions, [&] {
        return Sprintf("< leave ParaExportManager.getSessionsCount permittedSessions=%v",
                       count->uSessions);
    });
}

Error paraExportManagerBase::connectParaExport(const Context& ctx) {
    // A second call on a connected manager succeeds without opening anything.
    if (m_bConnected) return {};
    Error err;
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ParaExportManager.connectParaExport %v", String()); },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave ParaExportManager.connectParaExport %v err=%v", String(), err);
        });
    const uint32_t uRequested = m_uSessions;
    // Set before the first session opens, because closeSessions returns at once while it is false.
    // Set later, a failed open would leave the sessions opened so far without their logoff.
    m_bConnected = true;
    BulkSessionOpener opener(m_seams, m_appCon->m_params, ctx);
    // Stays true unless getSessionsCount failed. It tells the code after the block whether closing
    // is still to be done here.
    bool bCounted = true;
    // The loop runs once; it exists so that each break reaches the shared error handling and trace
    // below.
    do {
        if (!(m_controlSession = opener.openControl())) break;
        const config* pConfig = m_controlSession->con().m_config.get();
        m_sBeginParaExport = "BEGIN PARAEXPORT";
        if (pConfig && pConfig->M_uParaExportNoSpoolSupport >= 1)
            m_sBeginParaExport += " WITH NO SPOOL";
        Result<uint32_t> n = getSessionsCount(uRequested, ctx);
        if (!n) {
            // The count closed the sessions already.
            err = n.error();
            bCounted = false;
            break;
        }
        // Nothing is returned here: a failed open is found in opener.err() after the block.
        opener.openPartition("export", *n, m_paraexportCon);
    } while (false);
    if (bCounted && opener.err())
        err = concatErrors(opener.err(), "Followed by ", closeParaExport(ctx));
    if (!err) {
        // One entry per export session, under the same index as m_paraexportCon. They are sized
        // only after success, so closeSessions can meet m_abInFlight still empty.
        m_paraexportRows.assign(m_paraexportCon.size(), nullptr);
        m_paraexportRowsSkip.assign(m_paraexportCon.size(), false);
        m_abInFlight.assign(m_paraexportCon.size(), false);
    }
    return scope.leave(std::move(err));
}

Error paraExportManagerBase::endParaExport(const Context& ctx) {
    // END PARAEXPORT is sent only for an export that has begun and whose control session is still
    // there; in other states the call succeeds without a request.
    if (!m_bConnected || !m_bParaexporting || !m_controlSession) return {};
    Error err;
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ParaExportManager.endParaExport %v", String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave ParaExportManager.endParaExport %v", err); });
    err = m_controlSession->exec(ctx, "{fn norvex_rpo(E)}END PARAEXPORT", {}).error();
    // Cleared even when the request failed, so a later close does not send END PARAEXPORT again.
    m_bParaexporting = false;
    return scope.leave(std::move(err));
}

// Ends the export, drops the rows objects, reads outstanding blocks, logs the sessions off and
// only then frees them. A repeated call returns at once, since m_bConnected is false after the
// first.
Error paraExportManagerBase::closeSessions(const Context& ctx) {
    if (!m_bConnected) return {};
    const Context ctxEnd = closingContext(ctx);
    Error err = endParaExport(ctx);
    // The rows objects point into the sessions: they go first.
    m_paraexportRows.clear();
    m_paraexportRowsSkip.clear();
    m_controlRows.reset();
    std::vector<BulkSession*> apSessions;
    // Empty slots are skipped. The size test on m_abInFlight matters after a failed connect, when
    // sessions may exist but the flags were never sized.
    for (size_t i = 0; i < m_paraexportCon.size(); ++i) {
        BulkSession* s = m_paraexportCon[i].get();
        if (!s) continue;
        // A block still on its way is read first: the session's logoff
        // would otherwise get it as its answer.
        if (i < m_abInFlight.size() && m_abInFlight[i]) {
            (void)s->con().QueryContext(
                ctx, "{fn norvex_provide(request_scope_receive_only)}{fn norvex_rpo(E)}",
                m_aBindMetadata);
        }
        apSessions.push_back(s);
    }
    m_abInFlight.clear();
    err = concatErrors(err, "Followed by ",
                       closeBulkSessions(apSessions, m_controlSession.get(), ctxEnd));
    // apSessions holds plain pointers into m_paraexportCon, so the owners may be cleared only
    // after closeBulkSessions has returned.
    m_paraexportCon.clear();
    m_controlSession.reset();
    m_bConnected = false;
    return err;
}

Error paraExportManagerBase::closeParaExport(const Context& ctx) {
    Error err;
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ParaExportManager.closeParaExport %v", String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave ParaExportManager.closeParaExport %v", err); });
    err = closeSessions(ctx);
    return scope.leave(std::move(err));
}

Error paraExportManagerBase::broken(const Error& err, const Context& ctx) {
    // Only the first failure is kept in m_errFailed; later ones are still returned to their
    // caller, each followed by the closing error, if there is one.
    if (!m_errFailed) m_errFailed = err;
    return concatErrors(err, "Followed by ", closeParaExport(ctx));
}

}  // namespace norvex
