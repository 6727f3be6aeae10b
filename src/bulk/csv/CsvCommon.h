// What the CSV importer and exporter share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/ErrorUtil.h"

namespace norvex::bulk {

// The UTF-8 bytes of the first character of a separator or quote text, and
// its code.
std::pair<std::string, int32_t> firstCharacter(const std::string& s);

// An operating-system error in the form "open out.csv: No such file or directory".
Error osError(std::string_view sOp, const std::string& sFileName, int nErr);

}  // namespace norvex::bulk
