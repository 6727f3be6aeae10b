// The status tables of the security package: major-status names, severity
// names, the text of every minor code, and the three mechanism maps that turn
// a qvat-layer code into a mechanism's minor code.
//
// Each table is built once, on first use or by the package's start-up step,
// and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvex {

using StatusTextMap = std::unordered_map<uint32_t, std::string>;
using MinorStatusMap = std::unordered_map<uint32_t, uint32_t>;

// Major value of one calling error, routine error or supplementary bit
// (0 for success) to its name; 39 entries.
const StatusTextMap& gMajorStatusCodes();

// Minor code to its text; 746 entries. A code without entry reads as "".
const StatusTextMap& gMinorStatusCodes();

// The two top bits of a minor code to "SUCCESS", "INFO", "WARNING", "ERROR".
const StatusTextMap& gSeverityCodes();

// qvat-layer code (0 to 8) to the mechanism's minor code.
const MinorStatusMap& qv2MinorStatusMap();
const MinorStatusMap& ldapMinorStatusMap();
const MinorStatusMap& jwtMinorStatusMap();

// The map's entry for uKey, 0 when it has none (callers then keep their code).
uint32_t lookupMinorStatusMap(const MinorStatusMap& map, uint32_t uKey);

// One minor code as the families list it.
struct MinorCodeInfo {
    std::string_view sFamily;  // "QVGSS", "ALG", ...
    std::string sName;         // full constant name, "QVGSS_ERR_BAD_MECH"
    uint32_t uCode;
};

// Every minor code in family and number order.
const std::vector<MinorCodeInfo>& allMinorCodes();

// The constant name of a code, or "" when it is none of the package's.
std::string_view minorCodeName(uint32_t uCode);

// Builds every table above; the package's start-up calls it first.
void buildQvgssStatusTables();

}  // namespace norvex
