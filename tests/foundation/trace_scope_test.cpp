// The trace scope writes its enter line when made and one leave line, where
// the function returns or as the scope ends (a throw too), under its
// product and at its caller's place; with TRACE off it formats, writes and
// allocates nothing. A leave text made at exit shows the state the call ended in, and
// the result handed to leave() before a return moves it out.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Format.h"
#include "base/TraceScope.h"
#include "foundation/allocation_count.h"
#include "support/CaptureStdout.h"

namespace norvex {
namespace {

using test::captureStdout;

// The texts of the TRACE lines written, without time, thread and position.
std::vector<std::string> traceTexts(const std::string& sOut) {
    std::vector<std::string> as;
    std::istringstream in(sOut);
    for (std::string sLine; std::getline(in, sLine);) {
        const size_t uTag = sLine.find("-TRACE ");
        if (uTag == std::string::npos) continue;
        const size_t uText = sLine.find(' ', uTag + 7);  // past "file:line"
        as.push_back(uText == std::string::npos ? "" : sLine.substr(uText + 1));
    }
    return as;
}

// A function of the shape the driver's are: its result leaves by a return.
std::string movedOut(bool bTrace) {
    std::string sResult = "result";
    TraceScope trace(bTrace, LogProduct{LOG_PRODUCT_DRIVER}, "> enter movedOut", TraceScope::atExit,
                     [&] { return "< leave movedOut " + sResult; });
    sResult += " of the call";
    return trace.leave(std::move(sResult));
}

// A result made after the scope leaves with a text made from it.
std::vector<int> madeAfter(bool bTrace) {
    TraceScope trace(bTrace, LogProduct{LOG_PRODUCT_DRIVER}, "> enter madeAfter");
    std::vector<int> an = {1, 2, 3};
    return trace.leave(std::move(an), [](const std::vector<int>& a) {
        return Sprintf("< leave madeAfter len=%v", a.size());
    });
}

// An early return that does not call leave() still gets its leave line.
int earlyOut(bool bTrace, int n) {
    TraceScope trace(bTrace, LogProduct{LOG_PRODUCT_DRIVER}, "> enter earlyOut", TraceScope::atExit,
                     [&] { return Sprintf("< leave earlyOut n=%v", n); });
    if (n < 0) return n;
    n *= 2;
    return trace.leave(n);
}

TEST(TraceScope, LinesOfEachForm) {
    struct Case {
        const char* sName;
        std::function<std::string()> run;  // what the traced call came to
        std::string sResult;
        std::vector<std::string> asLines;
    };
    const std::vector<Case> aCases = {
        {"texts given whole",
         [] {
             TraceScope trace(true, LogProduct{LOG_PRODUCT_DRIVER}, "> enter f", "< leave f");
             traceLog("inside");
             return std::string();
         },
         "",
         {"> enter f", "inside", "< leave f"}},
        {"driver form",
         [] {
             TraceScope trace(true, "g", [] { return std::string("x=1"); });
             return std::string();
         },
         "",
         {"> enter g x=1", "< leave g"}},
        {"leave text made at exit",
         [] {
             int nCount = 1;
             TraceScope trace(
                 true, LogProduct{LOG_PRODUCT_DRIVER},
                 [&] { return Sprintf("> enter h n=%v", nCount); }, TraceScope::atExit,
                 [&] { return Sprintf("< leave h n=%v", nCount); });
             nCount = 7;
             return std::string();
         },
         "",
         {"> enter h n=1", "< leave h n=7"}},
        {"result moved out by the return",
         [] { return movedOut(true); },
         "result of the call",
         {"> enter movedOut", "< leave movedOut result of the call"}},
        {"leave at the return, once",
         [] { return std::to_string(earlyOut(true, 4)); },
         "8",
         {"> enter earlyOut", "< leave earlyOut n=8"}},
        {"text made from a result made after the scope",
         [] { return std::to_string(madeAfter(true).size()); },
         "3",
         {"> enter madeAfter", "< leave madeAfter len=3"}},
        {"early return without leave",
         [] { return std::to_string(earlyOut(true, -1)); },
         "-1",
         {"> enter earlyOut", "< leave earlyOut n=-1"}},
        {"a throw on the way out",
         [] {
             try {
                 TraceScope trace(true, "thrower");
                 throw std::runtime_error("out");
             } catch (const std::runtime_error& e) {
                 return std::string(e.what());
             }
         },
         "out",
         {"> enter thrower", "< leave thrower"}},
        {"enter line only, left without leave()",
         [] {
             TraceScope trace(true, LogProduct{LOG_PRODUCT_DRIVER}, "> enter e");
             return std::string();
         },
         "",
         {"> enter e"}},
        {"an empty leave text writes no line",
         [] {
             TraceScope trace(true, LogProduct{LOG_PRODUCT_DRIVER}, "> enter q", "");
             return std::string();
         },
         "",
         {"> enter q"}},
    };
    for (const Case& c : aCases) {
        std::string sResult;
        const std::string sOut = captureStdout([&] { sResult = c.run(); });
        EXPECT_EQ(sResult, c.sResult) << c.sName;
        EXPECT_EQ(traceTexts(sOut), c.asLines) << c.sName << "\n" << sOut;
    }
}

TEST(TraceScope, OffRunsNoTextFunction) {
    int nCalls = 0;
    std::string sResult;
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
        sResult = movedOut(false) + std::to_string(madeAfter(false).size());
    });
    EXPECT_EQ(nCalls, 0);
    EXPECT_EQ(s, "");
    EXPECT_EQ(sResult, "result of the call3");
}

