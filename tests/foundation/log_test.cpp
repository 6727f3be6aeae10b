/*
 * Checks the log's output by capturing what the log calls write to standard output and matching it
 * as text: line layout, tags, time field, hex dumps and thread names. Short cases run under
 * captureStdout and are matched whole against patterns that begin with LINE_HEAD, as thread number
 * and time change from run to run. The concurrent cases walk the captured text line by line with a
 * position p, and count what each thread got through. For the hardest of them,
 * captureStdoutThroughPipe puts a small pipe in place of standard output and drains it on a thread
 * of its own.
 */
#include "base/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "support/CaptureStdout.h"

using namespace norvex;
using norvex::test::captureStdout;

namespace {

// Takes the length from the view, so zero bytes inside the text are kept.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Runs fn with standard output on a small pipe that a reader drains in small
// pieces, so that writers find it full; optionally non-blocking, as a host may
// leave it. Returns what the reader got.
std::string captureStdoutThroughPipe(const std::function<void()>& fn, bool bNonBlocking) {
    // Text still in stdio's buffer would otherwise be flushed into the pipe later and turn up in
    // the result.
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0) return "<no pipe>";
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // The flag belongs to the open pipe end, not to the descriptor number, so standard output has
    // it too after dup2. The read end is a separate one and goes on blocking.
    if (bNonBlocking) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::string sGot;
    // The reader has to run before fn does: nobody else empties the pipe, and a blocking writer
    // with more than 4096 bytes would hang.
    std::thread reader([&] {
        char buf[512];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) {
                sGot.append(buf, static_cast<size_t>(n));
                std::this_thread::yield();
            } else if (n == 0 || errno != EINTR) {
                return;  // every writer is gone
            }
        }
    });
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // fn must join the threads it starts, or their late output would miss the pipe and go to the
    // restored standard output.
    fn();
    ::dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
    ::close(saved);
    // sGot belongs to the reader until this join, which is why it needs no lock. The join can end
    // only because both write ends were closed before it.
    reader.join();
    ::close(fds[0]);
    return sGot;
}

// "2024-03-05.14:07:09.042 [thread 7] DRVSQL-DEBUG log_test.cpp:123 "
const char* LINE_HEAD = R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[thread \d+\] )";

}  // namespace

TEST(LogLine, Layout) {
    int nLine = 0;
    const std::string s = captureStdout([&] {
        // Holds the line number of the debugLog call below, so the two statements must stay on
        // neighbouring lines.
        nLine = __LINE__ + 1;
        debugLog("hello\nsecond line");
    });
    // The pattern's \n stands for a real line break: the one inside the message comes out
    // unchanged, and one more ends the entry.
    const std::string sWant = std::string(LINE_HEAD) +
                              "DRVSQL-DEBUG log_test\\.cpp:" + std::to_string(nLine) +
                              " hello\\nsecond line\\n";
    EXPECT_TRUE(re2::RE2::FullMatch(s, sWant)) << s;
}

TEST(LogLine, CategoriesAndTags) {
    // The source path is cut to its last part, so /x/y/natside.cpp with 42 gives natside.cpp:42. A
    // null file name gives a dot, hence ".:0".
    const std::string s = captureStdout([] {
        traceLog("t");
        timingLog("m");
        logMsg(LOG_PRODUCT_NATIVE, "DEBUG", "n", SrcPos{"/x/y/natside.cpp", 42});
        logMsg(LOG_PRODUCT_SECURITY, "TRACE", "g", SrcPos{nullptr, 0});
    });
    const std::string h = LINE_HEAD;
    EXPECT_TRUE(re2::RE2::FullMatch(s, h + R"(DRVSQL-TRACE log_test\.cpp:\d+ t\n)" + h +
                                           R"(DRVSQL-TIMING log_test\.cpp:\d+ m\n)" + h +
                                           R"(NATSIDE-DEBUG natside\.cpp:42 n\n)" + h +
                                           R"(NORVAGSS-TRACE \.:0 g\n)"))
        << s;
}

TEST(LogLine, TimeField) {
    // A whole second keeps its three digits of milliseconds.
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    // A negative value lets mktime work out whether summer time applies. The fields are local
    // time, as in the expected text.
    tm.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(formatLogTime(t), "2024-03-05.14:07:09.000");
    EXPECT_EQ(formatLogTime(t + std::chrono::milliseconds(42)), "2024-03-05.14:07:09.042");
    // 999999 microseconds are 999.999 ms: the fraction is cut off, since rounding up would need a
    // carry into the next second.
    EXPECT_EQ(formatLogTime(t + std::chrono::microseconds(999999)), "2024-03-05.14:07:09.999");
}

