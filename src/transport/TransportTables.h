// The transport layer's start-up entry.
#pragma once

namespace norvex {

// Builds the transport's process-wide state: the CRL cache and the host-name
// rotation map of node discovery are created here. Calling it again does nothing.
void initTransportTables();

}  // namespace norvex
