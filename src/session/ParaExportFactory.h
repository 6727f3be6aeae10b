// The bulk-export manager's constructor, registered by the bulk layer.
#pragma once

#include "session/BulkInterfaces.h"
#include "session/BulkManagerFactory.h"

namespace norvex {

using ParaExportManagerResult = BulkManagerResult<paraExportManager>;
using ParaExportFactory = BulkManagerFactory<paraExportManager>;

}  // namespace norvex
