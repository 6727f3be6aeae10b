#include "native/NatsideTables.h"

#include <atomic>

#include "base/KeptUntilUnload.h"

namespace norvex::natside {

namespace {
std::atomic<uint64_t> g_uConnHandleCount{0};
std::atomic<uint64_t> g_uRowsHandleCount{0};
}  // namespace

connTable& g_mapConnHandles() {
    static connTable& s = keptUntilUnload(new connTable());
    return s;
}

rowsTable& g_mapRowsHandles() {
    static rowsTable& s = keptUntilUnload(new rowsTable());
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

void dropAllHandles() {
    // Taken out under the locks, destroyed outside them.
    std::map<uint64_t, std::shared_ptr<activeRow>> rows;
    {
        rowsTable& t = g_mapRowsHandles();
        std::unique_lock lock(t.mutex);
        rows.swap(t.map);
    }
    rows.clear();
    std::map<uint64_t, std::shared_ptr<leasedConnection>> conns;
    {
        connTable& t = g_mapConnHandles();
        std::unique_lock lock(t.mutex);
        conns.swap(t.map);
    }
}

}  // namespace norvex::natside
