// Storage a connection keeps for its next batch goes once the connection has
// been idle for a while: a host that inserts a few batches and then keeps the
// connection open for hours does not hold their megabytes all that time.
//
// One thread for the process watches the connections that keep storage; it
// runs only while some connection keeps any, and is stopped and joined when
// the library is unloaded.
#pragma once

#include <chrono>

namespace norvex {

class norvexConnection;

// How long a connection keeps storage for batches after it last used it.
inline constexpr std::chrono::milliseconds KEPT_STORAGE_IDLE_TIME{5000};

// The connection has just kept or used storage for batches: its idle time
// starts now.
void noteKeptStorageUse(norvexConnection& con);
// The connection goes: it is no longer watched (waits for a release of its
// storage that is under way).
void forgetKeptStorage(norvexConnection& con);
// Sets the idle time for connections noted from now on and returns the one
// before; for tests, which cannot wait the default.
std::chrono::milliseconds setKeptStorageIdleTime(std::chrono::milliseconds idle);

}  // namespace norvex
