// Start-up of the security package: its tables are built before any
// connection exists and only read afterwards.
#pragma once

namespace norvex {

// The security layer's start-up entry: builds the status tables, the
// mechanism records, the named QOPs and the registries. The library's
// start-up calls it first; calling it again does nothing.
void initSecurityTables();

}  // namespace norvex
