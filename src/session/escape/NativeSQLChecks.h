// The checks that follow the escape translation: combinations of driver
// escape functions that cannot work together, and the functions whose value
// is made only after the whole text was read (logon sequence number, kept
// errors and warnings).
#pragma once

#include "base/ErrorUtil.h"
#include "session/escape/EscapeTarget.h"

namespace norvex {

// Driver error codes of the checks.
inline constexpr int ESCAPE_ERROR_INACCESSIBLE_FILE = 548;
inline constexpr int ESCAPE_ERROR_SAME_DELIMITERS = 550;

// Runs the checks in their fixed order over the settings and m_options.m_sNativeSQL.
Error checkEscapeSettings(EscapeTarget& rows);

}  // namespace norvex
