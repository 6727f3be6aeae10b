// How the request code reaches a bulk manager's constructor: the bulk layer,
// which holds it, registers it at start-up (a test that links the core
// library registers it itself). Without one, NORVEX_REQUIRE_PARALOAD
// (PARAEXPORT) fails and NORVEX_TRY_PARALOAD (PARAEXPORT) runs as an
// ordinary request. One registry per kind of manager.
#pragma once

#include <atomic>
#include <memory>

#include "base/Context.h"
#include "base/ErrorUtil.h"

namespace norvex {

class NorvexRows;

// The manager is returned in every case, also together with an error.
template <class Manager>
struct BulkManagerResult {
    std::shared_ptr<Manager> manager;
    Error err;
};

template <class Manager>
class BulkManagerFactory {
  public:
    using Make = BulkManagerResult<Manager> (*)(std::shared_ptr<NorvexRows> appRows,
                                                const Context& ctx);

    static void set(Make make) { s_make.store(make); }
    // None until registered.
    static Make get() { return s_make.load(); }

  private:
    static inline std::atomic<Make> s_make{nullptr};
};

}  // namespace norvex
