#include "session/logon/NorvexDriver.h"

#include <map>
#include <mutex>
#include <string>

#include "base/ForkGate.h"
#include "base/TraceScope.h"

namespace norvex {

namespace {

struct driverRegistry {
    ForkWaitedMutex mutex;
    std::map<std::string, const norvexDriver*, std::less<>> mapDrivers;
};

// Never destroyed: a connection may still be opened while the process exits.
driverRegistry& registry() {
    static driverRegistry& s_registry = *new driverRegistry();
    return s_registry;
}

}  // namespace

ConnectionResult norvexDriver::Open(std::string_view sConParams) const {
    Result<ConParams> params = ParseConParams(sConParams);
    if (!params) return {nullptr, params.error()};
    ConnectionResult res;
    TraceScope trace(
        params->hasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, "> enter Driver.Open",
        TraceScope::atExit,
        [&] { return Sprintf("< leave Driver.Open %v", res.con ? res.con->String() : "<nil>"); });
    res = newNorvexConnection(std::move(params).value());
    return trace.leave(std::move(res));
}

void registerNorvexDriver() {
    // Every logon's seams, built before a first logon that a fork on another
    // thread could find half done.
    (void)defaultLogonSeams();
    static const norvexDriver& s_driver = *new const norvexDriver();
    driverRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.mapDrivers.emplace(std::string(NORVEX_DRIVER_NAME), &s_driver);
}

const norvexDriver* lookupDriver(std::string_view sName) {
    driverRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.mapDrivers.find(sName);
    return it == r.mapDrivers.end() ? nullptr : it->second;
}

}  // namespace norvex
