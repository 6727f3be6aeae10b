// How the request code reaches the bulk-export manager's constructor: the
// bulk layer, which holds it, registers it at start-up (a test that links
// the core library registers it itself). Without one,
// NORVEX_REQUIRE_PARAEXPORT fails and NORVEX_TRY_PARAEXPORT runs as an
// ordinary request.
#pragma once

#include <memory>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/BulkInterfaces.h"

namespace norvex {

class NorvexRows;

// The manager is returned in every case, also together with an error.
struct ParaExportManagerResult {
    std::shared_ptr<paraExportManager> manager;
    Error err;
};
using ParaExportManagerFactory = ParaExportManagerResult (*)(std::shared_ptr<NorvexRows> appRows,
                                                             const Context& ctx);

void registerParaExportManagerFactory(ParaExportManagerFactory factory);
// None until registered.
ParaExportManagerFactory paraExportManagerFactory();

}  // namespace norvex
