// A forked child reads its own stack lines: a thread of the parent is inside
// the stack reader, holding what it has read of the modules' files, when
// the fork comes, and the child's first error still comes with its stack
// lines. The thread is held there through this program's own madvise
// (support/ModuleReadHold.h), which the library's calls find first as the
// program exports it (CMakeLists.txt). A fork beside a walk of the loader's
// list gives the child its error too, through a module whose debug
// information only libbacktrace reads (compressed_debug_module.c) as well.
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "compressed_debug_module.h"
#include "exported_support.h"
#include "support/ForkChild.h"
#include "support/ModuleReadHold.h"
#include "support/ThreadSyscall.h"

// Named: the tests of this folder are built as one unit.
namespace fork_stack {

using norvex::test::moduleReadHold;

constexpr auto HOLD_BOUND = norvex::test::ModuleReadHold::BOUND;

// The error text of a parameter text that is no JSON, made with its stack
// lines.
std::string parseError() {
    char* pcError = nullptr;
    unsigned long long uLog = 0;
    LIBFN(goParseParams)(const_cast<char*>("{"), &pcError, &uLog);
    return norvex::test::take(pcError);
}

bool hasStackLines(const std::string& sError) { return sError.find("\n at ") != std::string::npos; }

// The library loaded and started, and no code address looked up yet (a call
// that makes no error); exits 2 when that fails.
void startUpWithNothingLookedUp() {
    if (norvex::test::lib() == nullptr) std::_Exit(2);
    unsigned long long uLog = 0;
    char* pcError = nullptr;
    LIBFN(goParseParams)(const_cast<char*>(R"({"host":"127.0.0.1"})"), &pcError, &uLog);
    if (!norvex::test::take(pcError).empty()) std::_Exit(2);
}

// Exit statuses: 0 all went well; 2 set-up failed; 3 the reader was not
// held; 4 the parent's error had no stack lines; 5 no fork; 9 the watchdog;
// else the child's end (ForkChild.h: 6 it hung, 11 its error had no stack
// lines).
[[noreturn]] void forkWhileAThreadReadsModules() {
    const norvex::test::Watchdog watchdog(3 * HOLD_BOUND, "a fork beside the stack reader");
    startUpWithNothingLookedUp();
    moduleReadHold().arm();
    std::string sParentError;
    std::thread reader([&] { sParentError = parseError(); });
    if (!moduleReadHold().waitUntilHeld() || !norvex::test::waitUntilOthersSleep(HOLD_BOUND)) {
        moduleReadHold().release();
        reader.join();
        std::_Exit(3);
    }
    const pid_t pid = ::fork();
    if (pid == 0) std::quick_exit(hasStackLines(parseError()) ? 0 : 1);
    moduleReadHold().release();
    reader.join();
    if (pid < 0) std::_Exit(5);
    const int nChild = norvex::test::waitForChild(pid, HOLD_BOUND).failureCode();
    if (nChild >= 0) std::_Exit(nChild);
    std::_Exit(hasStackLines(sParentError) ? 0 : 4);
}

// Holds the C library's loader-list lock: a thread stays inside
// dl_iterate_phdr's callback until released (or the bound passes).
class LoaderListHold {
  public:
    void holdOnThisThread() {
        dl_iterate_phdr(
            [](dl_phdr_info*, size_t, void* pv) -> int {
                auto* p = static_cast<LoaderListHold*>(pv);
                std::unique_lock lock(p->m_mutex);
                p->m_bHeld = true;
                p->m_cv.notify_all();
                p->m_cv.wait_for(lock, HOLD_BOUND, [p] { return p->m_bReleased; });
                return 1;
            },
            this);
    }
    bool waitUntilHeld() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, HOLD_BOUND, [this] { return m_bHeld; });
    }
    void release() {
        const std::lock_guard lock(m_mutex);
        m_bReleased = true;
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bHeld = false, m_bReleased = false;
};

