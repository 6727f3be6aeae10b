// The scalar escape functions: portable names ({fn UCASE(a)}) rewritten into
// the database's own SQL. Arguments are inserted as written.
#pragma once

#include <span>

#include "session/escape/EscapeFunctions.h"

namespace norvex {

// The 38 entries in the order in which they are tried.
std::span<const escFuncEntry> scalarEscapeEntries();

// Databases from this version on have RIGHT themselves.
inline constexpr uint32_t ESCAPE_RIGHT_NATIVE_VERSION = 151000;

}  // namespace norvex
