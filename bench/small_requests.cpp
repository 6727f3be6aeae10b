// The commonest thing a driver does, through the exported functions as a
// host program calls them, against the test peer program (a process of its
// own, so its work is not the client's):
// - SELECT 1: goCreateRows, goFetchRow until the end, goCloseRows;
// - a one-row INSERT of two bound values (an INTEGER and a VARCHAR);
// - opening a connection with logmech NONE (no logon mechanism) and closing it;
// - a cancel of a request that the server holds (figures of its own, below);
// - for instruction counts beside SELECT 1: a one-row INSERT of three bound
//   values and a fetch of 10,000 rows of five columns.
// With NORVEX_REQUESTS=n the requests run exactly n times (no timing rounds),
// so that two runs under callgrind of different n give the instructions of
// one request by their difference (scripts/bench_libpq.sh prints them).
// Reported per request: the client process's CPU (every thread of the library
// included), the threads the request created and the system calls it made,
// both counted by the kernel on the calling thread and every thread it starts
// (perf counters of the task_newtask and sys_enter tracepoints, over requests
// of their own before the timed ones; -1 where the kernel does not allow them).
//
// The shared library and the peer program are found beside this program, or
// through NORVEX_SHARED_LIBRARY and NORVEX_TESTPEER, so that one run can
// alternate two builds of the library (scripts/bench_libpq.sh does, beside
// libpq).
//
// Figures (Release, scripts/bench_libpq.sh, 5 rounds of 5,000 requests and
// 500 opens, client and server each on a core of its own of a shared 8-core
// machine at a load of 13-17, so the absolute times are high; medians, one
// run), client CPU a request as a ratio to libpq's, system calls, threads:
//   before (a watcher thread per exchange, a thread per connection attempt):
//     SELECT 1 1.77x, 22 calls, 1 thread; INSERT 1.89x, 22 calls, 1 thread;
//     open 0.69x, 46 calls, 2 threads.
//   after: SELECT 1 1.24x, 3 calls, 0 threads; INSERT 1.11x, 3 calls,
//     0 threads; open 0.35x, 15 calls, 0 threads (libpq: 3, 3 and 17 calls).
// A cancel of a held request, alternating the two builds: goCancelRequest
// takes 17 -> 40-49 us (it now moves the deadlines itself); the request
// returns 12.6-16.6 ms -> 4.8-8.1 ms after it on average.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "../tests/support/PeerProgram.h"
#include "CpuTime.h"
#include "ExportedLibrary.h"

