// Reading a whole file into memory, bounded.
#pragma once

#include <cstddef>
#include <string>

#include "base/ErrorUtil.h"

namespace norvex {

// The file's bytes; errors read as Go's do ("open PATH: reason",
// "read PATH: reason"). A file larger than uMaxBytes is an error, so a device
// such as /dev/zero cannot fill the memory.
Result<std::string> readWholeFile(const std::string& sPath, size_t uMaxBytes);

}  // namespace norvex
