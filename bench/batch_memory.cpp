// One goCreateRows of a batch of six mixed columns (INTEGER, VARCHAR(40),
// BIGINT, FLOAT, DECIMAL(18,4), DATE, some NULLs) into the test peer program
// (its in-memory database, a process of its own), as a plain batch, as a
// one-session load of the same rows, and as a plain batch whose middle row's
// text is 40,000 bytes long (every text of its column then goes as a
// deferred LOB, which the peer asks for; loads refuse such rows), each call
// in a fresh process of its own (this program started again with
// --child=...):
// - the peak resident growth of the call above the process before it (the
//   caller's tagged buffer, the library loaded, the connection made), beside
//   the caller's buffer;
// - the process's CPU during the call (every thread) a row, and the calling
//   thread's alone;
// - the call's wall time, and of it what the calling thread did not spend
//   on its own work: its waits on the peer's replies (the peer's work and the
//   transfer).
// The smallest size runs by default ($NORVEX_BENCH_ROWS, else 100,000 rows);
// $NORVEX_BENCH_SIZES (e.g. "100000,1000000,2000000,10000000") runs those.
// The shared library and the peer program are found beside this program,
// or through NORVEX_SHARED_LIBRARY and NORVEX_TESTPEER.
//
// One run (Release, 8 cores shared with builds at a load of about 10; CPU
// is the process's during the call, every thread; waits = wall less the
// calling thread's CPU), the plain batch before (every row converted, then
// the segments sent; 597274f) -> after (each segment converted as sent):
//   rows        buffer   plain: peak growth, CPU a row, wall, waits
//   100,000      7.8 MB  61.2 -> 11.3 MB; 6.81 -> 2.84 us; 1.8 -> 1.4 s; 1.1 s
//   1,000,000   78.6 MB  569 -> 11.8 MB; 4.09 -> 1.44 us; 11.7 -> 9.4 s; 8.0 s
//   2,000,000  158 MB    1,137 -> 11.9 MB; 4.92 -> 1.47 us; 24.2 -> 16.4 s; 13.5 s
//   10,000,000 796 MB    (before not run) 11.5 MB; 1.72 us; 103 s; 86 s
// The one-session load of the same rows, the same run: 11.7, 11.6, 11.7 and
// 11.8 MB; 2.68, 1.67, 1.35 and 1.45 us a row; 0.55, 4.1, 7.3 and 33.8 s.
// The plain batch's wall time is mostly its waits on each segment's reply:
// the peer runs every row as a statement of its own and answers each.
//
// Two batches whose first row misleads, each a plain batch below the decode
// budget by what its first row says (one run, Release, 8 shared cores,
// before: 199a894, every row taken as long as the first, and a segment's
// converted values held to the batch's end -> after):
// - a 7.4 MB buffer of a 2-value first row and 7,700 rows of 1,000 NULLs,
//   refused for its rows' lengths: peak growth 537 -> 16.3 MB (the 16 MB
//   are the error's stack lines read from the library's file), wall 2.47 ->
//   0.034 s;
// - 80,000 rows of (INTEGER, a 1-byte text) with the text bound as
//   CHAR(1000) (a 1.2 MB buffer, 80 MB converted): peak growth 99.2 ->
//   20.9 MB, wall 1.56 -> 1.28 s.
#include <benchmark/benchmark.h>
#include <time.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/PeerProgram.h"
#include "BenchRows.h"
#include "ChildProcess.h"
#include "CpuTime.h"
#include "ExportedLibrary.h"

