// Texts that a bulk load and a bulk export both make: names and string
// literals inside their SQL, their driver warnings, and the one rule of a
// refusal: under TRY a warning and no error, under REQUIRE the error.
#pragma once

#include <string>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

class norvexConnection;

// quote(x): x between double quotes, each double quote inside doubled.
std::string quoteName(const std::string& s);
// The body of an SQL string literal: single quotes doubled.
std::string sqlLiteralBody(const std::string& s);

// A bulk warning text: "[Version %v] [Session %v] [Norvex SQL Driver]
// [Warning %v] %v", the stack lines and, with a cause, "\nCaused by " and it.
std::string makeDriverWarningCode(const norvexConnection& con, const std::string& sWarningCause,
                                  int nWarningCode, const std::string& sMessage);

// A request that a bulk manager cannot serve as asked: under TRY (bTry) the
// warning nWarningCode, appended to asWarnings, and no error; under REQUIRE
// the driver error nErrorCode. Both carry sMessage and con's session.
Error refuseBulkRequest(const norvexConnection& con, bool bTry, int nErrorCode, int nWarningCode,
                        const std::string& sMessage, std::vector<std::string>& asWarnings);

}  // namespace norvex
