// The JSON text of the configuration records, as the driver's escape
// functions return them: the serialised field names in declaration order, no
// white space, numbers in decimal, flags true or false, an empty list null.
// Texts are escaped by the driver's JSON writer.
#pragma once

#include <string>
#include <string_view>

#include "wire/Config.h"
#include "wire/GtwConfig.h"

namespace norvex {

std::string marshalConfig(const config& cfg);
std::string marshalGtwConfig(const gtwConfig& gtw);

}  // namespace norvex