// Each line goes under the scope's product, TRACE, and names the place
// that made the scope (not the scope's own header), whichever way it ends.
TEST(TraceScope, LinesNameTheirProductAndTheirCaller) {
    int nLine = 0;
    const std::string sOut = captureStdout([&] {
        nLine = __LINE__ + 1;
        TraceScope trace(true, LogProduct{LOG_PRODUCT_NATIVE}, "> enter n", "< leave n");
    });
    const std::string sPlace = "trace_scope_test.cpp:" + std::to_string(nLine) + " ";
    std::vector<std::string> asTails;
    std::istringstream in(sOut);
    for (std::string sLine; std::getline(in, sLine);) {
        const size_t uTag = sLine.find("] ");
        asTails.push_back(uTag == std::string::npos ? sLine : sLine.substr(uTag + 2));
    }
    EXPECT_EQ(asTails, (std::vector<std::string>{"NATSIDE-TRACE " + sPlace + "> enter n",
                                                 "NATSIDE-TRACE " + sPlace + "< leave n"}))
        << sOut;
}

// With TRACE off a scope of every form, left every way, runs no text
// function, formats nothing, writes no line and allocates nothing, made,
// left or ended.
TEST(TraceScope, OffMakesNothing) {
    int nCalls = 0;
    const auto text = [&] {
        ++nCalls;
        return std::string("made");
    };
    size_t uBefore = 0;
    size_t uAfter = 0;
    const std::string sOut = captureStdout([&] {
        std::string sResult = "result";
        uBefore = test::allocationsOnThisThread();
        {
            TraceScope given(false, LogProduct{LOG_PRODUCT_DRIVER}, text, text);
            TraceScope atExit(false, LogProduct{LOG_PRODUCT_DRIVER}, text, TraceScope::atExit,
                              text);
            TraceScope enterOnly(false, LogProduct{LOG_PRODUCT_DRIVER}, text);
            TraceScope driver(false, "g", text);
            sResult = given.leave(std::move(sResult));
            sResult = atExit.leave(std::move(sResult), text);
            sResult = enterOnly.leave(std::move(sResult),
                                      [&](const std::string& s) { return s + text(); });
        }
        uAfter = test::allocationsOnThisThread();
        EXPECT_EQ(sResult, "result");
    });
    EXPECT_EQ(nCalls, 0);
    EXPECT_EQ(sOut, "");
    EXPECT_EQ(uAfter, uBefore) << "blocks allocated by scopes with TRACE off";
}

}  // namespace
}  // namespace norvex
