// The driver core's compiled regular expressions (RE2 syntax).
//
// Each is compiled once, on first use; start-up touches them in its fixed
// order, so after start-up every one is ready. All are read-only and may be
// used from any thread.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace norvex {

// Options for every pattern of the driver: RE2 must never write to stderr.
re2::RE2::Options regexOptions();

// The INSERT statement that bulk load accepts: database name, table name, column list.
const re2::RE2& regexParaLoadInsertValuesStatement();
// "[Error N]" in an error text.
const re2::RE2& regexErrorCode();
// The status line of an HTTP response: status code and reason.
const re2::RE2& regexHttpHeader();
const re2::RE2& reNonDigits();   // \D+
const re2::RE2& reWhiteSpace();  // \s+

}  // namespace norvex
