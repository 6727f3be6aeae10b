// The session count of a bulk load or export, decided from the server's
// answer to CHECK WORKLOAD END when it gives a count, else from the request
// within the AMP count (without a request, the AMP count up to a default
// maximum); never fewer than one session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/values/HostValue.h"

namespace norvex {

// Where a load and an export differ.
struct BulkSessionRule {
    std::string_view sUtility;  // "ParaLoad" or "ParaExport", in the trace lines
    uint32_t uDefaultMaxSessions = 0;
    std::string_view
        sOverriddenFormat;             // the warning when the server's count overrides the request
    std::string sOverriddenStatement;  // the statement that warning names
    std::string sAMPLimitStatement;    // the statement the AMP-limit warning names
    // Whether "told to assume default" is traced also when the count is not an integer.
    bool bTraceDefaultWithoutCount = false;
};

// The answer to CHECK WORKLOAD END: its first row (none without rows), its
// column names and the request's text.
struct WorkloadEndAnswer {
    const std::optional<std::vector<HostValue>>& row;
    const std::vector<std::string>& asColumns;
    const std::string& sEnd;
};

struct BulkSessionCount {
    uint32_t uSessions = 1;
    int nWarningCode = 0;  // 0: no warning
    std::string sWarning;  // the warning's message, for the caller's warning text
};

// pAnswer: null when the workload was not checked; bTrace: the trace lines
// of the decision.
BulkSessionCount bulkSessionCount(const BulkSessionRule& rule, uint32_t uRequested, uint32_t uAMPs,
                                  const WorkloadEndAnswer* pAnswer, bool bTrace);

}  // namespace norvex
