// The QVNEGO negotiation log: a header written once at set-up, then one
// record per event of the negotiation (a mechanism set up or rejected, a
// first token given or refused, an entry the server sent, the completion).
// The context appends every record to its log and writes it as a debug
// line; the whole log goes out as one debug line when the negotiation
// completes or the server rejects it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "security/mech/Gssp2QvnegoTokens.h"

namespace norvex {

inline constexpr const char* QVNEGO_RECORD_NAME = "InitSecContext()";

// Record texts, by event.
inline constexpr const char* QVNEGO_TEXT_AVAILABLE =
    "initMechData(): Mechanism is available for negotiation";
inline constexpr const char* QVNEGO_TEXT_REJECTED_AT_CLIENT =
    "initMechData(): Mechanism is rejected at client";
inline constexpr const char* QVNEGO_TEXT_SSO_REJECTED =
    "rejectNonSSOmechs() NonSSO Mechanism is rejected based on credential";
inline constexpr const char* QVNEGO_TEXT_CONTINUE_NEEDED =
    "BuildInitToken() Continue needed for mechanism to establish context";
inline constexpr const char* QVNEGO_TEXT_NO_TOKEN =
    "BuildInitToken() Mechanism is rejected because it failed to generate a token";
inline constexpr const char* QVNEGO_TEXT_SERVER_ENTRY =
    "BuildRespToken(): Mechanism Data sent by server";
inline constexpr const char* QVNEGO_TEXT_COMPLETED =
    "BuildRespToken() Negotiation State set to Completed due to Server selection";

// Names of entry states, entry reasons and negotiation states ("" outside).
std::string negMechStateName(int n);
std::string negMechReasonName(int n);
std::string negStateName(int n);

// Go's Duration.String: "0s", "420ns", "1.5µs", "1.5ms", "2.25s", "1m3.5s",
// "1h0m0s"; trailing zeros of the fraction dropped.
std::string formatGoDuration(std::chrono::nanoseconds dur);

// "Sat Dec 12 01:41:01 UTC 2026" in local time.
std::string formatQvnegoDate(std::chrono::system_clock::time_point t);

// The five header pieces.
std::string qvnegoLogHeader(std::string_view sVersion, std::string_view sHostName,
                            std::chrono::system_clock::time_point t);

struct qvnegoLogRecord {
    std::string logRecordBuffer;
    const std::string& String() const { return logRecordBuffer; }
};

// Appends the lines from "Mechanism" to "Elapsed Time"; without an entry
// the entry's lines are left out.
void writeNegLog(std::string& sBuffer, const negMech* pEntry, bool bPolicyApplied, int nNegState,
                 int nPeerNegState, std::chrono::nanoseconds durElapsed);

qvnegoLogRecord newQvnegoLogRecord(const negMech* pEntry, std::string_view sRecordName,
                                   int nInitCall, int nRecordNumber, std::string_view sText,
                                   bool bPolicyApplied, int nNegState, int nPeerNegState,
                                   std::chrono::nanoseconds durElapsed);

}  // namespace norvex
