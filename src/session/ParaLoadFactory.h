// How the request code reaches the bulk-load manager's constructor: the bulk
// layer, which holds it, registers it at start-up (a test that links the
// core library registers it itself). Without one, NORVEX_REQUIRE_PARALOAD
// fails and NORVEX_TRY_PARALOAD runs as an ordinary request.
#pragma once

#include <memory>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/BulkInterfaces.h"

namespace norvex {

class NorvexRows;

// The manager is returned in every case, also together with an error.
struct ParaLoadManagerResult {
    std::shared_ptr<paraLoadManager> manager;
    Error err;
};
using ParaLoadManagerFactory = ParaLoadManagerResult (*)(std::shared_ptr<NorvexRows> appRows,
                                                         const Context& ctx);

void registerParaLoadManagerFactory(ParaLoadManagerFactory factory);
// None until registered.
ParaLoadManagerFactory paraLoadManagerFactory();

}  // namespace norvex
