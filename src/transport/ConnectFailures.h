// The fail-fast memory: for each address-and-port text, when the latest
// connection attempt to it failed. Shared by every connection of the
// process; entries are replaced, never removed.
#pragma once

#include <optional>
#include <string>

#include "transport/TransportClock.h"

namespace norvex {

void recordConnectFailure(const std::string& sAddressAndPort, WallClock::time_point tFailure);
std::optional<WallClock::time_point> lastConnectFailure(const std::string& sAddressAndPort);

// "{key=time, key=time}" for the DEBUG line, keys in text order, times in
// the log lines' local time form.
std::string formatSyncMap();

}  // namespace norvex