TEST(HexDump, Layout) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The lengths sit at the layout's edges: 8 bytes fill the left group, 9 open the right one, 16
    // fill a row and 18 start a second one with offset 00000010. Short rows are padded so that the
    // text column stays in place. The explicit length 16 is needed because the literal contains a
    // zero byte, and 7f prints as a dot while 7e is still printable.
    const Case cases[] = {
        {"", ""},
        {"A", "00000000  41                                                |A|\n"},
        {"01234567", "00000000  30 31 32 33 34 35 36 37                           |01234567|\n"},
        {"012345678", "00000000  30 31 32 33 34 35 36 37  38                       |012345678|\n"},
        {std::string("Hello, world!\x00\x01\xff", 16),
         "00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 00 01 ff  |Hello, world!...|\n"},
        {std::string("Hello, world!\x00\x01\xff", 16) + "\x7f~",
         "00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 00 01 ff  |Hello, world!...|\n"
         "00000010  7f 7e                                             |.~|\n"},
        {"0123456789abcdef0123456789abcdef",
         "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
         "00000010  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexDump(bytes(c.in)), c.want) << c.in;
}

TEST(HexDump, AfterTitleLine) {
    // 17 bytes, one more than a row holds: 0x41 to 0x50 (A to P) fill the first row, and 0x51 (Q)
    // goes alone into the second.
    std::vector<uint8_t> aby(17);
    for (size_t i = 0; i < aby.size(); ++i) aby[i] = static_cast<uint8_t>(0x41 + i);
    const std::string s = captureStdout([&] {
        dumpLogHexDump("sent", aby);
        // Without data the title line still comes out, with no dump row after it.
        debugLogHexDump("nothing", {});
        dumpLogHexDump("last", bytes("xy"));
    });
    const std::string h = LINE_HEAD;
    // The bars are escaped because a plain one would mean "or" in the pattern.
    const std::string sWant =
        h + R"(DRVSQL-DUMP log_test\.cpp:\d+ sent\n)" +
        "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  \\|ABCDEFGHIJKLMNOP\\|\n"
        "00000010  51                                                \\|Q\\|\n" +
        h + R"(DRVSQL-DEBUG log_test\.cpp:\d+ nothing\n)" + h +
        R"(DRVSQL-DUMP log_test\.cpp:\d+ last\n)" +
        "00000000  78 79                                             \\|xy\\|\n";
    EXPECT_TRUE(re2::RE2::FullMatch(s, sWant)) << s;
}

TEST(HexDump, FormatByteSlice) {
    // An absent slice gives the substitute text, while a present but empty one gives an empty
    // string.
    EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "    ", "not present"), "not present");
    const std::vector<uint8_t> none;
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const uint8_t>(none), "    ", "not present"), "");
    std::vector<uint8_t> aby(20, 0x20);
    // The prefix goes before the second row but not the first, which the caller places itself, and
    // no line break follows the last row.
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const uint8_t>(aby), "> ", "-"),
              "00000000  20 20 20 20 20 20 20 20  20 20 20 20 20 20 20 20  |                |\n"
              "> 00000010  20 20 20 20                                       |    |");
}

TEST(ThreadName, UniquePerThread) {
    const std::string sMine = ThreadName();
    EXPECT_TRUE(re2::RE2::FullMatch(sMine, R"(thread \d+)")) << sMine;
    EXPECT_EQ(ThreadName(), sMine);
    std::string sOther;
    std::thread([&] { sOther = ThreadName(); }).join();
    EXPECT_NE(sOther, sMine);
    EXPECT_TRUE(re2::RE2::FullMatch(sOther, R"(thread \d+)"));
}

TEST(LogLine, ThreadsDoNotMix) {
    constexpr int THREADS = 4, LINES = 200;
    const std::string s = captureStdout([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t] {
                // Each thread writes a letter of its own. The pattern below accepts a run of one
                // letter, so a line with pieces of two threads' texts fails.
                const std::string sText = std::string(100, static_cast<char>('a' + t));
                for (int i = 0; i < LINES; ++i) debugLog(sText);
            });
        }
        for (auto& t : threads) t.join();
    });
    const re2::RE2 reLine(std::string(LINE_HEAD) +
                          R"(DRVSQL-DEBUG log_test\.cpp:\d+ (a+|b+|c+|d+))");
    int nLines = 0;
    size_t p = 0;
    while (p < s.size()) {
        const size_t e = s.find('\n', p);
        // Has to stop the test: with npos, p = e + 1 would wrap to 0 and the loop would start over
        // without end.
        ASSERT_NE(e, std::string::npos);
        std::string sText;
        EXPECT_TRUE(re2::RE2::FullMatch(s.substr(p, e - p), reLine, &sText)) << s.substr(p, e - p);
        EXPECT_EQ(sText.size(), 100u);
        ++nLines;
        p = e + 1;
    }
    EXPECT_EQ(nLines, THREADS * LINES);
}

