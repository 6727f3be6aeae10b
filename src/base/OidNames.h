// Names of the object identifiers that certificate descriptions show.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace norvex {

// Dotted object identifier to name; built once, read-only afterwards.
const std::map<std::string, std::string, std::less<>>& g_mapOIDs();

}  // namespace norvex
