// The library's start-up: loading the shared library builds the process-wide
// tables on a thread of its own, and every exported function first waits for
// it to finish.
#pragma once

namespace norvex {

// Blocks until start-up has finished. Every exported function calls it first.
void waitForStartup();

// Whether start-up has finished (does not wait).
bool startupComplete();

}  // namespace norvex
