// The bulk-load manager's constructor, registered by the bulk layer.
#pragma once

#include "session/BulkInterfaces.h"
#include "session/BulkManagerFactory.h"

namespace norvex {

using ParaLoadManagerResult = BulkManagerResult<paraLoadManager>;
using ParaLoadFactory = BulkManagerFactory<paraLoadManager>;

}  // namespace norvex
