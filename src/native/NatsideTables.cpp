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
    std::shared_lock lock(t.mutex);
    auto it = t.map.find(uConnHandle);
    return it == t.map.end() ? nullptr : it->second;
}

std::shared_ptr<activeRow> findRows(uint64_t uRowsHandle) {
    rowsTable& t = g_mapRowsHandles();
    std::shared_lock lock(t.mutex);
    auto it = t.map.find(uRowsHandle);
    return it == t.map.end() ? nullptr : it->second;
}

void initNatsideTables() {
    (void)g_mapConnHandles();
    (void)g_mapRowsHandles();
}

}  // namespace norvex::natside
