// The JSON text of the configuration records, as the driver's escape
// functions return them: the serialised field names in declaration order, no
// white space, numbers in decimal, flags true or false, an empty list null.
// Texts are escaped like the driver's other JSON output: <, > and & as
// \u003c, \u003e and \u0026, invalid UTF-8 as U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Config.h"
#include "foundation/GtwConfig.h"

namespace norvex {

std::string marshalConfig(const config& cfg);
std::string marshalGtwConfig(const gtwConfig& gtw);

// s as a JSON string, quotes included.
void appendConfigJsonString(std::string& sOut, std::string_view s);

}  // namespace norvex
