// The server's outcome parcels: Success, Failure, Error, statement status,
// logon sequence number and security policy.
//
// Each operation receives bytes that begin at a parcel's header. Every field
// is read within the parcel's own length: a parcel too short for what it
// announces gives a driver error naming the parcel and what was short.
#pragma once

#include <cstdint>
#include <string>

#include "base/ErrorUtil.h"
#include "exchange/WireSession.h"
#include "wire/WireProtocol.h"

namespace norvex {

// Database error codes that an Error parcel carries as warnings.
inline constexpr uint16_t DATABASE_WARNING_CODE_3514 = 3514;
inline constexpr uint16_t DATABASE_WARNING_CODE_3747 = 3747;

struct ErrorParcelDetails {
    uint16_t uErrorCode = 0;
    std::string sErrorMsg;
    uint16_t uStatementNumber = 0;
    Error err;  // a truncated parcel
};

struct ErrorParcelOutcome {
    uint16_t uWarningCode = 0;
    std::string sRawWarningMsg;
    std::string sWarningMsg;
    Error err;  // the database error, or a truncated parcel
};

struct SuccessParcelInfo {
    uint32_t uStatementNumber = 0;
    uint16_t uActivityType = 0;
    uint64_t uActivityCount = 0;
    uint16_t uWarningCode = 0;
    std::string sRawWarningMsg;
    std::string sWarningMsg;
    Error err;  // a truncated parcel
};

struct StatementStatusInfo {
    uint32_t uStatementNumber = 0;
    uint16_t uActivityType = 0;
    uint64_t uActivityCount = 0;
    uint16_t uLastWarningCode = 0;
    std::string sRawWarningMsg;
    std::string sWarningMsg;  // every warning, joined by "\n"
    Error err;                // 549 for a non-successful status, or a truncated parcel
    bool bMalformed = false;  // err says the parcel was truncated
};

// "[Norvex Database] [Warning %v] %v"
std::string formatDatabaseWarning(uint16_t uWarningCode, std::string_view sMessage);

// Fields of a Failure (9) or Error (49) parcel.
ErrorParcelDetails retrieveErrorParcelDetails(const WireSession& con, ByteView abyParcelHeader);

// The warning of codes 3514 and 3747, or the database error.
ErrorParcelOutcome processErrorParcel(const WireSession& con, const Error& errCause,
                                      ByteView abyParcelHeader);

SuccessParcelInfo processSuccessParcel(const WireSession& con, ByteView abyParcelHeader);

StatementStatusInfo processStatementStatusParcel(const WireSession& con, ByteView abyParcelHeader);

// Looks at the first parcel of a whole clear message: Failure and Error give
// the server's error; Success and statement status give none; any other
// flavor is an error only when bRequired. A message without parcels is an
// error only when bRequired.
Error processMessageSuccessOrError(const WireSession& con, ByteView abyMessage, bool bRequired);

// Store into m_uLogonSequenceNumber, and into m_uSecurityRequired,
// m_uConfidentialityRequired and m_uSecurityLevel.
Error processLSNParcel(WireSession& con, ByteView abyParcelHeader);
Error processSecurityPolicyParcel(WireSession& con, ByteView abyParcelHeader);

}  // namespace norvex