namespace {

using norvex::bench::ChildResult;
using norvex::bench::printChildValue;
using norvex::bench::runChild;
using norvex::bench::setting;
using norvex::bench::take;
using Bytes = std::vector<uint8_t>;

const char* const INSERT = "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)";

// ---- the child process ----

void putBE(Bytes& b, uint64_t u, int nBytes) {
    for (int i = nBytes - 1; i >= 0; --i) b.push_back(uint8_t(u >> (8 * i)));
}
void putCounted(Bytes& b, char cTag, const std::string& s) {
    b.push_back(uint8_t(cTag));
    putBE(b, s.size(), 8);
    b.insert(b.end(), s.begin(), s.end());
}

// The caller's rows in the tagged format, as a wrapper hands them over;
// bLob: the middle row's text is long enough to go as a deferred LOB.
Bytes callersRows(size_t nRows, bool bLob) {
    Bytes b;
    b.reserve(nRows * 82 + 1);
    for (size_t i = 0; i < nRows; ++i) {
        b.push_back('I');
        putBE(b, uint32_t(i), 4);
        putCounted(
            b, 'S',
            bLob && i == nRows / 2 ? std::string(40000, 'L') : "customer-" + std::to_string(i));
        if (i % 7 == 0) {
            b.push_back('N');
        } else {
            b.push_back('L');
            putBE(b, uint64_t(i) * 1000003, 8);
        }
        if (i % 11 == 0) {
            b.push_back('N');
        } else {
            b.push_back('D');
            putBE(b, std::bit_cast<uint64_t>(double(i) / 3), 8);
        }
        if (i % 13 == 0)
            b.push_back('N');
        else
            putCounted(b, 'M', std::to_string(i % 100000) + "." + std::to_string(i % 10000));
        putCounted(b, 'U', "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10));
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

[[noreturn]] void fail(const std::string& s) {
    std::fprintf(stderr, "child: %s\n", s.c_str());
    std::exit(2);
}

unsigned long long connect(int nPort, bool bLoad) {
    const std::string s = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(nPort) +
                          "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"user\":\"client\","
                          "\"password\":\"client-pw\"" +
                          (bLoad ? ",\"sessions\":\"1\"}" : "}");
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    LIBFN(goCreateConnection)
    (0, const_cast<char*>("bench-1.0"), const_cast<char*>(s.c_str()), &pcError, &uConn);
    if (pcError) fail("connect: " + take(pcError));
    return uConn;
}

// A buffer the plan refuses: a first row of two values, then nRows rows of
// 1,000 NULLs each (one byte each in the buffer).
Bytes shortFirstRow(size_t nRows) {
    Bytes b;
    b.reserve(10 + nRows * 1001 + 1);
    for (int k = 0; k < 2; ++k) {
        b.push_back('I');
        putBE(b, 1, 4);
    }
    b.push_back('Z');
    for (size_t i = 0; i < nRows; ++i) {
        b.insert(b.end(), 1000, 'N');
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

// Rows of (INTEGER, a 1-byte text), the text bound as CHAR(1000): each
// value grows a thousandfold as it is converted.
Bytes paddedRows(size_t nRows) {
    Bytes b;
    b.reserve(nRows * 16 + 1);
    for (size_t i = 0; i < nRows; ++i) {
        b.push_back('I');
        putBE(b, uint32_t(i), 4);
        putCounted(b, 'S', std::string(1, char('a' + i % 26)));
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

// Runs sText with bind; the rows the request reports. psError: where a
// failure's text goes, else a failure ends the child.
unsigned long long run(unsigned long long uConn, const std::string& sText, const Bytes& bind,
                       std::string* psError = nullptr) {
    char* pcError = nullptr;
    unsigned long long uRows = 0, uCount = 0;
    LIBFN(goCreateRows)
    (0, uConn, const_cast<char*>(sText.c_str()), bind.size(), const_cast<uint8_t*>(bind.data()),
     &pcError, &uRows);
    if (pcError && psError) {
        *psError = take(pcError);
        return 0;
    }
    if (pcError) fail(take(pcError));
    LIBFN(goResultMetaData)(0, uRows, &pcError, &uCount, nullptr, nullptr, nullptr, nullptr);
    if (pcError) fail(take(pcError));
    LIBFN(goCloseRows)(0, uRows, &pcError);
    if (pcError) fail(take(pcError));
    return uCount;
}

double processCpuSeconds() { return norvex::bench::processCpuMs() / 1e3; }

// mode: 0 the plain batch, 1 the one-session load, 2 the plain batch with a
// deferred LOB column, 3 a buffer refused for its rows' lengths (nRows rows
// of 1,000 values below a first row of two), 4 rows bound as CHAR(1000).
int childInsert(int nPort, int nMode, size_t nRows) {
    const bool bLoad = nMode == 1;
    const Bytes bind = nMode == 3   ? shortFirstRow(nRows)
                       : nMode == 4 ? paddedRows(nRows)
                                    : callersRows(nRows, nMode == 2);
    (void)norvex::bench::lib();
    const unsigned long long uConn = connect(nPort, bLoad);
    // A table of its own: the peer's database outlives this process.
    const std::string sTable = "t" + std::to_string(::getpid());
    run(uConn,
        "CREATE TABLE " + sTable +
            (nMode == 4   ? " (i INTEGER, c CHAR(1000))"
             : nMode == 2 ? " (i INTEGER, v VARCHAR(64000), b BIGINT, f FLOAT, d DECIMAL(18,4), "
                            "dt DATE)"
                          : " (i INTEGER, v VARCHAR(40), b BIGINT, f FLOAT, d DECIMAL(18,4), "
                            "dt DATE)"),
        {'Z'});
    std::string sInsert = nMode >= 3 ? "INSERT INTO t VALUES (?, ?)" : INSERT;
    sInsert.replace(sInsert.find(" t "), 3, " " + sTable + " ");
    if (bLoad) sInsert = "{fn norvex_require_paraload}" + sInsert;
    if (nMode == 4) sInsert = "{fn norvex_parameter(2, CHAR(1000))}" + sInsert;
    const long nBeforeKb = norvex::bench::rssKb();
    norvex::bench::resetPeak();
    const double dCpu0 = processCpuSeconds(), dThread0 = norvex::bench::threadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::string sError;
    const unsigned long long uCount = run(uConn, sInsert, bind, nMode == 3 ? &sError : nullptr);
    const double dWall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double dCpu = processCpuSeconds() - dCpu0;
    const double dThread = norvex::bench::threadCpuSeconds() - dThread0;
    const long nPeakKb = norvex::bench::peakKb();
    if (nMode == 3 && sError.find("[Error 501]") == std::string::npos)
        fail("not refused for its rows' lengths: " + sError.substr(0, 300));
    if (nMode != 3 && uCount != nRows) fail("rows missing: " + std::to_string(uCount));
    run(uConn, "DROP TABLE " + sTable, {'Z'});
    norvex::bench::closeConnection(uConn);
    printChildValue("buffer_kb", double(bind.size()) / 1024);
    printChildValue("growth_kb", double(nPeakKb - nBeforeKb));
    printChildValue("cpu_s", dCpu);
    printChildValue("thread_cpu_s", dThread);
    printChildValue("wall_s", dWall);
    return 0;
}

// ---- the measuring side ----

norvex::test::PeerProgram& peer() {
    static norvex::test::PeerProgram p{setting("NORVEX_TESTPEER", "norvex-testpeer"), "--bulk"};
    return p;
}

// Arguments: rows, and the mode (childInsert).
void BM_BatchMemory(benchmark::State& state) {
    const int64_t nRows = state.range(0);
    const int64_t nMode = state.range(1);
    state.SetLabel(nMode == 1   ? "one-session load"
                   : nMode == 2 ? "plain batch, deferred LOBs"
                   : nMode == 3 ? "refused: a short first row, rows of 1,000 values"
                   : nMode == 4 ? "plain batch, 1-byte texts bound as CHAR(1000)"
                                : "plain batch");
    for (auto _ : state) {
        const ChildResult r = runChild({"--child=insert", std::to_string(peer().port()),
                                        std::to_string(nMode), std::to_string(nRows)});
        if (!r.bOk || peer().port() == 0) {
            state.SkipWithError("the inserting child failed");
            return;
        }
        const auto v = [&](const char* s) { return r.values.count(s) ? r.values.at(s) : 0.0; };
        state.counters["buffer_mb"] = v("buffer_kb") / 1024;
        state.counters["peak_growth_mb"] = v("growth_kb") / 1024;
        state.counters["cpu_us_per_row"] = v("cpu_s") * 1e6 / double(nRows);
        state.counters["thread_cpu_us_per_row"] = v("thread_cpu_s") * 1e6 / double(nRows);
        state.counters["wall_s"] = v("wall_s");
        state.counters["waits_s"] = v("wall_s") - v("thread_cpu_s");
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    std::vector<int64_t> a;
    if (const char* p = std::getenv("NORVEX_BENCH_SIZES"); p && *p) {
        for (const char* q = p; *q;) {
            char* pEnd = nullptr;
            const long long n = std::strtoll(q, &pEnd, 10);
            if (pEnd == q) break;
            if (n > 0) a.push_back(n);
            q = *pEnd ? pEnd + 1 : pEnd;
        }
    }
    if (a.empty()) a.push_back(int64_t(norvex::bench::benchRows(100000)));
    for (const int64_t n : a) {
        b->Args({n, 0});
        b->Args({n, 1});
        b->Args({n, 2});
    }
}
BENCHMARK(BM_BatchMemory)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
// The buffer whose first row is short (7,700 rows of 1,000 values, 7.4 MB)
// and the padded texts (80,000 rows, 1.2 MB, 80 MB converted): each below
// the decode budget by what its first row says, far above it decoded or
// converted whole.
BENCHMARK(BM_BatchMemory)
    ->Args({int64_t(norvex::bench::benchRows(7700)), 3})
    ->Args({int64_t(norvex::bench::benchRows(80000)), 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--child=insert") == 0)
        return childInsert(std::atoi(argv[2]), std::atoi(argv[3]), size_t(std::atoll(argv[4])));
    if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
