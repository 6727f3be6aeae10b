/*
 * Checks what errors say about themselves: the message line, the stack lines, the chain of causes,
 * and the texts of joined and listed errors. Small helper functions, kept as real frames or forced
 * inline, give stacks whose content is known in advance. Addresses are taken when an error is made
 * and turned into names when its text is first read, so several tests read late, through copies or
 * from many threads. Expected lines name this source file and the functions in it, so renaming a
 * helper means changing the expectations too.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/ErrorUtil.h"
#include "base/StackTrace.h"
#include "base/Version.h"
#include "support/BacktraceFrames.h"
#include "support/ErrorTestAccess.h"

using namespace norvex;

namespace {

// The search resumes one character after each match, so overlapping matches would be counted
// separately.
int countOf(const std::string& s, std::string_view sPart) {
    int n = 0;
    for (size_t p = s.find(sPart); p != std::string::npos; p = s.find(sPart, p + 1)) ++n;
    return n;
}

// Text after the last newline is a line of its own, even when empty: an empty string gives one
// empty line, and "a\n" gives two lines.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    while (true) {
        const size_t e = s.find('\n', p);
        out.push_back(s.substr(p, e == std::string::npos ? std::string::npos : e - p));
        if (e == std::string::npos) return out;
        p = e + 1;
    }
}

// Makes the error at the bottom of nDepth + 1 nested calls. It must not be inlined, and each level
// must do something after the inner call, or frames would vanish from the count.
[[gnu::noinline]] Error recurse(int nDepth) {
    if (nDepth == 0) return formatError(Error(), "deep %v", 1);
    Error e = recurse(nDepth - 1);
    asm volatile("");  // keeps the frame: no tail call
    return e;
}

}  // namespace

TEST(ErrorText, MessageAndStackPart) {
    // __LINE__ + 1 holds only while the call that makes the error stands on the very next line.
    const int nLine = __LINE__ + 1;
    const Error e = formatError(Error(), "bad value %v for %v", 42, "port");
    ASSERT_TRUE(e);
    const std::vector<std::string> l = lines(e.text());
    // Fatal, because the lines are indexed below.
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "bad value 42 for port");
    // The first line names formatError itself, then the function that called it.
    EXPECT_TRUE(re2::RE2::FullMatch(l[1], R"( at norvex::formatError ErrorUtil\.h:\d+)")) << l[1];
    EXPECT_EQ(l[2], " at ErrorText_MessageAndStackPart_Test::TestBody error_test.cpp:" +
                        std::to_string(nLine));
    // Each stack line has the form " at function file:line", and the file is given without its
    // directory.
    for (size_t i = 1; i < l.size(); ++i) {
        EXPECT_TRUE(re2::RE2::FullMatch(l[i], R"( at \S.* [^ /]+:\d+)")) << l[i];
    }
    EXPECT_EQ(countOf(e.text(), "Caused by"), 0);
}

// Here the first stack line is the caller itself, whereas formatError puts its own frame first.
TEST(ErrorText, StackTraceNamesItsCaller) {
    const int nLine = __LINE__ + 1;
    const std::string s = formatStackTrace("", "warning %v", 547);
    const std::vector<std::string> l = lines(s);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "warning 547");
    EXPECT_EQ(l[1], " at ErrorText_StackTraceNamesItsCaller_Test::TestBody error_test.cpp:" +
                        std::to_string(nLine));
}

TEST(ErrorText, Causes) {
    const Error inner = formatError(Error(), "inner");
    const Error middle = formatError(inner, "middle");
    const Error outer = formatError(middle, "outer %v", "x");
    // Three errors are joined by two links.
    EXPECT_EQ(countOf(outer.text(), "\nCaused by "), 2);
    // The cause's whole text follows, its own stack and cause included.
    const size_t p = outer.text().find("\nCaused by ");
    // 11 is the length of "\nCaused by ", newline and last blank included.
    EXPECT_EQ(outer.text().substr(p + 11), middle.text());
    EXPECT_TRUE(middle.text().ends_with("\nCaused by " + inner.text()));
    EXPECT_TRUE(outer.text().starts_with("outer x\n at norvex::formatError "));
    // A cause with no text adds nothing, not even the heading.
    EXPECT_TRUE(formatError(Error::fromText(""), "empty cause").text().find("Caused by") ==
                std::string::npos);
}

TEST(ErrorText, DeepStackHas64Lines) {
    const Error e = recurse(100);
    // recurse(100) makes 101 frames, and the list stops at 64 lines: one for formatError and 63
    // for recurse.
    EXPECT_EQ(countOf(e.text(), "\n at "), 64);
    EXPECT_TRUE(e.text().starts_with("deep 1\n at norvex::formatError "));
    EXPECT_EQ(countOf(e.text(), " at (anonymous namespace)::recurse error_test.cpp:"), 63);
    // A shallow stack lists every frame, out to the program's entry.
    const Error shallow = formatError(Error(), "shallow");
    // Below the limit nothing is cut, so the frame of main has to be present.
    EXPECT_LT(countOf(shallow.text(), "\n at "), 64);
    EXPECT_NE(shallow.text().find("\n at main "), std::string::npos) << shallow.text();
}

TEST(ErrorText, ConcatErrors) {
    const Error a = Error::fromText("first");
    const Error b = Error::fromText("second");
    // With one side empty the other is handed back as the same object, with no copy and no linking
    // text.
    EXPECT_TRUE(ErrorTestAccess::sameAs(concatErrors(a, "Followed by ", Error()), a));
    EXPECT_TRUE(ErrorTestAccess::sameAs(concatErrors(Error(), "Followed by ", b), b));
    EXPECT_FALSE(concatErrors(Error(), "Followed by ", Error()));
    EXPECT_EQ(concatErrors(a, "Followed by ", b).text(), "first\nFollowed by second");
    EXPECT_EQ(concatErrors(a, "Caused by ", b).text(), "first\nCaused by second");
    // Nested joins read as one flat chain.
    const Error three =
        concatErrors(concatErrors(a, "Followed by ", b), "Followed by ", Error::fromText("third"));
    EXPECT_EQ(three.text(), "first\nFollowed by second\nFollowed by third");
}

TEST(ErrorText, ConcatKeepsEveryPart) {
    // An error with an empty message still has its stack and cause.
    const Error a = formatError(Error::fromText("cause"), "");
    const Error b = Error::fromText("second");
    const Error joined = concatErrors(a, "Followed by ", b);
    // The text of a starts directly with the newline before its stack. Whether a part exists must
    // therefore not be decided by its message being empty.
    EXPECT_EQ(joined.text(), a.text() + "\nFollowed by second");
    EXPECT_NE(a.text().find("\n at "), std::string::npos);
    const Error listed = enumerateErrors({a, b});
    EXPECT_EQ(concatErrors(listed, "Followed by ", b).text(),
              listed.text() + "\nFollowed by second");
}

TEST(ErrorText, EnumerateErrors) {
    const Error e =
        enumerateErrors({Error::fromText("a"), Error::fromText("b\nmore"), Error::fromText("c")});
    // Entries are numbered from 1 and keep their own line breaks.
    EXPECT_EQ(e.text(), "Error 1 of 3: a\nError 2 of 3: b\nmore\nError 3 of 3: c");
    EXPECT_EQ(enumerateErrors({Error::fromText("x")}).text(), "Error 1 of 1: x");
}

// The message is read without the stack lines (a parser's error is often
// compared by its message alone): it is the text's first line whatever the
// error is made of. Each error is read before its text is.
TEST(ErrorText, MessageIsTheFirstLineOfEveryShape) {
    // Builds a new error on each call, so no text has been put together before message() is asked.
    const auto made = [](int n) -> Error {
        const Error cause = Error::fromText("cause\nof it");
        switch (n) {
            case 0:
                return formatError(Error(), "plain %v", 1);
            case 1:
                return formatError(cause, "two\nlines");
            case 2:
                return formatError(cause, "");
            case 3:
                return concatErrors(formatError(cause, "first"), "Followed by ", cause);
            case 4:
                return concatErrors(formatError(cause, ""), "Followed by ", cause);
            case 5:
                return concatErrors(concatErrors(Error::fromText("a\nb"), "Followed by ", cause),
                                    "Followed by ", cause);
            case 6:
                return enumerateErrors({formatError(cause, "listed"), cause});
            case 7:
                return enumerateErrors({Error::fromText(""), cause});
            default:
                return Error::fromText("from\ntext");
        }
    };
    // The last value, 8, falls into the default branch, so it has to move when a case is added.
    for (int n = 0; n <= 8; ++n) {
        SCOPED_TRACE(n);
        const Error e = made(n);
        // Read before text() on purpose; the other order would let message() profit from a text
        // that is already built.
        const std::string sMessage = e.message();
        EXPECT_EQ(sMessage, e.text().substr(0, e.text().find('\n')));
    }
    EXPECT_EQ(Error().message(), "");
}

TEST(ErrorText, CheapOnSuccessAndShared) {
    const Error none;
    EXPECT_FALSE(none);
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(none.text(), "");
    const Error a = Error::fromText("x");
    const Error b = a;
    EXPECT_TRUE(ErrorTestAccess::sameAs(a, b));
    // The addresses are compared, not the contents: copies share one text.
    EXPECT_EQ(&a.text(), &b.text());
}

TEST(StackFrames, ReadableNames) {
    struct Case {
        std::string in, want;
    };
    // Parameters and template arguments are dropped and scopes are kept. The operators < and <<
    // must survive the removal of template arguments, and names that are not mangled pass through
    // unchanged apart from the suffixes listed at the end.
    const Case cases[] = {
        {"_ZN6norvex11formatErrorIJiEEENS_5ErrorERKS1_St17basic_string_viewIcSt11char_"
         "traitsIcEEDpRKT_",
         "norvex::formatError"},
        {"_ZN12_GLOBAL__N_11K1mEi", "(anonymous namespace)::K::m"},
        {"_ZNKSt8functionIFvvEEclEv", "std::function::operator()"},
        {"_ZN6norvex20formatStackTraceArgsB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEES3_"
         "St4spanIKNS_6FmtArgELm18446744073709551615EE",
         "norvex::formatStackTraceArgs"},
        {"main", "main"},
        {"operator()", "operator()"},
        {"_ZN1AltERKS_", "A::operator<"},
        {"_ZN1AlsEi", "A::operator<<"},
        {"_ZN1AcvbEv", "A::operator bool"},
        {"_Z3fooIiEvT_", "foo"},
        {"_ZZ4mainENKUlvE_clEv", "main::{lambda()#1}::operator()"},
        {"not_mangled_Z", "not_mangled_Z"},
        // Copies an optimising compiler makes are named by their function.
        {"_ZN6norvex12_GLOBAL__N_19stackPartEv.isra.0", "norvex::(anonymous namespace)::stackPart"},
        {"_ZN6norvex11formatErrorIJiEEENS_5ErrorERKS1_St17basic_string_viewIcSt11char_"
         "traitsIcEEDpRKT_.constprop.0",
         "norvex::formatError"},
        {"_ZN1A1fEv.cold", "A::f"},
        {"_ZN1A1fEv.part.0.isra.0", "A::f"},
        {"_ZN1AltERKS_.constprop.0.isra.0", "A::operator<"},
        {"main.cold", "main"},
        {"helper.part.0", "helper"},
    };
    for (const auto& c : cases) EXPECT_EQ(readableFunctionName(c.in), c.want) << c.in;
}

namespace {
[[gnu::noinline]] Error madeHere() {
    Error e = formatError(Error(), "made here");
    asm volatile("");
    return e;
}
}  // namespace

TEST(ErrorText, StackLinesOfAnErrorReadLater) {
    // The addresses are taken when the error is made and looked up when its
    // text is first read, after its maker has returned.
    const Error e = madeHere();
    // Copied before anything is read. The equal addresses checked below show that the text built
    // through one copy serves the other.
    const Error copy = e;
    const std::vector<std::string> l = lines(e.text());
    ASSERT_GE(l.size(), 3u);
    EXPECT_TRUE(l[1].starts_with(" at norvex::formatError ErrorUtil.h:")) << l[1];
    EXPECT_TRUE(l[2].starts_with(" at (anonymous namespace)::madeHere error_test.cpp:")) << l[2];
    EXPECT_EQ(&copy.text(), &e.text());
    // Reading from several threads at once gives one text.
    const Error shared = madeHere();
    std::vector<std::thread> threads;
    // Sized in advance, so each thread writes to its own element and needs no lock.
    std::vector<const std::string*> texts(4);
    for (size_t i = 0; i < texts.size(); ++i)
        threads.emplace_back([&, i] { texts[i] = &shared.text(); });
    for (auto& t : threads) t.join();
    for (const std::string* p : texts) EXPECT_EQ(*p, *texts[0]);
    EXPECT_EQ(lines(shared.text())[2], l[2]);
}

// A function with a linkage name, inlined into its caller at every
// optimisation level.
namespace norvex::inlined_frames {
// No physical frame of its own exists for this function; its name can come only from the debug
// information.
[[gnu::always_inline]] inline Error makeInline() { return formatError(Error(), "made inline"); }
}  // namespace norvex::inlined_frames

namespace {
// The physical frame around the inlined one, kept apart from the test body.
[[gnu::noinline]] Error callsInline() {
    Error e = norvex::inlined_frames::makeInline();
    asm volatile("");
    return e;
}
}  // namespace

TEST(StackFrames, InlinedFramesAreQualified) {
    // The inlined frame is named with its scope, as a physical frame is.
    const std::vector<std::string> l = lines(callsInline().text());
    // Four lines are needed: the message, formatError, the inlined function and its caller.
    ASSERT_GE(l.size(), 4u);
    EXPECT_TRUE(l[2].starts_with(" at norvex::inlined_frames::makeInline error_test.cpp:")) << l[2];
    EXPECT_TRUE(l[3].starts_with(" at (anonymous namespace)::callsInline error_test.cpp:")) << l[3];
}

TEST(StackFrames, AFirstLookUpOfOneAddressChangesNothing) {
    // One address looked up loads the module's debug information; the stack
    // read after it still has every frame.
    (void)resolveStack(captureStackAddresses(0, 1), 1);
    const std::string s = formatStackTrace("", "after one address");
    EXPECT_NE(s.find("\n at StackFrames_AFirstLookUpOfOneAddressChangesNothing_Test::TestBody "
                     "error_test.cpp:"),
              std::string::npos)
        << s;
}

namespace {
// Puts nDepth + 1 frames of this one file on the stack, to show that repeated frames do not repeat
// the component.
[[gnu::noinline]] std::string simpleStackFrom(int nDepth) {
    if (nDepth == 0) return simpleStack(" ");
    std::string s = simpleStackFrom(nDepth - 1);
    asm volatile("");
    return s;
}
}  // namespace

TEST(SimpleStack, Components) {
    struct Case {
        std::string file, want;
    };
    const std::string root = NORVEX_SOURCE_DIR;
    // In general the last two directories above the file are the component. A path with none, an
    // unknown file or a runtime header gives an empty string.
    const Case cases[] = {
        {root + "/src/base/ErrorUtil.cpp", "src/base"},
        {root + "/src/session/results/NorvexRows.cpp", "session/results"},
        {root + "/src/native/natside.cpp", "natside.cpp"},  // the exported layer: its file
        {root + "/tests/foundation/error_test.cpp", "tests/foundation"},
        {"/opt/app/lib/x/y/z.cpp", "x/y"},
        {"/main.c", ""},
        {"/usr/include/c++/12/bits/std_function.h", ""},  // runtime support
        {"../csu/libc-start.c", ""},
        {"?", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(simpleStackComponent(c.file), c.want) << c.file;
    // Each component once, however often its frames recur.
    EXPECT_EQ(simpleStackFrom(10), "tests/foundation");
    // The separator does not appear, because only one component is left to print.
    EXPECT_EQ(simpleStack("|"), "tests/foundation");
}

namespace {
// Set in the child of the test below only.
bool g_bCheckVersionAtExit = false;

// Runs from the executable's .fini_array, after every static destructor.
[[gnu::destructor]] void readVersionAfterStaticDestructors() {
    // An ordinary run leaves here, so the exit status of the test program is not touched.
    if (!g_bCheckVersionAtExit) return;
    // _exit ends the process at once with the verdict: 0 when the version text could still be
    // read, 3 when it was different.
    _exit(norvex::G_sVersionNumber.get() == "after-exit" ? 0 : 3);
}
}  // namespace

TEST(VersionText, ReadableWhileTheProcessExits) {
    // In this style the child runs the test program afresh instead of continuing from a fork, so
    // its exit goes through a complete shutdown of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_bCheckVersionAtExit = true;
            G_sVersionNumber.set("after-exit");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
// One source line makes all these errors, so their stacks can be compared while the messages
// differ by n.
[[gnu::noinline]] Error madeAtOnePlace(int n) {
    Error e = formatError(ErrorKind::Driver, Error(), "row %v", n);
    asm volatile("");
    return e;
}
// Drops the message and keeps everything from the first newline. The text must contain one,
// otherwise substr throws.
std::string stackPart(const std::string& s) { return s.substr(s.find('\n')); }
}  // namespace

TEST(StackFrames, LookedUpAddressesReadTheSameOnEveryThread) {
    // The same lines whether an address was looked up before or not, on
    // this thread or another, and as libbacktrace reads them.
    const std::vector<uintptr_t> aPCs = captureStackAddresses(0, 8);
    // Looked up before the threads start, as the reference for the second look-up further down.
    const std::vector<StackFrame> first = resolveStack(aPCs, 64);
    std::vector<std::string> texts(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < texts.size(); ++i) {
        // i is captured by value because the loop goes on changing it; each thread fills only its
        // own element.
        threads.emplace_back([&texts, i] { texts[i] = stackPart(madeAtOnePlace(int(i)).text()); });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& s : texts) EXPECT_EQ(s, texts.front());
    // Both calls stand on one line, so the line number of this frame agrees as well.
    EXPECT_EQ(stackPart(madeAtOnePlace(9).text()), stackPart(madeAtOnePlace(10).text()));
    const std::vector<StackFrame> again = resolveStack(aPCs, 64);
    const std::vector<StackFrame> theirs = resolveStackThroughBacktrace(aPCs, 64);
    // Equal sizes are required before the lists are compared by index.
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i].sFunction, first[i].sFunction);
        EXPECT_EQ(again[i].sFile, first[i].sFile);
        EXPECT_EQ(again[i].nLine, first[i].nLine);
    }
    ASSERT_GE(theirs.size(), 1u);
    // Only the innermost frame is compared with the one libbacktrace gives.
    EXPECT_EQ(first.front().sFunction, theirs.front().sFunction);
    EXPECT_EQ(first.front().nLine, theirs.front().nLine);
}
