/*
 * Keeps one table for the whole process, from address-and-port text to the failure time recorded
 * last. Recording, lookup and formatting each hold its mutex until they return, so connecting
 * threads may call them at the same moment, and a reader gets a copy instead of a reference into
 * the map.
 */
#include "transport/ConnectFailures.h"

#include <map>
#include <mutex>

#include "base/ForkGate.h"
#include "base/Format.h"
#include "base/Log.h"

namespace norvex {

namespace {

struct FailureMap {
    ForkWaitedMutex mutex;
    std::map<std::string, WallClock::time_point> map;
};

// Never destroyed: connections may still be opening while the process exits.
FailureMap& g_mapConnectFailures() {
    static FailureMap& s = *new FailureMap();
    return s;
}

}  // namespace

void recordConnectFailure(const std::string& sAddressAndPort, WallClock::time_point tFailure) {
    FailureMap& m = g_mapConnectFailures();
    std::lock_guard lock(m.mutex);
    // Overwrites without comparing: the latest call wins, even when it brings an earlier time.
    m.map[sAddressAndPort] = tFailure;
}

std::optional<WallClock::time_point> lastConnectFailure(const std::string& sAddressAndPort) {
    FailureMap& m = g_mapConnectFailures();
    std::lock_guard lock(m.mutex);
    const auto it = m.map.find(sAddressAndPort);
    if (it == m.map.end()) return std::nullopt;
    return it->second;
}

std::string formatSyncMap() {
    FailureMap& m = g_mapConnectFailures();
    std::lock_guard lock(m.mutex);
    std::string s = "{";
    const char* sSep = "";
    for (const auto& [sKey, t] : m.map) {
        s += Sprintf("%v%v=%v", sSep, sKey, formatLogTime(t));
        sSep = ", ";
    }
    return s + "}";
}

}  // namespace norvex
