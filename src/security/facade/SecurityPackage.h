// Start-up of the security package: its tables are built before any
// connection exists and only read afterwards.
#pragma once

namespace norvex {

// Builds the status tables, the mechanism records, the named QOPs and the
// registries. The library's start-up calls it first; calling it again does
// nothing.
void initSecurityPackageTables();

}  // namespace norvex
