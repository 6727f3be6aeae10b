// JSON text written by hand, with the escaping of Go's encoding/json: '"',
// '\\' and control characters escaped, "<", ">" and "&" as \u003c, \u003e,
// \u0026, U+2028 and U+2029 escaped, and bytes that are not valid UTF-8
// replaced by \ufffd. Any text stays exactly one JSON string.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace norvex {

// s as a JSON string, quotes included.
std::string jsonQuote(std::string_view s);

// {"key":"value",...} in the map's order.
std::string jsonObjectOfStrings(const std::map<std::string, std::string>& map);

}  // namespace norvex
