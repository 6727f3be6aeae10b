// The session count of a bulk load and export from the workload answer, the
// AMP count and the request: the count, the warning and the trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bulk/BulkSessionCount.h"
#include "bulk/export/ParaExportManager.h"
#include "bulk/load/ParaLoadManager.h"
#include "wire/DriverErrorCodes.h"

namespace norvex::testing {
namespace {

const std::string kEnd = "{fn norvex_values_off}CHECK WORKLOAD END";

BulkSessionRule loadRule() {
    return {"ParaLoad",
            DEFAULT_PARALOAD_MAX_SESSION_COUNT,
            TEXT_DRIVER_WARNING_SESSIONS_OVERRIDDEN_PARALOAD,
            "BEGIN LOADING t",
            "BEGIN LOADING t",
            true};
}

BulkSessionRule exportRule() {
    return {"ParaExport",
            DEFAULT_PARAEXPORT_MAX_SESSION_COUNT,
            TEXT_DRIVER_WARNING_SESSIONS_OVERRIDDEN_PARAEXPORT,
            "BEGIN PARAEXPORT",
            "SELECT a FROM t",
            false};
}

struct Case {
    const char* sName;
    bool bLoad;
    uint32_t uRequested;
    uint32_t uAMPs;
    std::optional<std::vector<HostValue>> row;  // none: the workload was not checked
    uint32_t uExpected;
    int nWarningCode;
    std::string sWarning;
    std::string sTrace;  // "" for no trace line
};

const std::string kNoValid =
    " received no valid SESSIONS count from " + kEnd + ", thus assuming default SESSIONS count.";
const std::string kToldDefault = " was told to assume default SESSIONS count by " + kEnd + ".";

std::vector<Case> cases() {
    using R = std::vector<HostValue>;
    return {
        {"load: no workload, default on 4 AMPs", true, 0, 4, std::nullopt, 4, 0, "", ""},
        {"export: no workload, default capped", false, 0, 20, std::nullopt, 8, 0, "", ""},
        {"export: no AMPs still one session", false, 0, 0, std::nullopt, 1, 0, "", ""},
        {"load: request over the AMPs", true, 9, 3, std::nullopt, 3,
         DRIVER_WARNING_SESSIONS_AMP_LIMIT,
         "Requested SESSIONS=9 was overridden by the Norvex Database AMP limit as a session count "
         "of 3 for statement BEGIN LOADING t",
         ""},
        // A request of at most the AMP count is taken as it stands, without a warning.
        {"load: request equal to the AMPs", true, 4, 4, std::nullopt, 4, 0, "", ""},
        {"load: request below the AMPs", true, 2, 5, std::nullopt, 2, 0, "", ""},
        {"export: request equal to the AMPs", false, 6, 6, std::nullopt, 6, 0, "", ""},
        {"export: request below the AMPs", false, 3, 8, std::nullopt, 3, 0, "", ""},
        {"export: request over no AMPs names the SELECT", false, 2, 0, std::nullopt, 1,
         DRIVER_WARNING_SESSIONS_AMP_LIMIT,
         "Requested SESSIONS=2 was overridden by the Norvex Database AMP limit as a session count "
         "of 1 for statement SELECT a FROM t",
         ""},
        {"load: the server's count overrides", true, 6, 20, R{" y ", int32_t(4)}, 4,
         DRIVER_WARNING_SESSIONS_OVERRIDDEN,
         "Requested SESSIONS=6 was overridden by the Norvex Database as a session count of 4 for "
         "statement BEGIN LOADING t",
         "Permitted ParaLoad sessions count: 4"},
        {"export: the server's count overrides", false, 6, 20, R{"Y", int32_t(4)}, 4,
         DRIVER_WARNING_SESSIONS_OVERRIDDEN,
         "Requested SESSIONS=6 was overridden by a Workload Management rule as a session count of "
         "4 for statement BEGIN PARAEXPORT",
         "Permitted ParaExport sessions count: 4"},
        {"export: the server's count without a request", false, 0, 2, R{"Y", int32_t(12)}, 12, 0,
         "", "Permitted ParaExport sessions count: 12"},
        {"load: a count of 0 is no count", true, 0, 5, R{"Y", int32_t(0)}, 5, 0, "",
         "ParaLoad" + kNoValid},
        {"export: a count of 0 is no count", false, 0, 5, R{"Y", int32_t(0)}, 5, 0, "",
         "ParaExport" + kNoValid},
        {"load: told to assume the default", true, 0, 5, R{"N", int32_t(3)}, 5, 0, "",
         "ParaLoad" + kToldDefault},
        {"export: told to assume the default", false, 0, 5, R{"N", int32_t(3)}, 5, 0, "",
         "ParaExport" + kToldDefault},
        {"load: not Y and no integer count", true, 0, 5, R{"N", "3"}, 5, 0, "",
         "ParaLoad" + kToldDefault},
        {"export: not Y and no integer count", false, 0, 5, R{"N", "3"}, 5, 0, "", ""},
        {"load: Y and no integer count", true, 0, 5, R{"Y", "3"}, 5, 0, "", ""},
        {"load: no flag text", true, 0, 5, R{int32_t(1), int32_t(3)}, 5, 0, "", ""},
        {"export: one column only", false, 0, 5, R{"Y"}, 5, 0, "", ""},
    };
}

TEST(BulkSessionCount, FromTheWorkloadAnswerTheAMPsAndTheRequest) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.sName);
        const std::vector<std::string> asColumns = {"Flag", "Sessions"};
        const WorkloadEndAnswer answer{c.row, asColumns, kEnd};
        ::testing::internal::CaptureStdout();
        const BulkSessionCount n =
            bulkSessionCount(c.bLoad ? loadRule() : exportRule(), c.uRequested, c.uAMPs,
                             c.row ? &answer : nullptr, true);
        const std::string sOut = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(n.uSessions, c.uExpected);
        EXPECT_EQ(n.nWarningCode, c.nWarningCode);
        EXPECT_EQ(n.sWarning, c.sWarning);
        if (c.sTrace.empty()) {
            EXPECT_EQ(sOut, "");
        } else {
            EXPECT_NE(sOut.find(c.sTrace), std::string::npos) << sOut;
            EXPECT_EQ(std::count(sOut.begin(), sOut.end(), '\n'), 1) << sOut;
        }
    }
}

// Without the trace flag nothing is written.
TEST(BulkSessionCount, NoTraceLinesWhenTraceIsOff) {
    const std::optional<std::vector<HostValue>> row = std::vector<HostValue>{"N", int32_t(3)};
    const std::vector<std::string> asColumns = {"Flag", "Sessions"};
    const WorkloadEndAnswer answer{row, asColumns, kEnd};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bulkSessionCount(loadRule(), 0, 5, &answer, false).uSessions, 5u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace norvex::testing
