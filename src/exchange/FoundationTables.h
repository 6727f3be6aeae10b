// The foundation layers' start-up entry (base, parameters, wire, exchange).
#pragma once

namespace norvex {

// Builds the foundation's process-wide tables in their fixed order: the
// patterns of certificate host names, the runtime version text, the bulk-load
// INSERT and error-code patterns, the TLS cipher and version tables, the HTTP
// status-line pattern, the OID names and the number patterns. The name tables
// of the wire protocol are constant data and need no work. Calling it again
// does nothing.
void initFoundationTables();

}  // namespace norvex
