/*
 * Doubles quote characters for SQL text and shapes the warnings and refusals of bulk requests,
 * with the session number taken from the connection passed in.
 */
#include "bulk/BulkText.h"

#include "base/Version.h"
#include "session/connection/NorvexConnection.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

// The outer quotes are added here: a"b becomes "a""b", and an empty name becomes "".
std::string quoteName(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        r += c;
        if (c == '"') r += '"';
    }
    return r + "\"";
}

// Adds no outer quotes, so the caller must put the result between single quotes: it's becomes
// it''s.
std::string sqlLiteralBody(const std::string& s) {
    std::string r;
    for (char c : s) {
        r += c;
        if (c == '\'') r += '\'';
    }
    return r;
}

std::string makeDriverWarningCode(const norvexConnection& con, const std::string& sWarningCause,
                                  int nWarningCode, const std::string& sMessage) {
    return formatStackTrace(sWarningCause, DRIVER_WARNING_FORMAT, G_sVersionNumber.get(),
                            con.m_uSessionNumber, nWarningCode, sMessage);
}

Error refuseBulkRequest(const norvexConnection& con, bool bTry, int nErrorCode, int nWarningCode,
                        const std::string& sMessage, std::vector<std::string>& asWarnings) {
    if (bTry) {
        asWarnings.push_back(makeDriverWarningCode(con, "", nWarningCode, sMessage));
        // This empty error does not mean that the request can be served: under TRY the refusal
        // shows only in asWarnings.
        return {};
    }
    return con.makeDriverErrorCodeMsg({}, nErrorCode, sMessage);
}

}  // namespace norvex
