#include "native/NatsideTables.h"

#include <atomic>

namespace norvex::natside {

namespace {
std::atomic<uint64_t> g_uConnHandleCount{0};
std::atomic<uint64_t> g_uRowsHandleCount{0};
}  // namespace

connTable& g_mapConnHandles() {
    static connTable& s = *new connTable();
    return s;
}

rowsTable& g_mapRowsHandles() {
    static rowsTable& s = *new rowsTable();
    return s;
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

void lockTablesForFork() {
    g_mapConnHandles().mutex.lock();
    g_mapRowsHandles().mutex.lock();
}

void unlockTablesInParent() {
    g_mapRowsHandles().mutex.unlock();
    g_mapConnHandles().mutex.unlock();
}

void unlockTablesInChild() {
    // Kept, never freed: their destructors would close what the parent still
    // uses, and may wait on locks its threads held.
    struct Inherited {
        decltype(connTable::map) conns;
        decltype(rowsTable::map) rows;
        const Inherited* pEarlier;
    };
    static constinit const Inherited* s_pInherited = nullptr;
    rowsTable& tr = g_mapRowsHandles();
    connTable& tc = g_mapConnHandles();
    s_pInherited = new Inherited{std::move(tc.map), std::move(tr.map), s_pInherited};
    tr.map.clear();
    tc.map.clear();
    unlockTablesInParent();
}

void initNatsideTables() {
    (void)g_mapConnHandles();
    (void)g_mapRowsHandles();
}

}  // namespace norvex::natside