namespace {

using norvex::bench::processCpuMs;
using norvex::bench::setting;
using norvex::bench::take;

// A kernel count of one tracepoint on the calling thread and on every thread
// it starts after the counter is opened (their counts are added when they end).
class TracepointCount {
  public:
    explicit TracepointCount(const char* sEvent) {
        std::ifstream f(std::string("/sys/kernel/tracing/events/") + sEvent + "/id");
        uint64_t uId = 0;
        if (!(f >> uId)) return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = uId;
        attr.inherit = 1;
        attr.exclude_hv = 1;
        m_fd = int(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~TracepointCount() {
        if (m_fd >= 0) ::close(m_fd);
    }
    TracepointCount(const TracepointCount&) = delete;
    TracepointCount& operator=(const TracepointCount&) = delete;

    // The count so far, or -1 when the kernel gave no counter.
    long long value() const {
        uint64_t u = 0;
        if (m_fd < 0 || ::read(m_fd, &u, sizeof u) != sizeof u) return -1;
        return (long long)u;
    }

  private:
    int m_fd = -1;
};

struct Counts {
    double dCpuMs = 0;
    long long nThreads = 0;
    long long nSyscalls = 0;
};

// Counts the threads and system calls of the calling thread and its threads.
class Meter {
  public:
    Meter() : m_threads("task/task_newtask"), m_syscalls("raw_syscalls/sys_enter") {}
    Counts now() const { return {processCpuMs(), m_threads.value(), m_syscalls.value()}; }

  private:
    TracepointCount m_threads, m_syscalls;
};

void check(char* pcError, const std::string& sWhat) {
    if (pcError) throw std::runtime_error(sWhat + ": " + take(pcError));
}

// One peer program for every benchmark, and a connection for the requests.
struct Setup {
    norvex::test::PeerProgram peer{setting("NORVEX_TESTPEER", "norvex-testpeer")};
    unsigned long long uConn = 0;

    Setup() {
        if (peer.port() == 0) throw std::runtime_error("the peer program did not start");
        uConn = norvex::bench::connectToPeer(peer.port());
        unsigned char z = 'Z';
        char* pcError = nullptr;
        unsigned long long uRows = 0;
        const char* sCreate = "CREATE TABLE SMALL_REQUESTS (N INTEGER, S VARCHAR(40))";
        LIBFN(goCreateRows)(0, uConn, const_cast<char*>(sCreate), 1, &z, &pcError, &uRows);
        check(pcError, sCreate);
        LIBFN(goCloseRows)(0, uRows, &pcError);
        check(pcError, "goCloseRows");
    }
    ~Setup() { norvex::bench::closeConnection(uConn); }
};

Setup& setup() { return norvex::bench::keptSetup<Setup>(); }

// A request and the rows it returns, fetched and freed as the go wrapper does.
void request(unsigned long long uConn, const char* sSQL, unsigned char* pBind, size_t nBind) {
    char* pcError = nullptr;
    unsigned long long uRows = 0;
    LIBFN(goCreateRows)(0, uConn, const_cast<char*>(sSQL), nBind, pBind, &pcError, &uRows);
    check(pcError, sSQL);
    for (;;) {
        void* p = nullptr;
        int nBytes = 0;
        LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &p);
        check(pcError, "goFetchRow");
        if (!p) break;
        benchmark::DoNotOptimize(static_cast<char*>(p)[nBytes - 1]);
        LIBFN(goFreePointer)(0, p);
    }
    LIBFN(goCloseRows)(0, uRows, &pcError);
    check(pcError, "goCloseRows");
}

// Requests whose threads and system calls are counted, before the timed
// ones: a counter that threads inherit makes creating a thread dearer, so
// the CPU figure is taken without them.
constexpr int COUNTED_REQUESTS = 20;

template <class F>
void measure(benchmark::State& state, F one) {
    one();  // a first one outside the figures: warm heap and caches
    Counts counted;
    {
        Meter meter;
        const Counts c0 = meter.now();
        for (int i = 0; i < COUNTED_REQUESTS; ++i) one();
        const Counts c1 = meter.now();
        counted = {0, c1.nThreads - c0.nThreads, c1.nSyscalls - c0.nSyscalls};
        if (c0.nThreads < 0) counted.nThreads = -COUNTED_REQUESTS;
        if (c0.nSyscalls < 0) counted.nSyscalls = -COUNTED_REQUESTS;
    }
    const double dCpu0 = processCpuMs();
    for (auto _ : state) one();
    const double n = double(state.iterations());
    state.counters["client_cpu_us_per_request"] = (processCpuMs() - dCpu0) * 1e3 / n;
    state.counters["threads_per_request"] = double(counted.nThreads) / COUNTED_REQUESTS;
    state.counters["syscalls_per_request"] = double(counted.nSyscalls) / COUNTED_REQUESTS;
}

void BM_SelectOne(benchmark::State& state) {
    const unsigned long long uConn = setup().uConn;
    unsigned char z = 'Z';
    measure(state, [&] { request(uConn, "SELECT 1", &z, 1); });
}

// The bind buffer of one row (INTEGER 42, VARCHAR "small request") in the go
// family's byte order (big-endian): each value tagged, 'Z' ends the row and
// the rows.
std::string twoValues() {
    std::string s;
    s += 'I';
    s += std::string("\0\0\0\x2a", 4);
    const std::string sText = "small request";
    s += 'S';
    for (int i = 7; i >= 0; --i) s += char((sText.size() >> (8 * i)) & 0xff);
    s += sText;
    s += "ZZ";
    return s;
}

// Three values (INTEGER 7, VARCHAR "three values", FLOAT 2.5), as twoValues.
std::string threeValues() {
    std::string s = twoValues();
    s.resize(5);
    const std::string sText = "three values";
    s += 'S';
    for (int i = 7; i >= 0; --i) s += char((sText.size() >> (8 * i)) & 0xff);
    s += sText;
    s += 'D';
    s += std::string("\x40\x04\0\0\0\0\0\0", 8);
    s += "ZZ";
    s[4] = 7;
    return s;
}

void BM_InsertThreeValues(benchmark::State& state) {
    const unsigned long long uConn = setup().uConn;
    static const bool bTable = [&] {
        unsigned char z = 'Z';
        request(uConn, "CREATE TABLE THREE_VALUES (N INTEGER, S VARCHAR(40), F FLOAT)", &z, 1);
        return true;
    }();
    (void)bTable;
    std::string sBind = threeValues();
    measure(state, [&] {
        request(uConn, "INSERT INTO THREE_VALUES VALUES (?, ?, ?)",
                reinterpret_cast<unsigned char*>(sBind.data()), sBind.size());
    });
}

// 10,000 rows of five columns (INTEGER, INTEGER, VARCHAR, FLOAT, INTEGER),
// made up by the peer's database, fetched one row a call.
void BM_FetchTenThousandRows(benchmark::State& state) {
    const unsigned long long uConn = setup().uConn;
    unsigned char z = 'Z';
    measure(state, [&] {
        request(uConn,
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
                "SELECT x, x * 3, 'row ' || x, x * 0.5, x % 7 FROM c",
                &z, 1);
    });
}

void BM_InsertTwoValues(benchmark::State& state) {
    const unsigned long long uConn = setup().uConn;
    std::string sBind = twoValues();
    measure(state, [&] {
        request(uConn, "INSERT INTO SMALL_REQUESTS VALUES (?, ?)",
                reinterpret_cast<unsigned char*>(sBind.data()), sBind.size());
    });
}

void BM_ConnectNoLogon(benchmark::State& state) {
    const int nPort = setup().peer.port();
    measure(state, [&] {
        const unsigned long long uConn = norvex::bench::connectToPeer(nPort);
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        check(pcError, "goCloseConnection");
    });
}

// A request that the server holds (a long statement) cancelled from another
// thread, as a wrapper's cancel does; the server answers the Abort at once.
// Reported: how long goCancelRequest took, and how long after the cancel the
// cancelled goCreateRows returned (with its 530).
void BM_CancelHeldRequest(benchmark::State& state) {
    const unsigned long long uConn = setup().uConn;
    const char* sLong =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
        "SELECT COUNT(*) FROM c";
    using Clock = std::chrono::steady_clock;
    double dCancelUs = 0, dReturnUs = 0, dMaxReturnUs = 0;
    for (auto _ : state) {
        std::string sError;
        Clock::time_point tReturned;
        std::thread t([&] {
            unsigned char z = 'Z';
            char* pcError = nullptr;
            unsigned long long uRows = 0;
            LIBFN(goCreateRows)(0, uConn, const_cast<char*>(sLong), 1, &z, &pcError, &uRows);
            tReturned = Clock::now();
            sError = take(pcError);
            if (sError.empty()) {
                LIBFN(goCloseRows)(0, uRows, &pcError);
                take(pcError);
            }
        });
        // Time for the request to reach the server, which then holds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Clock::time_point t0 = Clock::now();
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        const Clock::time_point t1 = Clock::now();
        check(pcError, "goCancelRequest");
        t.join();
        if (sError.find("[Error 530]") == std::string::npos) {
            state.SkipWithError(("not cancelled: " + sError.substr(0, 200)).c_str());
            return;
        }
        dCancelUs += std::chrono::duration<double, std::micro>(t1 - t0).count();
        const double dReturn = std::chrono::duration<double, std::micro>(tReturned - t0).count();
        dReturnUs += dReturn;
        dMaxReturnUs = std::max(dMaxReturnUs, dReturn);
    }
    const double n = double(state.iterations());
    state.counters["cancel_call_us"] = dCancelUs / n;
    state.counters["request_return_after_cancel_us"] = dReturnUs / n;
    state.counters["request_return_after_cancel_max_us"] = dMaxReturnUs;
}

}  // namespace

// NORVEX_REQUESTS=n: exactly n requests, for instruction counts.
void fixedCount(benchmark::internal::Benchmark* b) {
    const char* p = std::getenv("NORVEX_REQUESTS");
    if (p && std::atol(p) > 0) b->Iterations(std::atol(p));
}

BENCHMARK(BM_SelectOne)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply(fixedCount);
BENCHMARK(BM_InsertTwoValues)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply(fixedCount);
BENCHMARK(BM_InsertThreeValues)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply(fixedCount);
BENCHMARK(BM_FetchTenThousandRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(fixedCount);
BENCHMARK(BM_ConnectNoLogon)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CancelHeldRequest)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