// Lines and dumps well above the 4096 bytes a pipe writes atomically, from
// several threads, through a pipe that is often full: each comes out whole and
// unmixed, each dump right after its title, none lost, also when the pipe is
// non-blocking.
TEST(LogLine, ThreadsDoNotMixThroughPipe) {
    constexpr int THREADS = 4, LINES = 20, DUMPS = 6;
    // Both sizes exceed the pipe's 4096 bytes: 1200 bytes make 75 rows of 79 characters, 5925 in
    // all.
    constexpr size_t LINE_CHARS = 5000, DUMP_BYTES = 1200;  // a 1200-byte dump is about 5 KB
    auto dumpBytes = [&](int t) {
        std::vector<uint8_t> aby(DUMP_BYTES);
        // The start value differs by thread (0, 31, 62, 93) and the cast wraps at 256, so one
        // thread's dump can't pass for another's.
        for (size_t i = 0; i < aby.size(); ++i) aby[i] = static_cast<uint8_t>(t * 31 + i);
        return aby;
    };
    for (const bool bNonBlocking : {false, true}) {
        SCOPED_TRACE(bNonBlocking ? "non-blocking" : "blocking");
        const std::string s = captureStdoutThroughPipe(
            [&] {
                std::vector<std::thread> threads;
                for (int t = 0; t < THREADS; ++t) {
                    threads.emplace_back([&, t] {
                        const std::string sText(LINE_CHARS, static_cast<char>('a' + t));
                        const std::vector<uint8_t> aby = dumpBytes(t);
                        for (int i = 0; i < LINES; ++i) {
                            debugLog(sText);
                            // Dumps go out in the first 6 of the 20 rounds, between long lines, so
                            // both kinds compete for the pipe.
                            if (i < DUMPS) dumpLogHexDump("dump-" + std::to_string(t), aby);
                        }
                    });
                }
                for (auto& t : threads) t.join();
            },
            bNonBlocking);
        const re2::RE2 reLine(std::string(LINE_HEAD) +
                              R"(DRVSQL-DEBUG log_test\.cpp:\d+ ([a-d]+))");
        const re2::RE2 reTitle(std::string(LINE_HEAD) +
                               R"(DRVSQL-DUMP log_test\.cpp:\d+ dump-(\d))");
        std::map<int, int> nLines, nDumps;
        size_t p = 0;
        while (p < s.size()) {
            const size_t e = s.find('\n', p);
            ASSERT_NE(e, std::string::npos) << "cut last line";
            const std::string sLine = s.substr(p, e - p);
            // Moves past the title's line break first, so that p is where the dump must begin.
            p = e + 1;
            std::string sText;
            int t = 0;
            if (re2::RE2::FullMatch(sLine, reLine, &sText)) {
                // The pattern lets mixed letters through on purpose. This comparison then checks
                // for one letter and the full 5000 characters.
                ASSERT_TRUE(sText == std::string(LINE_CHARS, sText[0]))
                    << "mixed line at byte " << p;
                ++nLines[sText[0] - 'a'];
            } else if (re2::RE2::FullMatch(sLine, reTitle, &t)) {
                // The title names the thread, which is enough to build the expected dump again.
                const std::string sDump = hexDump(dumpBytes(t));
                ASSERT_TRUE(s.compare(p, sDump.size(), sDump) == 0)
                    << "dump of thread " << t << " cut or mixed after its title, at byte " << p;
                // Dump rows match neither pattern, so they must be skipped here or the next round
                // would fail on them.
                p += sDump.size();
                ++nDumps[t];
            } else {
                FAIL() << "mixed or cut line: " << sLine.substr(0, 200);
            }
        }
        // Whole lines alone don't show that none was dropped; the counts per thread do.
        for (int t = 0; t < THREADS; ++t) {
            EXPECT_EQ(nLines[t], LINES) << t;
            EXPECT_EQ(nDumps[t], DUMPS) << t;
        }
    }
}
