// The wall clock of the transport behind a seam: the failure times of the
// fail-fast memory are read from it, so tests can move time past a
// time-to-live without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace norvex {

using WallClock = std::chrono::system_clock;
using WallClockSource = std::function<WallClock::time_point()>;

WallClock::time_point transportNow();

// Installs a clock (an empty one restores the system's) and returns the one
// it replaced. For tests only.
WallClockSource setTransportClockForTesting(WallClockSource source);

}  // namespace norvex
