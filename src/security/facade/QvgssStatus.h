// The result record of every operation of the security package, its major
// status values (RFC 2744 layout) and the text and error helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "security/facade/QvgssMinorCodes.h"

namespace norvex {

struct QvgssStatus {
    // An RFC 2744 major status (0 = complete), or one of the facade's own
    // codes 1200 to 1216. The algorithm objects use 1 for success instead.
    uint32_t Major = 0;
    // The package's minor code; severity in the top two bits.
    uint32_t Minor = 0;
    // Present when the operation failed; its text is the reason.
    Error Err;
};

// Major status layout: calling error in bits 31-24, routine error in 23-16,
// supplementary bits in 15-0.
inline constexpr uint32_t GSS_C_CALLING_ERROR_OFFSET = 24;
inline constexpr uint32_t GSS_C_ROUTINE_ERROR_OFFSET = 16;
inline constexpr uint32_t CALLING_ERROR_MASK = 0xFF000000;
inline constexpr uint32_t ROUTINE_ERROR_MASK = 0x00FF0000;
inline constexpr uint32_t SUPPLEMENTAL_BITS_MASK = 0x0000FFFF;
inline constexpr uint32_t GSS_ERROR_MASK = 0xFFFF0000;

inline constexpr uint32_t GSS_S_COMPLETE = 0;
inline constexpr uint32_t GSS_S_CALL_INACCESSIBLE_READ = 1u << GSS_C_CALLING_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_CALL_INACCESSIBLE_WRITE = 2u << GSS_C_CALLING_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_CALL_BAD_STRUCTURE = 3u << GSS_C_CALLING_ERROR_OFFSET;

inline constexpr uint32_t GSS_S_BAD_MECH = 1u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_BAD_NAME = 2u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_BAD_NAMETYPE = 3u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_BAD_BINDINGS = 4u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_BAD_STATUS = 5u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_BAD_MIC = 6u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_BAD_SIG = GSS_S_BAD_MIC;
inline constexpr uint32_t GSS_S_NO_CRED = 7u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_NO_CONTEXT = 8u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_DEFECTIVE_TOKEN = 9u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_DEFECTIVE_CREDENTIAL = 10u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_CREDENTIALS_EXPIRED = 11u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_CONTEXT_EXPIRED = 12u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_FAILURE = 13u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_BAD_QOP = 14u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_UNAUTHORIZED = 15u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_UNAVAILABLE = 16u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_DUPLICATE_ELEMENT = 17u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_NAME_NOT_MN = 18u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr uint32_t GSS_S_CONTINUE = 19u << GSS_C_ROUTINE_ERROR_OFFSET;

inline constexpr uint32_t GSS_S_CONTINUE_NEEDED = 1u << 0;
inline constexpr uint32_t GSS_S_DUPLICATE_TOKEN = 1u << 1;
inline constexpr uint32_t GSS_S_OLD_TOKEN = 1u << 2;
inline constexpr uint32_t GSS_S_UNSEQ_TOKEN = 1u << 3;
inline constexpr uint32_t GSS_S_GAP_TOKEN = 1u << 4;

// The algorithm objects report success and failure with these majors.
inline constexpr uint32_t ALG_FAILURE = 0;
inline constexpr uint32_t ALG_SUCCESS = 1;

// "majorStatus=%d (0x%X) " and the bracketed names of the calling error, the
// routine error and each supplementary bit.
std::string formatMajorStatusErrOnly(const QvgssStatus& status);

// "minorStatus=%d (0x%X) %s: %s" with the severity and the minor text.
std::string formatMinorStatusErrOnly(const QvgssStatus& status);

// The major text immediately followed by the minor text.
std::string formatQvgssStatusErrOnly(const QvgssStatus& status);

// "%s:%d %v": the caller's source file and line, then formatQvgssStatusErrOnly.
std::string formatQvgssStatus(const QvgssStatus& status,
                              SrcPos pos = {__builtin_FILE(), __builtin_LINE()});

// The package's error constructor: sFormat (a status text), one
// "\n at function file:line" line per frame from the caller outward, then
// "\nCaused by " and the cause's text when there is a cause.
Error qvgssError(const Error& errCause, std::string_view sFormat);

// A failure status whose error carries the status text (and the cause).
QvgssStatus qvgssFailure(uint32_t uMajor, uint32_t uMinor, const Error& errCause = Error());
// The same with the major GSS_S_FAILURE.
inline QvgssStatus gssFailure(uint32_t uMinor, const Error& errCause = Error()) {
    return qvgssFailure(GSS_S_FAILURE, uMinor, errCause);
}

}  // namespace norvex
