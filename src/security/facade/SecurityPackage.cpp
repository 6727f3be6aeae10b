#include "security/facade/SecurityPackage.h"

#include "security/facade/QvgssMechTables.h"
#include "security/facade/QvgssStatusTables.h"

namespace norvex {

void initSecurityTables() {
    buildQvgssStatusTables();
    buildQvgssMechTables();
}

}  // namespace norvex
