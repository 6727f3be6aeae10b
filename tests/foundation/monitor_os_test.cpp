/*
 * Tests the operating-system side of the base layer: waiting on a Monitor, splitting and starting
 * command lines, finding programs, checking files for writing, and naming the program and its
 * user. The Monitor cases run a waiter against a signalling thread and guard their plain flags
 * with the monitor's own lock L. The ExecTest cases start a small script that writes its arguments
 * into a FIFO, and arguments() reads them back to show what really reached the program. Where a
 * fault could block for good, as in the completion, FIFO and file cases, the test waits with a
 * limit and then releases the blocked side. Some cases change PATH and the current directory,
 * which the whole process shares, and put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/Monitor.h"
#include "base/OSUtil.h"
#include "base/Util.h"
#include "support/Eventually.h"
#include "support/ProcessStart.h"

using namespace norvex;
using norvex::testing::parseCommandLine;
using namespace std::chrono_literals;
using norvex::testing::execCommandLine;
namespace fs = std::filesystem;

TEST(Monitor, SignalWithoutWaiterIsNotRemembered) {
    Monitor mon;
    mon.Signal();
    std::unique_lock lock(mon.L);
    const auto t0 = std::chrono::steady_clock::now();
    // With no other thread to signal, this wait has to last its full time. If the earlier signal
    // were stored, it would return at once.
    mon.Wait(lock, 50ms);
    // Allows 5 ms less than asked, to tolerate small differences in timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(Monitor, NegativeTimeoutReturnsAtOnce) {
    auto mon = std::make_unique<Monitor>();
    std::unique_lock lock(mon->L);
    // A negative time-out has run out already. It must not be taken like 0, which waits without a
    // limit and would hang here, as nobody signals.
    mon->Wait(lock, -1ms);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(Monitor, CompletionIsNeverLost) {
    // Many rounds: the completion may land anywhere between the waiter's
    // check and its wait without a time-out; the waiter must still wake.
    for (int round = 0; round < 200; ++round) {
        // A new monitor for each round, so no state carries over from the one before.
        Monitor mon;
        bool bDone = false;
        std::promise<void> finished;
        // bDone is a plain bool that both threads touch with L held. The loop checks it again
        // after each wake-up, so a wake-up without a completion does no harm.
        std::thread waiter([&] {
            std::unique_lock lock(mon.L);
            while (!bDone) mon.Wait(lock, 0ns);
            finished.set_value();
        });
        // Sets the flag and signals under one hold of L. The waiter therefore either sees the flag
        // before it waits or is already waiting when the signal comes.
        std::thread reporter([&] {
            std::lock_guard lock(mon.L);
            bDone = true;
            mon.Signal();
        });
        reporter.join();
        // Waiting on the future has a limit, which a plain join lacks, so a lost completion shows
        // up as a failure and not as a hang.
        const bool bWoke = finished.get_future().wait_for(10s) == std::future_status::ready;
        if (!bWoke) {
            std::lock_guard lock(mon.L);
            mon.Signal();  // let the thread end before failing
        }
        // The join comes before the assertion: leaving the function with a thread not yet joined
        // would end the whole program.
        waiter.join();
        ASSERT_TRUE(bWoke) << "round " << round;
    }
}

TEST(CommandLine, Split) {
    using W = std::vector<std::string>;
    struct Case {
        std::string in;
        W want;
    };
    // Quotes keep blanks together but stay in the word, also in the middle of one: a"b c"d is a
    // single word. A run of blanks counts as one separator, and an unclosed quote reaches to the
    // end. A tab inside the line doesn't split it, yet at the ends it is trimmed like other white
    // space.
    const Case cases[] = {
        {"a  b", W{"a", "b"}},
        {"  a b  ", W{"a", "b"}},
        {"", W{}},
        {"   ", W{}},
        {"\"/opt/my browser/bin\" --new \"x y\"", W{"\"/opt/my browser/bin\"", "--new", "\"x y\""}},
        {"a\"b c\"d e", W{"a\"b c\"d", "e"}},
        {"a\tb", W{"a\tb"}},  // only the blank separates words
        {"\"unclosed quote", W{"\"unclosed quote"}},
        {"\xc3\xa4 \xe2\x82\xac", W{"\xc3\xa4", "\xe2\x82\xac"}},
        // Unicode white space at the ends goes too (no-break space, ideographic space).
        {"\xc2\xa0"
         "a b\xe3\x80\x80",
         W{"a", "b"}},
        {"\xe2\x80\x83\t", W{}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.in), c.want) << c.in;
}

TEST(CommandLine, Parse) {
    Result<PreparedProcess> p = parseCommandLine("\"/bin/my prog\" \"arg one\" two");
    // The program name's quotes go; a file that does not exist fails only at the start.
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->sProgram, "/bin/my prog");
    EXPECT_EQ(p->sPath, "/bin/my prog");
    EXPECT_EQ(p->asArgs, (std::vector<std::string>{"\"arg one\"", "two"}));

    // Blanks alone count as no program. Only the start of the text is compared, as a position
    // follows after "at".
    for (const char* s : {"", "    "}) {
        Result<PreparedProcess> e = parseCommandLine(s);
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().text().starts_with("Program name is missing from command line\n at "))
            << e.error().text();
    }
    // A bare name is looked up in PATH. The directory depends on the machine, so just the end of
    // the path is checked.
    Result<PreparedProcess> sh = parseCommandLine("sh -c true");
    ASSERT_TRUE(sh) << sh.error().text();
    EXPECT_TRUE(sh->sPath.ends_with("/sh")) << sh->sPath;

    // Unlike a name with a slash, a bare name that can't be found fails here already, before any
    // start.
    Result<PreparedProcess> none = parseCommandLine("no-such-program-norvex --x");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text().starts_with(
        "exec: \"no-such-program-norvex\": executable file not found in $PATH"))
        << none.error().text();

    // The value replaces the placeholder after the split: it stays one argument.
    Result<PreparedProcess> b = parseCommandLineWithValue("sh --url=PLACEHOLDER PLACEHOLDER",
                                                          "PLACEHOLDER", "http://h/?a=1 b=\"2\"");
    // The placeholder is replaced inside a word as well as when it is the whole word. The value's
    // blank and quotes neither split it nor get lost.
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->asArgs,
              (std::vector<std::string>{"--url=http://h/?a=1 b=\"2\"", "http://h/?a=1 b=\"2\""}));
}

namespace {

// Gives each test a fresh directory with a script that reports its arguments through a FIFO. The
// test holds the read end open from SetUp to TearDown.
class ExecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the final name in place of the X characters.
        char tmpl[] = "/tmp/norvex-exec-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Writes its arguments, one per line, into a FIFO the test reads.
        m_fifo = m_dir / "out";
        ASSERT_EQ(::mkfifo(m_fifo.c_str(), 0600), 0);
        // Without O_NONBLOCK this open would wait for a writer that doesn't exist yet. Having a
        // reader in place also lets the script open the FIFO without waiting.
        m_nFifo = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(m_nFifo, 0);
        m_script = m_dir / "args.sh";
        // Streaming a path puts it in quotes, which the shell then takes as one redirection
        // target. The stream is a temporary that closes at the end of the statement, so the script
        // is complete before a test runs it.
        std::ofstream(m_script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                                << m_fifo << "\n";
        fs::permissions(m_script, fs::perms::owner_all);
    }
    // Runs after a failed SetUp too, when the FIFO may not have been opened and m_nFifo is still
    // -1.
    void TearDown() override {
        if (m_nFifo >= 0) ::close(m_nFifo);
        fs::remove_all(m_dir);
    }

    // The started program's arguments, read until it closes the FIFO; bounded.
    std::string arguments() {
        std::string s;
        // Reading 0 bytes counts as the end once a writer has been there, known from earlier data
        // or from POLLHUP. A program that opens the FIFO and writes nothing thus gives an empty
        // string.
        bool bWriterSeen = false;
        const auto tEnd = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < tEnd) {
            pollfd pfd{m_nFifo, POLLIN, 0};
            // Short waits of 100 ms bring the loop back to its deadline even if nothing arrives.
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(m_nFifo, buf, sizeof buf);
            if (n > 0) {
                s.append(buf, static_cast<size_t>(n));
                bWriterSeen = true;
            } else if (n == 0 && (bWriterSeen || (pfd.revents & POLLHUP))) {
                return s;
            }
        }
        // The added mark makes the caller's comparison fail and shows how much had arrived.
        return s + "<program did not finish>";
    }

    fs::path m_dir;
    fs::path m_script;
    fs::path m_fifo;
    int m_nFifo = -1;
};

}  // namespace

TEST_F(ExecTest, QuotedArgumentsKeepTheirQuotes) {
    const Error err = execCommandLine("\"" + m_script.string() + "\" \"quoted arg\" plain");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(arguments(), "\"quoted arg\"\nplain\n");
    // The program was handed over to be reaped: no child of ours is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // A child still running would make waitpid return 0, and an ended one its process id. Only -1
    // with ECHILD means there is none. errno is that of the call just above, so nothing may come
    // in between.
    EXPECT_EQ(errno, ECHILD);
}

// The program is started without a fork: no fork handler runs for it (a
// host's, or the library's, which would wait for the fork gate and every
// lock a fork waits for).
TEST_F(ExecTest, TheProgramStartsWithoutForkHandlers) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer turns a vfork into a fork";
#endif
    // Fork handlers can't be removed again, so the counter and the registration are static: a
    // repeated run in the same process doesn't add a second handler.
    static std::atomic<int> s_nPrepared{0};
    static const int s_nRegistered = ::pthread_atfork([] { ++s_nPrepared; }, nullptr, nullptr);
    ASSERT_EQ(s_nRegistered, 0);
    // The count before the start is the base, because other forks in this process may have raised
    // it already.
    const int nBefore = s_nPrepared.load();
    const Error err = execCommandLine("\"" + m_script.string() + "\" one");
    ASSERT_FALSE(err) << err.text();
    // Reading the argument back proves that the program did run. Otherwise an unchanged count
    // could just mean a failed start.
    EXPECT_EQ(arguments(), "one\n");
    EXPECT_EQ(s_nPrepared.load(), nBefore);
}

TEST_F(ExecTest, UrlStaysOneArgument) {
    // Contains &, a blank and quotes, which a shell or a second split would act on. The program
    // must get them unchanged.
    const std::string sURL =
        "https://idp.example/auth?response_type=code&scope=openid email&x=\"q\"";
    const Error err =
        execCommandLineWithValue(m_script.string() + " --app=PLACEHOLDER", "PLACEHOLDER", sURL);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(arguments(), "--app=" + sURL + "\n");
}

TEST_F(ExecTest, StartFailures) {
    // The path has a slash, so parsing lets it through and the failure comes from the start
    // itself.
    const Error missing = execCommandLine((m_dir / "missing").string() + " x");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing.text().starts_with("fork/exec " + (m_dir / "missing").string() +
                                           ": No such file or directory"))
        << missing.text();
    // The script stays but loses its execute permission, so the error must name that cause and not
    // a missing file.
    fs::permissions(m_script, fs::perms::owner_read | fs::perms::owner_write);
    const Error noExec = execCommandLine(m_script.string());
    ASSERT_TRUE(noExec);
    EXPECT_TRUE(noExec.text().starts_with("fork/exec " + m_script.string() + ": Permission denied"))
        << noExec.text();
    EXPECT_TRUE(
        execCommandLine(" ").text().starts_with("Program name is missing from command line"));
    // After three failed starts no child may be left behind either.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ExecTest, EnsureWritableFile) {
    const fs::path existing = m_dir / "existing.csv";
    std::ofstream(existing) << "keep me";
    // An Error that tests false means success.
    EXPECT_FALSE(ensureWritableFile(existing.string()));
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");  // not truncated

    const fs::path created = m_dir / "new.csv";
    EXPECT_FALSE(ensureWritableFile(created.string()));
    EXPECT_TRUE(fs::exists(created));
    EXPECT_EQ(fs::file_size(created), 0u);

    const fs::path inMissingDir = m_dir / "no-dir" / "x.csv";
    const Error err = ensureWritableFile(inMissingDir.string());
    ASSERT_TRUE(err);
    EXPECT_TRUE(
        err.text().starts_with("open " + inMissingDir.string() + ": No such file or directory"))
        << err.text();
    // The check creates a missing file, as above, but not a missing folder.
    EXPECT_FALSE(fs::exists(m_dir / "no-dir"));
}

TEST(OSNames, ProgramAndUser) {
    const std::string sProgram = getOSProgramName(0);
    EXPECT_TRUE(sProgram.starts_with("/")) << sProgram;
    EXPECT_EQ(getOSProgramBaseName(0), fs::path(sProgram).filename().string());
    // This is the name of the test program itself, so renaming the program means changing it here
    // too.
    EXPECT_EQ(getOSProgramBaseName(0), "test_foundation");
    const struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(getOSUserName(), pw->pw_name);
}

// A time-out too long for the clock waits (as good as) forever instead of
// overflowing into no wait at all.
TEST(Monitor, HugeTimeoutStillWaits) {
    // Adding the present time to the largest count overflows 64 bits. The second value, 1,752,000
    // hours or about 6.3e18 ns, is huge as well but still below the limit of about 9.2e18.
    for (const auto timeout : {std::chrono::nanoseconds::max(),
                               std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 200))}) {
        Monitor mon;
        bool bWaiting = false, bSignalled = false, bSawSignal = false;
        // Atomic because the test thread reads it without holding L, unlike the flags above.
        std::atomic<pid_t> tidWaiter{0};
        std::thread waiter([&] {
            tidWaiter = ::gettid();
            std::unique_lock lock(mon.L);
            // Set while L is held, and L is let go only inside Wait. Whoever then sees true under
            // L knows that the waiter has got that far.
            bWaiting = true;
            // A single wait without a loop: if it came back by itself, bSignalled would still be
            // false and the test would notice.
            mon.Wait(lock, timeout);
            bSawSignal = bSignalled;
        });
        // Until the waiter holds, then releases, L in Wait, and sleeps in the
        // kernel on the condition: a wait that returned at once never does.
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard lock(mon.L);
            return bWaiting;
        }));
        EXPECT_TRUE(test::eventually([&] {
            // The first word of this file is the number of the system call in which the thread is
            // blocked. For a thread asleep on a condition variable that is futex.
            std::ifstream f("/proc/self/task/" + std::to_string(tidWaiter.load()) + "/syscall");
            std::string sCall;
            return f >> sCall && sCall == std::to_string(SYS_futex);
        })) << "the waiter never slept on the condition";
        {
            std::lock_guard lock(mon.L);
            bSignalled = true;
            mon.Signal();
        }
        waiter.join();
        EXPECT_TRUE(bSawSignal) << timeout.count();
    }
}

// Taking the present time from the earliest time point leaves the 64-bit range, and a wrapped
// result would look like time still to come. The texts must keep the right sign at both ends.
TEST(Monitor, FormatTimeoutAtTheClocksEnds) {
    EXPECT_TRUE(formatTimeout(SteadyTime::min()).starts_with("expired "))
        << formatTimeout(SteadyTime::min());
    EXPECT_TRUE(formatTimeout(SteadyTime::min()).ends_with(" ms ago"));
    EXPECT_TRUE(formatTimeout(SteadyTime::max()).ends_with(" ms"));
    EXPECT_FALSE(formatTimeout(SteadyTime::max()).starts_with("-"));
}

// A program is looked up in PATH's absolute directories only: never in the
// current directory, also not when PATH is unset, empty or relative.
TEST_F(ExecTest, ProgramNeverFromTheCurrentDirectory) {
    const fs::path prog = m_dir / "norvex-here-prog";
    std::ofstream(prog) << "#!/bin/sh\nexit 0\n";
    fs::permissions(prog, fs::perms::owner_all);
    const fs::path cwd = fs::current_path();
    fs::current_path(m_dir);
    const char* pSaved = ::getenv("PATH");
    // Copied right away, since setenv may invalidate the pointer. Afterwards pSaved just tells
    // whether PATH was set at all.
    const std::string sSaved = pSaved ? pSaved : "";
    struct Case {
        const char* sPath;  // nullptr: unset
        bool bFound;
    };
    const std::string sAbs = m_dir.string();
    // An empty entry traditionally means the current directory, so ":" and a trailing colon are
    // tried besides "." and "./". The last case names the same directory by its absolute path and
    // must succeed, which shows that the program itself can be found.
    const Case cases[] = {{nullptr, false},    {"", false},   {":", false},
                          {".", false},        {"./", false}, {"/nonexistent-norvex:", false},
                          {sAbs.c_str(), true}};
    for (const auto& c : cases) {
        if (c.sPath)
            ::setenv("PATH", c.sPath, 1);
        else
            ::unsetenv("PATH");
        Result<PreparedProcess> r = parseCommandLine("norvex-here-prog x");
        EXPECT_EQ(static_cast<bool>(r), c.bFound) << (c.sPath ? c.sPath : "<unset>");
        if (r) {
            EXPECT_EQ(r->sPath, (m_dir / "norvex-here-prog").string());
        } else {
            EXPECT_TRUE(r.error().text().starts_with(
                "exec: \"norvex-here-prog\": executable file not found in $PATH"))
                << r.error().text();
        }
    }
    // The loop uses EXPECT and not ASSERT, so this point is reached after a failed case too and
    // later tests get the old PATH back.
    if (pSaved)
        ::setenv("PATH", sSaved.c_str(), 1);
    else
        ::unsetenv("PATH");
    // Leaves the directory before TearDown deletes it.
    fs::current_path(cwd);
}

// A FIFO (with or without a reader), a device or a directory is refused, and
// the call never blocks.
TEST_F(ExecTest, EnsureWritableFileRefusesWhatIsNotARegularFile) {
    const fs::path fifo = m_dir / "pipe.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs on another thread so that a blocking open can be noticed after 10 s.
    auto call = std::async(std::launch::async, [&] { return ensureWritableFile(fifo.string()); });
    if (call.wait_for(10s) != std::future_status::ready) {
        // Opening the read side lets a blocked open for writing go on. It stays open until the
        // call has returned.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // let the blocked open end
        call.wait();
        ::close(fd);
        FAIL() << "ensureWritableFile blocked on a FIFO without a reader";
    }
    const Error noReader = call.get();
    ASSERT_TRUE(noReader);
    EXPECT_TRUE(noReader.text().starts_with("open " + fifo.string() + ": ")) << noReader.text();

    // With a reader present an open for writing would succeed, so this refusal has to come from
    // the check of the file's kind.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Error withReader = ensureWritableFile(fifo.string());
    ::close(reader);
    ASSERT_TRUE(withReader);
    EXPECT_TRUE(withReader.text().starts_with("open " + fifo.string() + ": not a regular file"))
        << withReader.text();

    const Error device = ensureWritableFile("/dev/null");
    ASSERT_TRUE(device);
    EXPECT_TRUE(device.text().starts_with("open /dev/null: not a regular file")) << device.text();
    // A directory gets the system's own message and not the "not a regular file" text.
    const Error dir = ensureWritableFile(m_dir.string());
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir.text().starts_with("open " + m_dir.string() + ": Is a directory"))
        << dir.text();
}

// With Any, a device or a FIFO that has a reader is accepted; a directory,
// a FIFO without a reader and a missing folder are still refused.
TEST_F(ExecTest, EnsureWritableFileOfAnyKind) {
    EXPECT_FALSE(ensureWritableFile("/dev/null", WritableFiles::Any));
    const fs::path fifo = m_dir / "any.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Error noReader = ensureWritableFile(fifo.string(), WritableFiles::Any);
    // This is the system's text for ENXIO, which a non-blocking open for writing gives when a FIFO
    // has no reader.
    EXPECT_EQ(noReader.text(), "open " + fifo.string() + ": No such device or address");
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Same FIFO and same call as before; the reader alone turns the refusal into success.
    EXPECT_FALSE(ensureWritableFile(fifo.string(), WritableFiles::Any));
    ::close(reader);
    EXPECT_EQ(ensureWritableFile(m_dir.string(), WritableFiles::Any).text(),
              "open " + m_dir.string() + ": Is a directory");
    const fs::path inMissingDir = m_dir / "no-dir" / "x.csv";
    EXPECT_EQ(ensureWritableFile(inMissingDir.string(), WritableFiles::Any).text(),
              "open " + inMissingDir.string() + ": No such file or directory");
}
