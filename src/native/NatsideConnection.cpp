#include "native/NatsideConnection.h"

#include <string>
#include <vector>

#include "base/ForkGate.h"
#include "base/Version.h"
#include "native/JsonObjects.h"
#include "native/Natside.h"
#include "native/NatsideTables.h"
#include "session/logon/NorvexDriver.h"
#include "wire/params/ConParams.h"

namespace norvex::natside {

namespace {

// The parameter text with its secrets masked, for log lines.
std::string redactedParams(std::string_view sConnectParams) {
    Result<ConParams> params = ParseConParams(sConnectParams);
    if (params) return params->redactedString();
    return "<unreadable connection parameters>";
}

}  // namespace

void createConnection(std::string_view sFunction, uint64_t uLog, const char* pcVersionNumber,
                      const char* pcConnectParams, char** ppcError,
                      unsigned long long* puConnHandle) {
    const std::string sConnectParams = pcConnectParams ? pcConnectParams : "";
    // The version text changes first, whatever happens next.
    G_sVersionNumber.set(pcVersionNumber ? pcVersionNumber : "");
    const TraceScope trace = nativeTrace(
        uLog,
        [&] {
            return Sprintf("> enter goCreateConnection G_sVersionNumber=%v sConnectParams=%v",
                           G_sVersionNumber.get(),
                           (uLog & LOG_TRACE) ? redactedParams(sConnectParams) : "");
        },
        "< leave goCreateConnection");
    Result<std::string> withDefaults =
        addDefaultValuesToJSON(sConnectParams, JsonMembers{{"norvex_values", "true"}});
    if (!withDefaults) {
        storeError(ppcError, withDefaults.error());
        return;
    }
    if (uLog & LOG_DEBUG) {
        debug(uLog, "%v opening the connection sConnectParams=%v", sFunction,
              redactedParams(*withDefaults));
    }
    const norvexDriver* pDriver = lookupDriver("norvex");
    if (!pDriver) {
        storeError(ppcError, callError("sql: unknown driver \"norvex\""));
        return;
    }
    debug(uLog, "%v calling the driver's Open", sFunction);
    ConnectionResult res = pDriver->Open(*withDefaults);
    if (res.err || !res.con) {
        if (res.con) (void)res.con->Close();
        storeError(ppcError, res.err ? res.err : callError("no connection"));
        return;
    }
    auto lc = std::make_shared<leasedConnection>();
    lc->m_con = std::move(res.con);
    std::tie(lc->m_ctxCancel, lc->m_cancelFunc) = Context::background().withCancel();
    const uint64_t uConnHandle = newConnHandle();
    if (puConnHandle) *puConnHandle = uConnHandle;
    debug(uLog, "%v uConnHandle=%v con=%v", sFunction, uConnHandle, lc->m_con->String());
    {
        connTable& t = g_mapConnHandles();
        std::unique_lock lock(t.mutex);
        t.map[uConnHandle] = lc;
    }
    if (ppcError) *ppcError = nullptr;
}

void closeConnection(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                     char** ppcError) {
    const TraceScope trace = exportTrace(uLog, "goCloseConnection", "uConnHandle", uConnHandle);
    // From a host's fork handler the call lock is had first: a connection
    // another thread is in stays open, and its handle valid (lockCalls).
    // Elsewhere the handle goes first, so that calls made meanwhile find it
    // gone, and the close then waits for the call under way.
    std::shared_ptr<leasedConnection> lc;
    // Declared after lc: the lock is let go before the connection may go.
    std::unique_lock<std::mutex> calls;
    if (forkPreparedOnThisThread()) {
        lc = findConnection(uConnHandle);
        if (lc && !(calls = lockCalls(uLog, sFunction, *lc, uConnHandle, ppcError))) return;
    }
    // Looking up and removing is one step, so two closes of one handle close it once.
    bool bTaken = false;
    {
        connTable& t = g_mapConnHandles();
        std::unique_lock lock(t.mutex);
        auto it = t.map.find(uConnHandle);
        if (it != t.map.end()) {
            lc = it->second;
            t.map.erase(it);
            bTaken = true;
        }
    }
    if (!bTaken) {
        debug(uLog, "%v %v is not a valid connection pool handle", sFunction, uConnHandle);
        if (ppcError) storeError(ppcError, notValidConnection(uConnHandle));
        return;
    }
    debug(uLog, "%v delete from map uConnHandle=%v con=%v", sFunction, uConnHandle,
          lc->m_con->String());
    std::vector<std::pair<uint64_t, std::shared_ptr<activeRow>>> aOrphans;
    {
        rowsTable& t = g_mapRowsHandles();
        std::unique_lock lock(t.mutex);
        for (auto it = t.map.begin(); it != t.map.end();) {
            if (it->second->m_uConnHandle == uConnHandle) {
                aOrphans.emplace_back(it->first, it->second);
                it = t.map.erase(it);
            } else {
                ++it;
            }
        }
    }
    debug(uLog, "%v orphaned rows to close %v", sFunction, aOrphans.size());
    if (!calls) calls = lockCalls(uLog, sFunction, *lc, uConnHandle, ppcError);
    // The rows' closes (an export's sessions among them) and the
    // connection's share one Logoff bound.
    const auto [ctx, cancel] = Context::background().withTimeout(lc->m_con->logoffBound());
    Error errRows;
    for (auto& [uRowsHandle, row] : aOrphans) {
        // The logoff below releases the server's spool: no Cancel per result.
        row->m_norvexRows->sendNoCancelOnClose();
        debug(uLog, "%v calling rows.Close uRowsHandle=%v", sFunction, uRowsHandle);
        errRows = row->m_norvexRows->Close(ctx);
        if (errRows) debug(uLog, "%v rows.Close returned error %v", sFunction, errRows);
    }
    debug(uLog, "%v calling pool.Close uConnHandle=%v", sFunction, uConnHandle);
    Error errPool = lc->m_con->Close(ctx);
    cancel();
    if (errPool) debug(uLog, "%v pool.Close returned error %v", sFunction, errPool);
    lc->m_cancelFunc();
    if (ppcError) {
        const Error& err = errPool ? errPool : errRows;
        if (err) {
            storeError(ppcError, err);
        } else {
            *ppcError = nullptr;
        }
    }
}

void pingConnection(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                    int* pnStatus) {
    const TraceScope trace = exportTrace(uLog, "goPingConnection", "uConnHandle", uConnHandle);
    std::shared_ptr<leasedConnection> lc = findConnection(uConnHandle);
    if (!lc) {
        debug(uLog, "%v %v is not a valid connection pool handle", sFunction, uConnHandle);
        if (pnStatus) *pnStatus = 0;
        return;
    }
    const std::unique_lock<std::mutex> calls =
        lockCalls(uLog, sFunction, *lc, uConnHandle, nullptr);
    if (!calls) {
        if (pnStatus) *pnStatus = 0;
        return;
    }
    // Not under the connection's cancel context (goCancelRequest does not end
    // a ping), but a server that stops answering must not hold it for ever:
    // it waits as long as a Logoff would.
    const auto [ctx, cancel] = Context::background().withTimeout(lc->m_con->logoffBound());
    const Error err = lc->m_con->Ping(ctx);
    cancel();
    if (err) debug(uLog, "%v con.PingContext returned error %v", sFunction, err);
    if (pnStatus) *pnStatus = err ? 0 : 1;
}

void cancelRequest(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                   char** ppcError) {
    const TraceScope trace = exportTrace(uLog, "goCancelRequest", "uConnHandle", uConnHandle);
    auto [ctxNew, cancelNew] = Context::background().withCancel();
    std::function<void()> cancelOld;
    bool bFound = false;
    {
        connTable& t = g_mapConnHandles();
        std::unique_lock lock(t.mutex);
        auto it = t.map.find(uConnHandle);
        if (it != t.map.end()) {
            bFound = true;
            cancelOld = std::move(it->second->m_cancelFunc);
            it->second->m_ctxCancel = ctxNew;
            it->second->m_cancelFunc = cancelNew;
        }
    }
    if (!bFound) {
        cancelNew();
        debug(uLog, "%v %v is not a valid connection pool handle", sFunction, uConnHandle);
        storeError(ppcError, notValidConnection(uConnHandle));
        return;
    }
    debug(uLog, "%v uConnHandle=%v calling cancel", sFunction, uConnHandle);
    if (cancelOld) cancelOld();
    debug(uLog, "%v uConnHandle=%v completed", sFunction, uConnHandle);
}

}  // namespace norvex::natside
