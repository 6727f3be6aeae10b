/*
 * Runs the start-up builds in a fixed order: status tables, mechanism tables, then the credential
 * log-data keys.
 */
#include "security/facade/SecurityPackage.h"

#include "security/facade/QvgssMechTables.h"
#include "security/facade/QvgssStatusTables.h"
#include "security/mech/GssIntCalls.h"

namespace norvex {

void initSecurityTables() {
    buildQvgssStatusTables();
    buildQvgssMechTables();
    (void)acquireCredLogDataKeys();
}

}  // namespace norvex
