// One 50 MB byte string bound to an INSERT and sent as a deferred LOB when
// the test peer program (a process of its own) asks for it, in chunks of the
// server's USING data limit less 100 bytes (1048400 bytes by default).
//
// Reported: the growth of this process's peak resident memory while the
// request runs, next to the value's own size (the caller's buffer is made
// before the measurement starts), and the client's CPU time. The value is
// sent from the caller's bytes: what grows is one chunk's message at a time.
//
// The peer program is found beside this program (norvex-testpeer) or at
// $NORVEX_TESTPEER.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "session/values/HostValue.h"
#include "wire/params/ConParams.h"

// Measures what it costs this client to insert one large byte string as a deferred LOB. The first
// use of peerProgram starts the peer and reads its port from its output, and the benchmark then
// connects to that port over loopback and creates a table. The passes each build a fresh value,
// reset the kernel's peak-memory mark, run the INSERT and read peak and CPU time before deleting
// the row. The peer lives in a function-local static, so it outlasts the benchmark and is stopped
// at program exit.
extern char** environ;

namespace {

// 52428800 bytes: with chunks of 1048400 bytes that is 50 full chunks and a last one of 8800.
constexpr size_t VALUE_BYTES = 50u << 20;

// Keeps the trailing slash, so a file name can be appended directly: "/a/b/prog" gives "/a/b/".
// readlink writes no terminating zero, hence the string built from the returned length.
std::string programFolder() {
    char ac[4096];
    const ssize_t n = ::readlink("/proc/self/exe", ac, sizeof ac - 1);
    if (n <= 0) return "./";
    const std::string s(ac, size_t(n));
    return s.substr(0, s.rfind('/') + 1);
}

// The peer program, started once and ended when its input closes.
class peerProgram {
  public:
    // A failed start is kept as well, not retried: check problem() before using port(), which
    // stays 0 after a failure.
    static peerProgram& get() {
        static peerProgram s;
        return s;
    }
    uint16_t port() const { return m_uPort; }
    const std::string& problem() const { return m_sProblem; }
    // Closing the pipe gives the peer end of file on its standard input. It then has about 5
    // seconds (50 waits of 100 ms) to leave before it is killed.
    ~peerProgram() {
        if (m_fdIn >= 0) ::close(m_fdIn);
        if (m_pid > 0) {
            int nStatus = 0;
            for (int i = 0; i < 50 && ::waitpid(m_pid, &nStatus, WNOHANG) == 0; ++i)
                ::usleep(100000);
            // 0 means still running. If the loop already reaped the child, this call returns -1
            // and the kill is skipped, so a reused process id is not signalled.
            if (::waitpid(m_pid, &nStatus, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &nStatus, 0);
            }
        }
    }

