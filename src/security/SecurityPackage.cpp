/*
 * Builds the package's lookup tables in one call, status tables before mechanism tables.
 */
#include "security/SecurityPackage.h"

#include "security/QvgssMechTables.h"
#include "security/QvgssStatusTables.h"

namespace norvex {

void initSecurityPackageTables() {
    buildQvgssStatusTables();
    buildQvgssMechTables();
}

}  // namespace norvex
