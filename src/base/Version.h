// The driver's version texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/ForkGate.h"

namespace norvex {

// A text that one thread may replace while others read it: a reader always
// gets the old or the new text whole.
class SharedText {
  public:
    constexpr explicit SharedText(const char* sInitial) : m_sInitial(sInitial) {}
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    std::string get() const;
    void set(std::string s);

  private:
    mutable ForkWaitedMutex m_mutex;
    std::shared_ptr<const std::string> m_p;  // null until the first set
    const char* m_sInitial;
};

// The driver's version text: "20.0.8" until the exported layer replaces it
// with the wrapper's version text on every connection request. Never
// destroyed: other threads may read it while the process exits.
extern SharedText& G_sVersionNumber;

// The version of the toolchain that built the library, a blank and G_sPlatform.
const std::string& G_sRuntimeVersion();

}  // namespace norvex
