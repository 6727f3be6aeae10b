// The driver that the generic SQL layer opens connections through, registered
// under the name "norvex" at start-up.
#pragma once

#include <string_view>

#include "session/logon/Logon.h"

namespace norvex {

inline constexpr std::string_view NORVEX_DRIVER_NAME = "norvex";

class norvexDriver {
  public:
    // Parses the JSON connection parameters (their error is returned
    // unchanged, with no connection) and opens the connection. The caller
    // uses the connection only when the error is absent.
    ConnectionResult Open(std::string_view sConParams) const;
};

// Start-up step: registers the driver under NORVEX_DRIVER_NAME.
void registerNorvexDriver();

// The driver registered under the name; null when there is none.
const norvexDriver* lookupDriver(std::string_view sName);

}  // namespace norvex
