// A host that used the library forks: the child connects, runs a request
// and exits, running the library's clean-up, as a host with no library
// threads of its own would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "exported_support.h"
#include "support/PeerProgram.h"

namespace {

using namespace std::chrono_literals;
using norvex::test::take;

constexpr auto CHILD_EXIT_BOUND = 60s;

// Connects to the peer, runs SELECT 1 and closes; false on any error.
bool connectAndSelectOne(int nPort) {
    return norvex::test::connectRunAndClose(
        norvex::test::ConParamsJson::plain(nPort).logmech("NONE").text());
}

// Waits for the child within CHILD_EXIT_BOUND. The exit status the calling
// process ends with for what the child did: none (-1) when it exited with 0;
// 6 when it did not exit (it is killed), 7 when it ended otherwise, 10 + n
// when it exited with n, 20 + n when it died of signal n.
int childOutcome(pid_t pid) {
    int nStatus = 0;
    pid_t done = 0;
    const auto tEnd = std::chrono::steady_clock::now() + CHILD_EXIT_BOUND;
    while ((done = ::waitpid(pid, &nStatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(10ms);
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &nStatus, 0);
        return 6;
    }
    if (WIFSIGNALED(nStatus)) return 20 + WTERMSIG(nStatus);
    if (!WIFEXITED(nStatus)) return 7;
    if (WEXITSTATUS(nStatus) != 0) return 10 + WEXITSTATUS(nStatus);
    return -1;
}

// The peer runs as a program of its own, so that this process has no
// thread but what the library leaves behind when it forks. Exit statuses:
// 0 when the child ran its request and exited normally; others name the
// step that went wrong (10 + n: the child exited with n, 20 + n: the child
// died of signal n).
[[noreturn]] void forkAfterUsingTheLibrary() {
    norvex::test::PeerProgram peer(std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer");
    if (peer.port() == 0) std::_Exit(2);
    if (norvex::test::lib() == nullptr) std::_Exit(3);
    if (!connectAndSelectOne(peer.port())) std::_Exit(4);
    const pid_t pid = ::fork();
    if (pid == -1) std::_Exit(5);
    if (pid == 0) {
        if (!connectAndSelectOne(peer.port())) std::_Exit(1);
        std::exit(0);  // the library's clean-up runs in the child
    }
    if (const int nOutcome = childOutcome(pid); nOutcome >= 0) std::_Exit(nOutcome);
    // The parent goes on too.
    if (!connectAndSelectOne(peer.port())) std::_Exit(8);
    std::exit(0);
}

// Forks as soon as the library is loaded, while its start-up may still
// run: the child, which has none of its parent's threads, finds the tables
// built, validates parameters and exits. Exit statuses as above; 3: the
// library did not load, 5: no fork.
[[noreturn]] void forkRightAfterLoading() {
    if (norvex::test::lib() == nullptr) std::_Exit(3);
    const pid_t pid = ::fork();
    if (pid == -1) std::_Exit(5);
    if (pid == 0) {
        char* pcError = nullptr;
        unsigned long long uLog = 0;
        LIBFN(goParseParams)(const_cast<char*>("{\"host\":\"127.0.0.1\"}"), &pcError, &uLog);
        if (pcError) std::_Exit(1);
        std::exit(0);  // the library's clean-up runs in the child
    }
    if (const int nOutcome = childOutcome(pid); nOutcome >= 0) std::_Exit(nOutcome);
    std::exit(0);
}

}  // namespace

// A host that forks right after loading the library (a pre-forking server
// loads its modules first): the child runs and exits, and does not wait on
// the start-up thread that only its parent has.
TEST(ExportedFork, AChildForkedRightAfterLoadingRunsAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkRightAfterLoading(), ::testing::ExitedWithCode(0), "");
}

// Run in a process of its own (this program run again), whose test peer is a
// program too: a fork from a process with the in-process peer's threads
// could leave one of their locks held in the child.
TEST(ExportedFork, AChildOfAHostThatUsedTheLibraryRunsRequestsAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forkAfterUsingTheLibrary(), ::testing::ExitedWithCode(0), "");
}
