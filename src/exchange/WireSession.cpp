/*
 * Gives failures met by a session a uniform text carrying the driver version and session number,
 * and forwards the security package's lines to the log. The interrupt makers choose a code and
 * text by the context error's kind, then go through makeDriverErrorCodeMsg, which turns the code
 * into an error kind. Database errors take their code and message from raw parcel bytes instead.
 * getErrorCode later recovers the number from the finished text, so the "[Error %v]" part of the
 * formats and the pattern it searches with must stay in step.
 */
#include "exchange/WireSession.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/Patterns.h"
#include "base/TraceScope.h"
#include "base/Version.h"
#include "wire/Config.h"
#include "wire/NameTables.h"

namespace norvex {
namespace {

// Shared by all sessions of the process; atomic, so sessions constructed on different threads
// still get different numbers.
std::atomic<uint64_t> g_uConnectionCounter{0};

// Big-endian: bytes 01 02 give 258. There is no bounds check, so the caller must make sure that i
// + 1 is inside the span.
uint16_t readU16(std::span<const uint8_t> aby, size_t i) {
    return static_cast<uint16_t>((aby[i] << 8) | aby[i + 1]);
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// reach the sign bit when shifted by 24.
uint32_t readU32(std::span<const uint8_t> aby, size_t i) {
    return (static_cast<uint32_t>(aby[i]) << 24) | (static_cast<uint32_t>(aby[i + 1]) << 16) |
           (static_cast<uint32_t>(aby[i + 2]) << 8) | aby[i + 3];
}

// The driver errors that say more than "the driver failed".
ErrorKind driverErrorKind(int nErrorCode) {
    switch (nErrorCode) {
        case DRIVER_ERROR_LOST_CONNECTION:
            return ErrorKind::LostConnection;
        case DRIVER_ERROR_CANCELED:
            return ErrorKind::Cancelled;
        case DRIVER_ERROR_TIMEOUT:
            return ErrorKind::Deadline;
        default:
            return ErrorKind::Driver;
    }
}

}  // namespace

// The counter is raised before use and written in hexadecimal: the first session is "1", the tenth
// "a".
WireSession::WireSession(ConParams params)
    : m_sConnectionID(Sprintf("%x", ++g_uConnectionCounter)), m_params(std::move(params)) {}

WireSession::~WireSession() = default;

// The reference points into the record held by m_config, so don't keep it across a replacement of
// that record.
const config& WireSession::configOrEmpty() const { return m_config ? *m_config : emptyConfig(); }

std::string WireSession::String() const {
    return Sprintf("%v con=%p sess=%v", G_sVersionNumber.get(), FmtArg::pointer(this),
                   m_uSessionNumber);
}

// The log mask is not tested here; callers can ask HasDebugLog first. pos defaults to the caller's
// file and line, so it has to be handed on.
void WireSession::DebugLog(std::string_view s, SrcPos pos) {
    logMsg(LOG_PRODUCT_SECURITY, "DEBUG", s, pos);
}

void WireSession::TimingLog(std::string_view s, SrcPos pos) {
    logMsg(LOG_PRODUCT_SECURITY, "TIMING", s, pos);
}

void WireSession::TraceLog(std::string_view s, SrcPos pos) {
    logMsg(LOG_PRODUCT_SECURITY, "TRACE", s, pos);
}

Error WireSession::makeDriverErrorMsg(const Error& errCause, std::string_view sMessage) const {
    TraceScope trace(HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER}, "> enter makeDriverError",
                     "< leave makeDriverError");
    Error err =
        formatError(ErrorKind::Driver, errCause, "[Version %v] [Session %v] [Norvex SQL Driver] %v",
                    G_sVersionNumber.get(), m_uSessionNumber, sMessage);
    if (HasDebugLog()) debugLog(Sprintf("makeDriverError: %v %v", String(), err));
    return err;
}

Error WireSession::makeDriverErrorCodeMsg(const Error& errCause, int nErrorCode,
                                          std::string_view sMessage) const {
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter makeDriverErrorCode %v", nErrorCode); },
        [&] { return Sprintf("< leave makeDriverErrorCode %v", nErrorCode); });
    Error err = formatError(driverErrorKind(nErrorCode), errCause,
                            "[Version %v] [Session %v] [Norvex SQL Driver] [Error %v] %v",
                            G_sVersionNumber.get(), m_uSessionNumber, nErrorCode, sMessage);
    if (HasDebugLog()) debugLog(Sprintf("makeDriverErrorCode: %v %v", String(), err));
    return err;
}