  private:
    peerProgram() {
        const char* pEnv = std::getenv("NORVEX_TESTPEER");
        std::string sPath = pEnv ? pEnv : programFolder() + "norvex-testpeer";
        int fdIn[2], fdOut[2];
        // Close-on-exec keeps this side's pipe ends out of the child. If the peer inherited the
        // write end of its own input, closing m_fdIn would not bring it end of file. The dup2
        // copies at 0 and 1 do not carry the flag.
        if (::pipe2(fdIn, O_CLOEXEC) != 0 || ::pipe2(fdOut, O_CLOEXEC) != 0) {
            m_sProblem = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fdIn[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fdOut[1], 1);
        char* argv[] = {sPath.data(), nullptr};
        // posix_spawn returns its error number, which is why strerror takes rc and not errno.
        const int rc = ::posix_spawn(&m_pid, sPath.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fdIn[0]);
        ::close(fdOut[1]);
        // Stored before rc is looked at, so the destructor closes it after a failed start too.
        m_fdIn = fdIn[1];
        if (rc != 0) {
            m_sProblem = "cannot start " + sPath + ": " + std::strerror(rc);
            m_pid = 0;
            ::close(fdOut[0]);
            return;
        }
        std::string sOut;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Output is gathered because one read may end in the middle of a line. The 200 ms poll
        // lets the 10 second limit be noticed while the peer is silent.
        while (sOut.find("ready\n") == std::string::npos &&
               std::chrono::steady_clock::now() < tEnd) {
            pollfd pfd{fdOut[0], POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0) continue;
            char ac[256];
            const ssize_t n = ::read(fdOut[0], ac, sizeof ac);
            if (n <= 0) break;
            sOut.append(ac, size_t(n));
        }
        ::close(fdOut[0]);
        const size_t u = sOut.find("plain_port=");
        if (sOut.find("ready\n") == std::string::npos || u == std::string::npos) {
            m_sProblem = "the peer program did not report its port: " + sOut;
            return;
        }
        // 11 is the length of "plain_port="; atoi stops at the first character that is not a
        // digit.
        m_uPort = uint16_t(std::atoi(sOut.c_str() + u + 11));
    }

    pid_t m_pid = 0;
    int m_fdIn = -1;
    uint16_t m_uPort = 0;
    std::string m_sProblem;
};

// User plus system time of all threads of this process; the peer's work is not in it.
double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The resident memory high-water mark in kB, or 0 when the line is not found.
long peakKb() {
    std::ifstream f("/proc/self/status");
    std::string s;
    while (std::getline(f, s)) {
        if (s.rfind("VmHWM:", 0) == 0) return std::atol(s.c_str() + 6);
    }
    return 0;
}
// On Linux, writing 5 here lowers the high-water mark to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ElicitFiftyMegabyteLob(benchmark::State& state) {
    if (!peerProgram::get().problem().empty()) {
        state.SkipWithError(peerProgram::get().problem().c_str());
        return;
    }
    const std::string sJson = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" +
                              std::to_string(peerProgram::get().port()) +
                              "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"NONE\"}";
    norvex::Result<norvex::ConParams> params = norvex::ParseConParams(sJson);
    if (!params) {
        state.SkipWithError(params.error().text().c_str());
        return;
    }
    norvex::ConnectionResult con = norvex::newNorvexConnection(std::move(params).value());
    if (con.err) {
        state.SkipWithError(con.err.text().c_str());
        return;
    }
    con.con->m_bLoggedOn = true;
    const auto exec = [&](const std::string& sSql, std::vector<norvex::NamedValue> a) {
        norvex::RowsResult r = norvex::newNorvexRows(
            {con.con.get(), sSql}, norvex::Context::background(), std::move(a), true);
        if (r.rows) (void)r.rows->Close();
        return r.err;
    };
    if (norvex::Error err = exec("CREATE TABLE lob_bench (id INTEGER, b BLOB)", {})) {
        state.SkipWithError(err.text().c_str());
        return;
    }
    long nPeakGrowthKb = 0;
    double dCpu = 0;
    int nId = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> aby(VALUE_BYTES);
        // Takes bits 24 to 31 of the product as a cheap varied pattern: i = 1 gives 158, i = 2
        // gives 316, cut to 60.
        for (size_t i = 0; i < aby.size(); ++i) aby[i] = uint8_t(i * 2654435761u >> 24);
        std::vector<norvex::NamedValue> a;
        a.push_back({"", 1, norvex::HostValue(int32_t(++nId))});
        // Moved, so no second 50 MiB buffer is made here.
        a.push_back({"", 2, norvex::HostValue::bytes(std::move(aby))});
        // The comma operator resets the mark before reading it. The value is already resident, so
        // it belongs to the baseline and not to the growth.
        const long nBaseKb = (resetPeak(), peakKb());
        const double dStart = cpuSeconds();
        state.ResumeTiming();
        norvex::Error err = exec("INSERT INTO lob_bench (id, b) VALUES (?, ?)", std::move(a));
        state.PauseTiming();
        dCpu = cpuSeconds() - dStart;
        // Read before the DELETE, so that request cannot raise the figure. The largest growth of
        // the passes is kept, while dCpu holds the last pass.
        nPeakGrowthKb = std::max(nPeakGrowthKb, peakKb() - nBaseKb);
        (void)exec("DELETE FROM lob_bench", {});
        state.ResumeTiming();
        if (err) {
            state.SkipWithError(err.text().c_str());
            break;
        }
    }
    state.counters["value_MiB"] = double(VALUE_BYTES) / (1024 * 1024);
    state.counters["peak_growth_MiB"] = double(nPeakGrowthKb) / 1024;
    state.counters["client_cpu_s"] = dCpu;
    (void)con.con->Close();
}
BENCHMARK(BM_ElicitFiftyMegabyteLob)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
