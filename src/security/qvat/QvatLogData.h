// Logon-name texts: an optional principal (user, "@" domain, "@@" password)
// followed by key=value properties, as the facade builds them from the user
// name, the password and the logon data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

// The index of the double quote that closes a quoted part whose opening
// quote ends just before pastQuote (a doubled quote stands for one quote and
// closes nothing), or -1.
int64_t findCloseQuote(std::string_view input, size_t pastQuote);

// Splits the text into user, domain, password and the properties whose keys
// are in extraKeys (compared exactly, tried in list order). Failures are
// {GSS_S_FAILURE, QVAT_INVALID_ARGUMENT} for an unterminated quote and
// {GSS_S_FAILURE, QVAT_LDAP_ERR_UNKNOWN_PROPERTY} for text that starts with
// no accepted key.
QvgssStatus qvatParseLogData(QvgssLogger& logger, std::string_view input,
                             const std::vector<std::string>& extraKeys, std::string& user,
                             std::string& domain, std::string& password,
                             std::map<std::string, std::string>& mapExtra);

}  // namespace norvex
