// The HELP SESSION row of a session and the workload check that asks the
// server how many load or export sessions a bulk load or export may open.
//
// The check repeats the application session's query band on the control
// session (read from the application session's HELP SESSION row), so that
// the server's workload rules see the utility as the application's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "bulk/BulkSession.h"
#include "bulk/BulkSessionCount.h"
#include "session/values/HostValue.h"

namespace norvex {

struct config;

// Columns of a HELP SESSION row and the parts of its query band.
inline constexpr size_t HELP_SESSION_CURRENT_DATABASE_INDEX = 4;
inline constexpr size_t HELP_SESSION_QUERY_BAND_INDEX = 43;
inline constexpr size_t HELP_SESSION_FULL_CURRENT_DATABASE_INDEX = 74;
inline constexpr size_t HELP_SESSION_UNICODE_PASS_THROUGH_INDEX = 124;
inline constexpr size_t QUERY_BAND_TRANSACTION_INDEX = 0;
inline constexpr size_t QUERY_BAND_SESSION_INDEX = 1;

// The first row of HELP SESSION on a session; an error without a row.
Result<std::vector<HostValue>> helpSessionRow(BulkSession& session, const Context& ctx);
// The three query bands of a HELP SESSION row (transaction, session, empty)
// and its Unicode pass-through setting.
std::vector<std::string> getQueryBandFromHelpSessionResult(const std::vector<HostValue>& aRow);
bool getUnicodePassThroughFromHelpSessionResult(const std::vector<HostValue>& aRow);
// The request that turns Unicode pass-through on for a session.
inline constexpr std::string_view UNICODE_PASS_THROUGH_ON =
    "{fn norvex_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON";

// What a workload check sends on the control session, in this order: the
// utility's query band, the application session's own session band (from
// its HELP SESSION row, asked for only then), the Unicode pass-through
// setting where the check carries it, CHECK WORKLOAD FOR each statement, and
// CHECK WORKLOAD END (fail-fast unless the request is governed).
struct WorkloadCheck {
    std::string_view sUtilityName;  // "NVXLD", "NVXEX"
    std::function<Result<std::vector<HostValue>>()> helpRow;
    bool bPassThrough = false;
    std::vector<std::string> asStatements;
    bool bGoverned = false;
};

// The session count of a bulk load or export: from the workload check when
// the application connection's server offers it (and fail-fast, unless the
// request is governed), else from the request and the control session's
// AMP count. The first failed request's error otherwise.
Result<BulkSessionCount> permittedSessions(BulkSession& control, const Context& ctx,
                                           const config* pAppConfig, const WorkloadCheck& check,
                                           const BulkSessionRule& rule, uint32_t uRequested,
                                           bool bTrace);
// The control session's AMP count (0 without a configuration).
uint32_t bulkAMPCount(BulkSession& control);

}  // namespace norvex
