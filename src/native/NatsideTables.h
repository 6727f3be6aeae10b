// The exported layer's handle tables: connection handles onto open
// connections, rows handles onto open results, and the counters that issue
// them (from 1, never reused in the process).
//
// Each connection handle has one driver connection of its own, whose calls
// run one at a time (m_mutexCalls); requests run under the handle's
// cancellation context, and a result opened under a context that has since
// been cancelled is closed through the driver before it is used again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/ForkGate.h"
#include "native/RowPlan.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"

namespace norvex::natside {

struct leasedConnection {
    std::unique_ptr<norvexConnection> m_con;
    std::mutex m_mutexCalls;  // one call at a time into the driver connection
    // Replaced together by a cancel, under the connection table's lock.
    Context m_ctxCancel = Context::background();
    std::function<void()> m_cancelFunc;
};

struct activeRow {
    // Set once its close has begun (goCloseRows, or its connection's close):
    // every other call on it then fails at once, and after a wait for the
    // call lock.
    std::atomic<bool> m_bClosing{false};
    uint64_t m_uConnHandle = 0;
    std::shared_ptr<leasedConnection> m_lc;
    std::shared_ptr<NorvexRows> m_norvexRows;
    Context m_ctx = Context::background();  // the context the request ran under
    // Kept across fetch calls, which run under the connection's m_mutexCalls:
    // the column plan of the current result set, and the size of the last
    // block of rows, the room that the next block starts with.
    rowPlanCache m_plan;
    size_t m_nBlockBytes = 0;
};

// Each lock is held only for a step on its map. Where both are held, the
// connection table's is taken first. A fork does not wait for them: a forked
// child gets new, empty tables, and the parent's (pParents) stay as they were.
struct connTable {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<leasedConnection>> map;
    const connTable* pParents = nullptr;
};
struct rowsTable {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<activeRow>> map;
    const rowsTable* pParents = nullptr;
};

// Never destroyed: wrappers may call in while the process exits, and a
// dlclose leaves the library loaded with its handles.
connTable& g_mapConnHandles();
rowsTable& g_mapRowsHandles();
uint64_t newConnHandle();
uint64_t newRowsHandle();

std::shared_ptr<leasedConnection> findConnection(uint64_t uConnHandle);
std::shared_ptr<activeRow> findRows(uint64_t uRowsHandle);
// Takes the rows handle out of its table; false when it was gone (swept
// with its connection).
bool takeRows(uint64_t uRowsHandle);
// Takes the connection handle out of its table with the rows handles of the
// connection (each marked closing), which come back through aRows; none
// when the handle was gone.
std::shared_ptr<leasedConnection> takeConnection(
    uint64_t uConnHandle, std::vector<std::pair<uint64_t, std::shared_ptr<activeRow>>>& aRows);

// lockCallsOrRefuse's step at a fork: the lock tried, and a refusal answered.
std::unique_lock<std::mutex> tryLockCallsAtFork(uint64_t uLog, std::string_view sFunction,
                                                leasedConnection& lc, uint64_t uConnHandle,
                                                char** ppcError);

// The connection's call lock, held for one call. Between the library's fork
// steps (a host's fork handler calling in) it is only tried: the thread that
// holds it may be waiting at the closed fork gate, or on a lock the fork
// holds, until the fork is over. A lock not had comes back not owned, and
// the call is refused here: busyAtFork's error stored through ppcError (when
// there is one) with sFunction's DEBUG line. The call then does nothing; a
// ping answers 0, and a close leaves its handle valid. Inline, as every call
// on a result takes it.
inline std::unique_lock<std::mutex> lockCallsOrRefuse(uint64_t uLog, std::string_view sFunction,
                                                      leasedConnection& lc, uint64_t uConnHandle,
                                                      char** ppcError) {
    if (forkPreparedOnThisThread()) [[unlikely]]
        return tryLockCallsAtFork(uLog, sFunction, lc, uConnHandle, ppcError);
    return std::unique_lock(lc.m_mutexCalls);
}

// Builds both tables; start-up calls it after the driver's tables.
void initNatsideTables();

// A forked child's step: the handles it inherited are forgotten, their
// connections and results being the parent's; the child's calls on them
// answer as for any unknown handle (nothing is sent or closed on the
// parent's sessions). What they hold is left as it is.
void renewTablesInChild();

}  // namespace norvex::natside