Error WireSession::makeChainedDatabaseError(const Error& errCause,
                                            std::span<const uint8_t> abyParcel) const {
    TraceScope trace(HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     "> enter makeChainedDatabaseError", "< leave makeChainedDatabaseError");
    // With fewer than two bytes the flavor is 0, which selects the short header; the size test
    // below then fails and the body stays empty.
    uint16_t uFlavor = abyParcel.size() >= 2 ? readU16(abyParcel, 0) : 0;
    // The 8-byte header form carries a 32-bit length; both lengths count the header.
    const bool bLongHeader = (uFlavor & 0x8000) != 0;
    const size_t uHeaderLen = bLongHeader ? 8 : 4;
    size_t uParcelLen = 0;
    if (abyParcel.size() >= uHeaderLen) {
        uParcelLen = bLongHeader ? readU32(abyParcel, 4) : readU16(abyParcel, 2);
    }
    // Never past the bytes given, never before the end of the header.
    const size_t uEnd = std::min(uParcelLen, abyParcel.size());
    std::span<const uint8_t> body;
    // Without this test a length field of 2 under a 4-byte header would make the unsigned
    // subtraction wrap.
    if (uEnd > uHeaderLen) body = abyParcel.subspan(uHeaderLen, uEnd - uHeaderLen);

    uint16_t uErrorCode = 0;
    std::string sMessage;
    // The code is at body offset 4, the message length at 6 and the text from 8. For a 12-byte
    // body announcing 10 message bytes, min(10, 12 - 8) keeps 4.
    if (body.size() >= 8) {
        uErrorCode = readU16(body, 4);
        const size_t uMsgLen = std::min<size_t>(readU16(body, 6), body.size() - 8);
        sMessage.assign(reinterpret_cast<const char*>(body.data() + 8), uMsgLen);
    }
    Error err = formatError(ErrorKind::Database, errCause,
                            "[Version %v] [Session %v] [Norvex Database] [Error %v] %v",
                            G_sVersionNumber.get(), m_uSessionNumber, uErrorCode, sMessage);
    if (HasDebugLog()) {
        // Masking the top bit gives both header forms the same flavor name.
        debugLog(Sprintf("makeChainedDatabaseError: %v %v %v", String(),
                         flavorName(uFlavor & 0x7FFF), err));
    }
    return err;
}

Error WireSession::makeInterruptError(const Error& errContext, bool bAbortSent) const {
    return makeInterruptErrorCausedBy(errContext, bAbortSent, errContext);
}

Error WireSession::makeInterruptErrorCausedBy(const Error& errContext, bool bAbortSent,
                                              const Error& errCause) const {
    if (!errContext) return Error();
    if (errContext.kind() == ErrorKind::Deadline) {
        // An Abort already sent changes only the text; the code stays the same.
        return makeDriverErrorCodeMsg(
            errCause, DRIVER_ERROR_TIMEOUT,
            bAbortSent ? TEXT_DRIVER_ERROR_TIMEOUT_ABORT_SENT : TEXT_DRIVER_ERROR_TIMEOUT_PLAIN);
    }
    if (errContext.kind() == ErrorKind::Cancelled) {
        return makeDriverErrorCodeMsg(errCause, DRIVER_ERROR_CANCELED, TEXT_DRIVER_ERROR_CANCELED);
    }
    // A context error of another kind is no interrupt, so the result is empty, as for no error.
    return Error();
}

int64_t getErrorCode(const Error& errInput) {
    const std::string& sText = errInput.text();
    std::string sDigits;
    if (!re2::RE2::PartialMatch(sText, regexErrorCode(), &sDigits)) return 0;
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), n);
    // Overflow is reported through ec, leftover characters through ptr; both give 0. A text with
    // "[Error 0]", as made from a short parcel body, gives 0 too, so 0 doesn't prove that the code
    // is absent.
    if (ec != std::errc() || ptr != sDigits.data() + sDigits.size()) return 0;
    return n;
}

}  // namespace norvex
