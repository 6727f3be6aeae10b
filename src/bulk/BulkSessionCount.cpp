/*
 * Turns the last answer of a workload check into a number of sessions and, when a request is cut
 * down, a warning. bulkSessionCount first has serverCount read the answer; a usable count there
 * ends the decision, and otherwise the request and the AMP count settle it. Nothing is kept
 * between calls, so the result depends on the arguments alone.
 */
#include "bulk/BulkSessionCount.h"

#include <algorithm>

#include "base/Log.h"
#include "base/Utf8Text.h"
#include "session/escape/EscapeText.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

// The server's count when its answer permits one: a flag "Y" and a count
// above 0 (a count of 0 or below is no count: the default applies).
std::optional<uint32_t> serverCount(const BulkSessionRule& rule, const WorkloadEndAnswer& a,
                                    bool bTrace) {
    // Both values and a name for the second column must be present; anything less counts as no
    // answer and leaves no trace line.
    if (!a.row || a.row->size() < 2 || a.asColumns.size() < 2 || a.asColumns[1].empty())
        return std::nullopt;
    const HostValue& vFlag = (*a.row)[0];
    const HostValue& vCount = (*a.row)[1];
    if (vFlag.kind() != HostKind::String) return std::nullopt;
    // Case and outer spaces do not matter: " y " passes as "Y".
    const bool bY = toUpperASCII(trimSpace(vFlag.text())) == "Y";
    const bool bCount = vCount.kind() == HostKind::Int32;
    if (bY && bCount && vCount.int32() > 0) return uint32_t(vCount.int32());
    if (bTrace && bY && bCount) {
        traceLog(std::string(rule.sUtility) + " received no valid SESSIONS count from " + a.sEnd +
                 ", thus assuming default SESSIONS count.");
    } else if (bTrace && !bY && (bCount || rule.bTraceDefaultWithoutCount)) {
        traceLog(
            Sprintf("%v was told to assume default SESSIONS count by %v.", rule.sUtility, a.sEnd));
    }
    return std::nullopt;
}

}  // namespace

BulkSessionCount bulkSessionCount(const BulkSessionRule& rule, uint32_t uRequested, uint32_t uAMPs,
                                  const WorkloadEndAnswer* pAnswer, bool bTrace) {
    BulkSessionCount c;
    if (pAnswer) {
        if (const std::optional<uint32_t> uServer = serverCount(rule, *pAnswer, bTrace)) {
            // With a server count of 8, a request of 16 gives 8 and the warning, a request of 4
            // stays 4, and no request (0) gives 8 without a warning.
            c.uSessions = uRequested == 0 ? *uServer : std::min(uRequested, *uServer);
            if (c.uSessions < uRequested) {
                c.nWarningCode = DRIVER_WARNING_SESSIONS_OVERRIDDEN;
                c.sWarning = Sprintf(rule.sOverriddenFormat, uRequested, c.uSessions,
                                     rule.sOverriddenStatement);
            }
            if (bTrace)
                traceLog(Sprintf("Permitted %v sessions count: %v", rule.sUtility, c.uSessions));
            return c;
        }
    }
    // The default maximum holds only without a request: with 20 AMPs and a maximum of 8, a request
    // of 12 gives 12 and no request gives 8.
    const uint32_t u =
        uRequested == 0 ? std::min(uAMPs, rule.uDefaultMaxSessions) : std::min(uRequested, uAMPs);
    // A server that reports no AMPs still gets one session.
    c.uSessions = std::max(u, 1u);
    if (uRequested > uAMPs && uRequested != 0) {
        c.nWarningCode = DRIVER_WARNING_SESSIONS_AMP_LIMIT;
        c.sWarning = Sprintf(TEXT_DRIVER_WARNING_SESSIONS_AMP_LIMIT, uRequested, c.uSessions,
                             rule.sAMPLimitStatement);
    }
    return c;
}

}  // namespace norvex
