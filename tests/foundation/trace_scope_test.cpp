// The trace scope writes its enter line when made and its leave line last;
// with TRACE off it formats nothing, and a leave text made at exit shows the
// state the call ended in.
#include <gtest/gtest.h>

#include <string>

#include "base/Format.h"
#include "base/TraceScope.h"
#include "support/CaptureStdout.h"

namespace norvex {
namespace {

using test::captureStdout;

TEST(TraceScope, OffRunsNoTextFunction) {
    int nCalls = 0;
    const std::string s = captureStdout([&] {
        TraceScope scope(
            false, LogProduct{LOG_PRODUCT_DRIVER},
            [&] {
                ++nCalls;
                return std::string("> enter f");
            },
            TraceScope::atExit,
            [&] {
                ++nCalls;
                return std::string("< leave f");
            });
        TraceScope plain(false, "g", [&] {
            ++nCalls;
            return std::string("x=1");
        });
    });
    EXPECT_EQ(nCalls, 0);
    EXPECT_EQ(s, "");
}

TEST(TraceScope, LeaveTextMadeAtExit) {
    int nLeaveCalls = 0;
    const std::string s = captureStdout([&] {
        int nCount = 1;
        TraceScope scope(
            true, LogProduct{LOG_PRODUCT_DRIVER}, [&] { return Sprintf("> enter f n=%v", nCount); },
            TraceScope::atExit,
            [&] {
                ++nLeaveCalls;
                return Sprintf("< leave f n=%v", nCount);
            });
        nCount = 7;
        traceLog("inside");
    });
    EXPECT_EQ(nLeaveCalls, 1);
    const size_t uEnter = s.find("DRVSQL-TRACE");
    const size_t uInside = s.find(" inside\n");
    const size_t uLeave = s.find(" < leave f n=7\n");
    ASSERT_NE(uEnter, std::string::npos) << s;
    EXPECT_NE(s.find(" > enter f n=1\n"), std::string::npos) << s;
    ASSERT_NE(uInside, std::string::npos) << s;
    ASSERT_NE(uLeave, std::string::npos) << s;
    EXPECT_LT(uInside, uLeave) << s;
    EXPECT_EQ(s.find("n=1\n", uInside), std::string::npos) << s;
}

}  // namespace
}  // namespace norvex