// Forks while another thread walks the loader's list, its lock held; the
// child exits 0 when childsCheck() holds, else 1. Exit statuses as above;
// 3: the lock was not held.
[[noreturn]] void forkBesideALoaderListWalk(const std::function<bool()>& childsCheck) {
    LoaderListHold hold;
    std::thread walker([&] { hold.holdOnThisThread(); });
    if (!hold.waitUntilHeld()) {
        hold.release();
        walker.join();
        std::_Exit(3);
    }
    const pid_t pid = ::fork();
    if (pid == 0) std::quick_exit(childsCheck() ? 0 : 1);
    hold.release();
    walker.join();
    if (pid < 0) std::_Exit(5);
    const int nChild = norvex::test::waitForChild(pid, HOLD_BOUND).failureCode();
    std::_Exit(nChild >= 0 ? nChild : 0);
}

[[noreturn]] void forkWhileAThreadWalksTheLoaderList() {
    const norvex::test::Watchdog watchdog(3 * HOLD_BOUND, "a fork beside a loader-list walk");
    startUpWithNothingLookedUp();
    forkBesideALoaderListWalk([] { return hasStackLines(parseError()); });
}

// The error text of parseError made inside a function of the module whose
// debug information only libbacktrace reads.
std::string parseErrorThrough(void (*through)(void (*)(void*), void*)) {
    std::string s;
    through([](void* p) { *static_cast<std::string*>(p) = parseError(); }, &s);
    return s;
}

// Whether an error's stack lines name the module's function, with its file.
bool namesModuleFunction(const std::string& sError, const std::string& sFunction) {
    return sError.find("\n at " + sFunction + " compressed_debug_module.c:") != std::string::npos;
}

// Exit statuses as forkBesideALoaderListWalk's; 4: the parent's error did
// not name the module's function.
[[noreturn]] void forkBesideALoaderListWalkThroughAnUnreadableModule(bool bLookedUpBefore) {
    const norvex::test::Watchdog watchdog(3 * HOLD_BOUND,
                                          "a fork beside a loader-list walk, a module unread");
    startUpWithNothingLookedUp();
    if (bLookedUpBefore && !namesModuleFunction(parseErrorThrough(norvexThroughCompressedFirst),
                                                "norvexThroughCompressedFirst"))
        std::_Exit(4);
    // An address of the module not looked up before the fork.
    forkBesideALoaderListWalk([bLookedUpBefore] {
        const std::string s = parseErrorThrough(norvexThroughCompressedSecond);
        return hasStackLines(s) &&
               namesModuleFunction(s, "norvexThroughCompressedSecond") == bLookedUpBefore;
    });
}

}  // namespace fork_stack

// Seen by the library only if exported: the program is built with hidden
// symbols.
extern "C" __attribute__((visibility("default"))) int madvise(void* p, size_t n,
                                                              int nAdvice) noexcept {
    norvex::test::moduleReadHold().advise(nAdvice);
    return static_cast<int>(::syscall(SYS_madvise, p, n, nAdvice));
}

TEST(ExportedForkStack, AChildForkedWhileAThreadReadsModulesGetsItsStackLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fork_stack::forkWhileAThreadReadsModules(), ::testing::ExitedWithCode(0), "");
}

// A fork while another thread of the host walks the loader's list leaves
// that list's lock held in the child: the child's first error still comes
// back, with its stack lines.
TEST(ExportedForkStack, AChildForkedWhileAThreadWalksTheLoaderListGetsItsError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fork_stack::forkWhileAThreadWalksTheLoaderList(), ::testing::ExitedWithCode(0), "");
}

// A module whose debug information this library's reader cannot read has
// its frames read by libbacktrace, whose first look-up walks the loader's
// list (and reads every module). A child forked while another thread walks
// that list takes that road only where the parent's walk was over before
// the fork: its stack lines then name the module's function, one the parent
// never looked up; without that walk its error comes back at once, the
// module's frame unknown, rather than waiting on the lock for ever.
TEST(ExportedForkStack, AChildReadsAnUnreadableModulesFramesOnlyAfterTheParentsWalk) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool bLookedUpBefore : {true, false}) {
        SCOPED_TRACE(bLookedUpBefore ? "looked up before the fork" : "never looked up");
        EXPECT_EXIT(fork_stack::forkBesideALoaderListWalkThroughAnUnreadableModule(bLookedUpBefore),
                    ::testing::ExitedWithCode(0), "");
    }
}
