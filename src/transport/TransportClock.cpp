/*
 * Serves the time from a replaceable function, which runs with g_mutexClock held, so replacing it
 * waits for a call in progress.
 */
#include "transport/TransportClock.h"

#include <mutex>

#include "base/ForkGate.h"

namespace norvex {

namespace {
ForkWaitedMutex g_mutexClock;
WallClockSource& currentSource() {
    // Never destroyed, so it stays usable while the process exits.
    static WallClockSource& s = *new WallClockSource();
    return s;
}
}  // namespace

WallClock::time_point transportNow() {
    std::lock_guard lock(g_mutexClock);
    return currentSource() ? currentSource()() : WallClock::now();
}

WallClockSource setTransportClockForTesting(WallClockSource source) {
    std::lock_guard lock(g_mutexClock);
    std::swap(currentSource(), source);
    return source;
}

}  // namespace norvex
