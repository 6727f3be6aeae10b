// The sessions of a bulk load: the control session, the second SQL session
// and the load sessions, all in the control session's logon sequence; and
// how many load sessions (the request, the AMP count or the server's
// workload answer).
#include "base/TraceScope.h"
#include "bulk/BulkSession.h"
#include "bulk/BulkSessionCount.h"
#include "bulk/WorkloadCheck.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

std::string sessionText(BulkSession* p) { return p ? p->con().String() : "<nil>"; }

}  // namespace

Result<uint32_t> paraLoadManagerBase::getSessionsCount(uint32_t uRequested, const Context& ctx) {
    BulkSession& control = *m_controlSession;
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter ParaLoadManager.getSessionsCount m_sTableName=%v ampCnt=%v "
            "requestedSessions=%v",
            m_sTableName, bulkAMPCount(control), uRequested);
    });
    const BulkSessionRule rule{"ParaLoad",
                               DEFAULT_PARALOAD_MAX_SESSION_COUNT,
                               TEXT_DRIVER_WARNING_SESSIONS_OVERRIDDEN_PARALOAD,
                               m_sBeginLoading,
                               m_sBeginLoading,
                               true};
    const WorkloadCheck check{.sUtilityName = "NVXLD",
                              .helpRow = [&] { return helpSessionRow(*m_seams.app, ctx); },
                              .bPassThrough = true,
                              .asStatements = {m_sBeginLoading},
                              .bGoverned = m_appRows->m_options.m_bIsGoverned};
    Result<BulkSessionCount> count =
        permittedSessions(control, ctx, m_appCon->m_config.get(), check, rule, uRequested, trace());
    if (!count)
        return concatErrors(count.error(), "Followed by ", closeSessions(closingContext(ctx)));
    // The warning is kept for the leave line too.
    std::string sWarning;
    if (count->nWarningCode != 0) {
        sWarning = makeDriverWarningCode(control.con(), "", count->nWarningCode, count->sWarning);
        m_asWarnings.push_back(sWarning);
    }
    return scope.leave(count->uSessions, [&] {
        return Sprintf(
            "< leave ParaLoadManager.getSessionsCount m_sTableName=%v "
            "permittedSessions=%v sWarning=%v",
            m_sTableName, count->uSessions, sWarning);
    });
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
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return "> enter ParaLoadManager.connectParaLoad " + describe(); }, TraceScope::atExit,
        [&] { return "< leave ParaLoadManager.connectParaLoad " + describe(); });
    const uint32_t uRequested = m_appRows->m_options.m_uSessions;
    m_bConnected = true;
    BulkSessionOpener opener(m_seams, m_appCon->m_params, ctx);
    do {
        if (!(m_controlSession = opener.openControl())) break;
        if (!(m_norvaCon = opener.openSqlSession())) break;
        Result<uint32_t> n = getSessionsCount(uRequested, ctx);
        if (!n) {
            // The count closed the sessions already.
            return scope.leave(n.error());
        }
        opener.openPartition("paraload", *n, m_paraloadCon);
    } while (false);
    Error err = opener.err();
    if (err) err = concatErrors(err, "Followed by ", closeSessions(closingContext(ctx)));
    return scope.leave(std::move(err));
}

Error paraLoadManagerBase::closeParaLoad(const Context& ctx) {
    return closeSessions(closingContext(ctx));
}

Error paraLoadManagerBase::closeSessions(const Context& ctxEnd) {
    const auto describe = [&] {
        return Sprintf(
            " m_sTableName=%v m_bConnected=%v m_controlSession=%v m_norvaCon=%v m_paraloadCon=%v",
            m_sTableName, m_bConnected, sessionText(m_controlSession.get()),
            sessionText(m_norvaCon.get()), m_paraloadCon.size());
    };
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return "> enter ParaLoadManager.closeParaLoad" + describe(); }, TraceScope::atExit,
        [&] { return "< leave ParaLoadManager.closeParaLoad" + describe(); });
    Error err;
    if (m_bConnected) {
        std::vector<BulkSession*> apSessions{m_norvaCon.get()};
        for (auto& s : m_paraloadCon) apSessions.push_back(s.get());
        err = closeBulkSessions(apSessions, m_controlSession.get(), ctxEnd);
        m_norvaCon.reset();
        m_controlSession.reset();
        m_paraloadCon.clear();
        m_aLoadBind.clear();
        m_bConnected = false;
    }
    return scope.leave(std::move(err));
}

}  // namespace norvex
