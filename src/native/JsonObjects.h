// JSON objects of connection parameters as the exported layer merges them:
// decoded member by member into a map (later members replace earlier ones of
// the same key) and written back with sorted keys, no white space and the
// escaping of Go's encoding (<, > and & as \u003c, \u003e, \u0026).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/ErrorUtil.h"

namespace norvex {

using JsonMembers = std::map<std::string, nlohmann::json>;

// Decodes the first JSON value of sText, which must be an object, into
// mapMembers. The error text never quotes the input (it may hold a password).
Error decodeJSONObjectInto(std::string_view sText, JsonMembers& mapMembers);

// The members as one JSON object in ascending byte order of their keys.
std::string encodeJSONObject(const JsonMembers& mapMembers);

// sInput's members over the defaults: connection creation adds
// "norvex_values" this way when the caller did not give it.
Result<std::string> addDefaultValuesToJSON(std::string_view sInput, const JsonMembers& mapDefaults);

}  // namespace norvex
