#include "session/connection/SessionTables.h"

#include "session/escape/EscapeFunctions.h"

namespace norvex {

void initSessionTables() {
    initEscapeTables();
    // The synthesised result set's column tables (SynthesisedColumns.h) are
    // constant data the compiler builds: no work here.
}

}  // namespace norvex
