// A million mixed rows (INTEGER, BIGINT, DECIMAL(12,2), VARCHAR(40),
// TIMESTAMP(6), FLOAT, some NULLs) fetched over loopback from the test peer
// program, a process of its own, through three roads: the rows object's
// cells (Next), the rows object into tagged rows (the exported layer's road
// without its handles), and the exported jsgoFetchRow a thousand rows a call.
//
// Reported per road: the client's CPU time per row (getrusage, user and
// system, every thread of this process; the peer's CPU is its own), the
// growth of this process's peak resident memory during the fetch, and the
// size of one response bundle, which bounds what a fetch holds.
//
// The peer program is found beside this program (norvex-testpeer) or at
// $NORVEX_TESTPEER, and started with --mixed-rows; the shared library that
// ships is loaded from beside this program too (libnorvexsql.so).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/RowsTestAccess.h"
#include "native/RowPlan.h"
#include "native/TaggedBuffer.h"
#include "norvexsql.h"
#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "wire/params/ConParams.h"

extern char** environ;

namespace {

// $NORVEX_BENCH_ROWS replaces the million, to see what grows with the count.
const uint64_t ROW_COUNT = [] {
    const char* p = std::getenv("NORVEX_BENCH_ROWS");
    return p ? std::strtoull(p, nullptr, 10) : 1000000ull;
}();
constexpr long long ROWS_PER_CALL = 1000;
std::string query(uint64_t nRows) {
    return "SELECT * FROM PEER_MIXED_ROWS(" + std::to_string(nRows) + ")";
}
// Each road first runs once on a few rows, so that what happens once per
// process (the library's start-up, the first error's stack lines, the first
// buffers) is not counted.
constexpr uint64_t WARM_UP_ROWS = 2000;

// This program's folder, with its final slash.
std::string programFolder() {
    char ac[4096];
    const ssize_t n = ::readlink("/proc/self/exe", ac, sizeof ac - 1);
    if (n <= 0) return "./";
    const std::string s(ac, size_t(n));
    return s.substr(0, s.rfind('/') + 1);
}

double cpuSeconds();

// The shipped library's exported functions. Loading it starts a thread that
// reads the library's debug information for error stack lines after its
// start-up; that one-time work (and its memory) is let finish first: until
// this process's CPU time stands still (at most ten seconds).
void* library() {
    static void* h = [] {
        void* p = ::dlopen((programFolder() + "libnorvexsql.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        double dLast = cpuSeconds();
        for (int i = 0; i < 100; ++i) {
            ::usleep(100000);
            const double d = cpuSeconds();
            if (d - dLast < 0.002) break;
            dLast = d;
        }
        return p;
    }();
    return h;
}
#define LIBFN(name) (*reinterpret_cast<decltype(&::name)>(::dlsym(library(), #name)))

// The peer program: started once, ended when the benchmarks are done.
class peerProgram {
  public:
    static peerProgram& get() {
        static peerProgram s;
        return s;
    }
    uint16_t port() const { return m_uPort; }
    const std::string& problem() const { return m_sProblem; }
    ~peerProgram() {
        if (m_fdIn >= 0) ::close(m_fdIn);  // the peer ends when its input closes
        if (m_pid > 0) {
            int nStatus = 0;
            for (int i = 0; i < 50 && ::waitpid(m_pid, &nStatus, WNOHANG) == 0; ++i) {
                ::usleep(100000);
            }
            if (::waitpid(m_pid, &nStatus, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &nStatus, 0);
            }
        }
    }

  private:
    peerProgram() {
        std::string sPath;
        if (const char* p = std::getenv("NORVEX_TESTPEER")) {
            sPath = p;
        } else {
            sPath = programFolder() + "norvex-testpeer";
        }
        int fdIn[2], fdOut[2];
        if (::pipe2(fdIn, O_CLOEXEC) != 0 || ::pipe2(fdOut, O_CLOEXEC) != 0) {
            m_sProblem = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fdIn[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fdOut[1], 1);
        char* argv[] = {sPath.data(), const_cast<char*>("--mixed-rows"), nullptr};
        const int rc = ::posix_spawn(&m_pid, sPath.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fdIn[0]);
        ::close(fdOut[1]);
        m_fdIn = fdIn[1];
        if (rc != 0) {
            m_sProblem = "cannot start " + sPath + ": " + std::strerror(rc);
            m_pid = 0;
            ::close(fdOut[0]);
            return;
        }
        // "plain_port=N" ... "ready", within ten seconds.
        std::string sOut;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
        m_uPort = uint16_t(std::atoi(sOut.c_str() + u + 11));
    }

    pid_t m_pid = 0;
    int m_fdIn = -1;
    uint16_t m_uPort = 0;
    std::string m_sProblem;
};

std::string conParamsJson() {
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(peerProgram::get().port()) +
           "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"NONE\"}";
}

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The peak resident memory in kB (VmHWM), and its reset to the current size.
long peakKb() {
    std::ifstream f("/proc/self/status");
    std::string s;
    while (std::getline(f, s)) {
        if (s.rfind("VmHWM:", 0) == 0) return std::atol(s.c_str() + 6);
    }
    return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct fetchFigures {
    uint64_t nRows = 0;
    double dCpu = 0;
    long nPeakGrowthKb = 0;
    uint32_t uBundle = 0;
};

void report(benchmark::State& state, const fetchFigures& f) {
    state.counters["rows"] = double(f.nRows);
    state.counters["cpu_us_per_row"] = f.nRows ? f.dCpu * 1e6 / double(f.nRows) : 0;
    state.counters["peak_growth_MiB"] = double(f.nPeakGrowthKb) / 1024;
    state.counters["bundle_MiB"] = double(f.uBundle) / (1024 * 1024);
}

// Runs one fetch of the whole result through fn(rows), measured.
template <typename Fn>
fetchFigures fetchThroughRowsObject(benchmark::State& state, uint64_t nRows, Fn fn) {
    fetchFigures f;
    norvex::Result<norvex::ConParams> params = norvex::ParseConParams(conParamsJson());
    if (!params) {
        state.SkipWithError(params.error().text().c_str());
        return f;
    }
    norvex::ConnectionResult con = norvex::newNorvexConnection(std::move(params).value());
    if (con.err) {
        state.SkipWithError(con.err.text().c_str());
        return f;
    }
    const long nBaseKb = (resetPeak(), peakKb());
    const double dStart = cpuSeconds();
    norvex::RowsResult r =
        norvex::newNorvexRows(norvex::norvexStatement{con.con.get(), query(nRows)},
                              norvex::Context::background(), {}, true);
    if (r.err) {
        state.SkipWithError(r.err.text().c_str());
        return f;
    }
    f.nRows = fn(*r.rows);
    f.dCpu = cpuSeconds() - dStart;
    f.nPeakGrowthKb = peakKb() - nBaseKb;
    f.uBundle = norvex::NorvexRowsTestAccess::responseLimit(*r.rows);
    (void)r.rows->Close();
    (void)con.con->Close();
    return f;
}

void BM_FetchCells(benchmark::State& state) {
    if (!peerProgram::get().problem().empty()) {
        state.SkipWithError(peerProgram::get().problem().c_str());
        return;
    }
    const auto road = [](norvex::NorvexRows& rows) {
        std::vector<norvex::HostValue> cells;
        uint64_t n = 0;
        for (;;) {
            norvex::Result<bool> r = rows.Next(norvex::Context::background(), cells);
            if (!r || !*r) break;
            benchmark::DoNotOptimize(cells.data());
            ++n;
        }
        return n;
    };
    (void)fetchThroughRowsObject(state, WARM_UP_ROWS, road);
    fetchFigures f;
    for (auto _ : state) f = fetchThroughRowsObject(state, ROW_COUNT, road);
    report(state, f);
}

void BM_FetchTaggedRows(benchmark::State& state) {
    if (!peerProgram::get().problem().empty()) {
        state.SkipWithError(peerProgram::get().problem().c_str());
        return;
    }
    const auto road = [](norvex::NorvexRows& rows) {
        norvex::TaggedBuffer out;
        std::unique_ptr<norvex::rowPlan> plan;
        uint64_t n = 0;
        for (;;) {
            norvex::Result<norvex::NorvexRows::rowKind> kind =
                rows.nextRecord(norvex::Context::background());
            if (!kind || *kind != norvex::NorvexRows::rowKind::Record) break;
            if (!plan)
                plan = std::make_unique<norvex::rowPlan>(rows.metadata().m_aColumnMetadata, false,
                                                         false);
            if (plan->writeRow(out, rows.recordBytes())) break;
            // A block of rows is handed over and a new one begun.
            if (++n % ROWS_PER_CALL == 0) {
                benchmark::DoNotOptimize(out.data());
                out.clear();
            }
        }
        return n;
    };
    (void)fetchThroughRowsObject(state, WARM_UP_ROWS, road);
    fetchFigures f;
    for (auto _ : state) f = fetchThroughRowsObject(state, ROW_COUNT, road);
    report(state, f);
}

// One whole fetch through the exported functions; false after a failure.
bool fetchExported(benchmark::State& state, uint64_t nRows, fetchFigures& f) {
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    std::string sJson = conParamsJson();
    LIBFN(goCreateConnection)(0, const_cast<char*>("bench"), sJson.data(), &pcError, &uConn);
    if (pcError) {
        state.SkipWithError(pcError);
        LIBFN(goFreePointer)(0, pcError);
        return false;
    }
    const long nBaseKb = (resetPeak(), peakKb());
    const double dStart = cpuSeconds();
    unsigned long long uRows = 0;
    const std::string sQuery = query(nRows);
    LIBFN(goCreateRows)
    (0, uConn, const_cast<char*>(sQuery.c_str()), 1, const_cast<char*>("Z"), &pcError, &uRows);
    uint64_t n = 0;
    while (!pcError) {
        long long nBytes = 0;
        void* pBlock = nullptr;
        LIBFN(jsgoFetchRow)(0, uRows, &pcError, &nBytes, &pBlock, ROWS_PER_CALL);
        if (!pBlock) break;
        benchmark::DoNotOptimize(static_cast<const uint8_t*>(pBlock)[nBytes - 1]);
        n += uint64_t(ROWS_PER_CALL);
        LIBFN(goFreePointer)(0, pBlock);
    }
    f.dCpu = cpuSeconds() - dStart;
    f.nPeakGrowthKb = peakKb() - nBaseKb;
    f.nRows = n;
    const bool bOk = pcError == nullptr;
    if (pcError) {
        state.SkipWithError(pcError);
        LIBFN(goFreePointer)(0, pcError);
    }
    LIBFN(goCloseRows)(0, uRows, &pcError);
    LIBFN(goFreePointer)(0, pcError);
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    LIBFN(goFreePointer)(0, pcError);
    return bOk;
}

void BM_FetchExportedBlocks(benchmark::State& state) {
    if (!peerProgram::get().problem().empty()) {
        state.SkipWithError(peerProgram::get().problem().c_str());
        return;
    }
    if (!library()) {
        state.SkipWithError(::dlerror());
        return;
    }
    fetchFigures f;
    if (!fetchExported(state, WARM_UP_ROWS, f)) return;
    for (auto _ : state) {
        if (!fetchExported(state, ROW_COUNT, f)) return;
    }
    report(state, f);
}

BENCHMARK(BM_FetchCells)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchTaggedRows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchExportedBlocks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
