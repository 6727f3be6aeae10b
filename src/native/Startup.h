// The library's start-up: loading the shared library builds the process-wide
// tables on a thread of its own, and every exported function first waits for
// it to finish.
#pragma once

#include <atomic>

namespace norvex {

// The steps of start-up, in the design's order.
enum class StartupStep : int {
    Security = 1,    // the security package's tables
    Foundation = 2,  // the driver package's tables, layer by layer
    Transport = 3,
    Session = 4,
    Bulk = 5,                // the bulk layer's constructors, registered with the session layer
    DriverRegistration = 6,  // the driver registers itself under the name "norvex"
    Native = 7,              // the exported layer's handle maps
};

// What start-up did: the steps in the order they finished, whether they ran
// on a thread of their own (not the one that loaded the library), and
// whether start-up is complete. Plain data, so that a test can read it in a
// loaded copy of the shared library.
struct StartupRecord {
    std::atomic<int> nSteps{0};
    int aSteps[8] = {};
    std::atomic<bool> bOwnThread{false};
    std::atomic<bool> bDone{false};
};

// Blocks until start-up has finished. Every exported function calls it
// first; so in a forked child whose host's child handler calls in before the
// library's own handler ran, it also renews the child (once), as that
// handler would.
void waitForStartup();

// What start-up did in this copy of the library.
const StartupRecord& startupRecord();

}  // namespace norvex
