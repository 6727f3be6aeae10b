/*
 * Issues handles and maps them to shared connection and result objects. Lookups copy a shared_ptr
 * out under the table's lock, so a caller goes on using its object unlocked even after another
 * thread takes the handle out. Every access gets its table through g_mapConnHandles or
 * g_mapRowsHandles, which is how renewTablesInChild can switch a forked child to empty tables by
 * storing two pointers.
 */
#include "native/NatsideTables.h"

#include <atomic>

#include "native/Natside.h"

namespace norvex::natside {

namespace {

// Not reset in a forked child: if the parent had issued 7, the child's next handle is 8, so an
// inherited number cannot match a new one.
std::atomic<uint64_t> g_uConnHandleCount{0};
std::atomic<uint64_t> g_uRowsHandleCount{0};

// A forked child's tables, made by its fork handler; none in a process that
// was not forked.
constinit std::atomic<connTable*> g_pChildsConnTable{nullptr};
constinit std::atomic<rowsTable*> g_pChildsRowsTable{nullptr};

}  // namespace

connTable& g_mapConnHandles() {
    static connTable& s = *new connTable();
    // Acquire pairs with the release store in renewTablesInChild: whoever sees the pointer sees a
    // fully built table.
    connTable* p = g_pChildsConnTable.load(std::memory_order_acquire);
    return p ? *p : s;
}

rowsTable& g_mapRowsHandles() {
    static rowsTable& s = *new rowsTable();
    rowsTable* p = g_pChildsRowsTable.load(std::memory_order_acquire);
    return p ? *p : s;
}

uint64_t newConnHandle() { return ++g_uConnHandleCount; }
uint64_t newRowsHandle() { return ++g_uRowsHandleCount; }

std::shared_ptr<leasedConnection> findConnection(uint64_t uConnHandle) {
    connTable& t = g_mapConnHandles();
    std::lock_guard lock(t.mutex);
    auto it = t.map.find(uConnHandle);
    return it == t.map.end() ? nullptr : it->second;
}

std::shared_ptr<activeRow> findRows(uint64_t uRowsHandle) {
    rowsTable& t = g_mapRowsHandles();
    std::lock_guard lock(t.mutex);
    auto it = t.map.find(uRowsHandle);
    return it == t.map.end() ? nullptr : it->second;
}

bool takeRows(uint64_t uRowsHandle) {
    rowsTable& t = g_mapRowsHandles();
    std::lock_guard lock(t.mutex);
    // Of two concurrent closes of one handle, only one gets true.
    return t.map.erase(uRowsHandle) == 1;
}

std::shared_ptr<leasedConnection> takeConnection(
    uint64_t uConnHandle, std::vector<std::pair<uint64_t, std::shared_ptr<activeRow>>>& aRows) {
    std::shared_ptr<leasedConnection> lc;
    {
        connTable& t = g_mapConnHandles();
        std::lock_guard lock(t.mutex);
        auto it = t.map.find(uConnHandle);
        if (it == t.map.end()) return nullptr;
        // Moved out first, so the erase drops an empty pointer and no connection is destroyed
        // under the lock.
        lc = std::move(it->second);
        t.map.erase(it);
    }
    rowsTable& t = g_mapRowsHandles();
    std::lock_guard lock(t.mutex);
    for (auto it = t.map.begin(); it != t.map.end();) {
        if (it->second->m_uConnHandle == uConnHandle) {
            // Set before the move below empties it->second; calls that already hold this result
            // through findRows see the flag.
            it->second->m_bClosing.store(true, std::memory_order_relaxed);
            aRows.emplace_back(it->first, std::move(it->second));
            it = t.map.erase(it);
        } else {
            ++it;
        }
    }
    return lc;
}

std::unique_lock<std::mutex> tryLockCallsAtFork(uint64_t uLog, std::string_view sFunction,
                                                leasedConnection& lc, uint64_t uConnHandle,
                                                char** ppcError) {
    std::unique_lock calls(lc.m_mutexCalls, std::try_to_lock);
    if (!calls) {
        const Error err = busyAtFork(uConnHandle);
        debug(uLog, "%v %v", sFunction, err);
        storeError(ppcError, err);
    }
    return calls;
}

void renewTablesInChild() {
    // The parent's tables are not touched: another thread may have been
    // changing one at the fork. Kept within reach, never freed: their
    // destructors would close what the parent still uses.
    g_pChildsConnTable.store(new connTable{{}, {}, &g_mapConnHandles()}, std::memory_order_release);
    // The argument is evaluated before the store, so pParents gets the table in use until now;
    // after a fork of a fork, that is the first child's.
    g_pChildsRowsTable.store(new rowsTable{{}, {}, &g_mapRowsHandles()}, std::memory_order_release);
}

void initNatsideTables() {
    (void)g_mapConnHandles();
    (void)g_mapRowsHandles();
}

}  // namespace norvex::natside
