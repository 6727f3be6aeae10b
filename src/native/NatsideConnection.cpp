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

namespace {

// The close of a connection taken out of its table with its rows, under its
// call lock: the rows, then the connection, within one Logoff bound.
void closeTakenConnection(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                          leasedConnection& lc,
                          std::vector<std::pair<uint64_t, std::shared_ptr<activeRow>>>& aOrphans,
                          char** ppcError) {
    debug(uLog, "%v delete from map uConnHandle=%v con=%v", sFunction, uConnHandle,
          lc.m_con->String());
    debug(uLog, "%v orphaned rows to close %v", sFunction, aOrphans.size());
    // The rows' closes (an export's sessions among them) and the
    // connection's share one Logoff bound.
    const auto [ctx, cancel] = Context::background().withTimeout(lc.m_con->logoffBound());
    Error errRows;
    for (auto& [uRowsHandle, row] : aOrphans) {
        // The logoff below releases the server's spool: no Cancel per result.
        row->m_norvexRows->sendNoCancelOnClose();
        debug(uLog, "%v calling rows.Close uRowsHandle=%v", sFunction, uRowsHandle);
        errRows = row->m_norvexRows->Close(ctx);
        if (errRows) debug(uLog, "%v rows.Close returned error %v", sFunction, errRows);
    }
    debug(uLog, "%v calling pool.Close uConnHandle=%v", sFunction, uConnHandle);
    Error errPool = lc.m_con->Close(ctx);
    cancel();
    if (errPool) debug(uLog, "%v pool.Close returned error %v", sFunction, errPool);
    lc.m_cancelFunc();
    if (ppcError) {
        const Error& err = errPool ? errPool : errRows;
        if (err) {
            storeError(ppcError, err);
        } else {
            *ppcError = nullptr;
        }
    }
}

}  // namespace

void closeConnection(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                     char** ppcError) {
    const TraceScope trace = exportTrace(uLog, "goCloseConnection", "uConnHandle", uConnHandle);
    // Taking the handle out (with its rows) is one step, so two closes of
    // one handle close it once. Elsewhere it goes before the wait for the
    // call under way, so that calls made meanwhile find it gone; from a host's
    // fork handler the call lock, only tried there, is had first, so that a
    // refused close leaves a connection another thread is in open, and its
    // handle valid.
    const bool bLockFirst = forkPreparedOnThisThread();
    std::vector<std::pair<uint64_t, std::shared_ptr<activeRow>>> aOrphans;
    std::shared_ptr<leasedConnection> lc =
        bLockFirst ? findConnection(uConnHandle) : takeConnection(uConnHandle, aOrphans);
    if (lc) {
        // Declared after lc: the lock is let go before the connection may go.
        std::unique_lock<std::mutex> calls =
            lockCallsOrRefuse(uLog, sFunction, *lc, uConnHandle, ppcError);
        if (!calls) return;
        if (!bLockFirst || takeConnection(uConnHandle, aOrphans)) {
            closeTakenConnection(sFunction, uLog, uConnHandle, *lc, aOrphans, ppcError);
            return;
        }
    }
    debug(uLog, "%v %v is not a valid connection pool handle", sFunction, uConnHandle);
    if (ppcError) storeError(ppcError, notValidConnection(uConnHandle));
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
        lockCallsOrRefuse(uLog, sFunction, *lc, uConnHandle, nullptr);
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
