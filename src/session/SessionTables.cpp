/*
 * Sets up the escape tables, then calls for the fake-column scan types.
 */
#include "session/SessionTables.h"

#include "session/FakeColumns.h"
#include "session/escape/EscapeFunctions.h"

namespace norvex {

void initSessionTables() {
    initEscapeTables();
    (void)s_atFakeColumnScanTypes();
}

}  // namespace norvex
