// The bulk layer's start-up entry.
#pragma once

namespace norvex {

// Registers the bulk layer's constructors with the session layer's bulk
// interfaces (the CSV file importer and exporter, the bulk-load manager). Calling it again does
// nothing new. Tests that link the static library call it themselves.
void initBulkTables();

}  // namespace norvex
