// Fetching a large result through the exported functions, as the wrappers do:
// 1,000,000 rows of mixed columns (INTEGER, BIGINT, DECIMAL(12,2),
// VARCHAR(40), TIMESTAMP(6), FLOAT, some NULLs) from the test peer program in
// a process of its own, through goFetchRow (one row per call), jsgoFetchRow
// and rgoFetchRows (10,000 rows per call, each block copied out and
// freed the way the family's wrapper does). Reported per row: the client
// process's CPU time (getrusage, user plus system, every thread of the
// library included) and the elapsed time.
//
// The shared library and the peer program are found beside this program, or
// through NORVEX_SHARED_LIBRARY and NORVEX_TESTPEER. NORVEX_BENCH_ROWS changes
// the row count, and NORVEX_BENCH_BLOCK_ROWS the rows a jsgoFetchRow or
// rgoFetchRows call asks for (1: one row a call, what each call on a result
// costs beside its rows).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/PeerProgram.h"
#include "ExportedLibrary.h"

namespace {

using norvex::bench::setting;
using norvex::bench::take;

long long rowCount() {
    const char* p = std::getenv("NORVEX_BENCH_ROWS");
    return p && *p ? std::atoll(p) : 1000000;
}

const unsigned char BIND_NONE[1] = {'Z'};

unsigned long long request(unsigned long long uConn, const std::string& sSQL) {
    char* pcError = nullptr;
    unsigned long long uRows = 0;
    LIBFN(goCreateRows)
    (0, uConn, const_cast<char*>(sSQL.c_str()), 1, const_cast<unsigned char*>(BIND_NONE), &pcError,
     &uRows);
    if (pcError) throw std::runtime_error(sSQL + ": " + take(pcError));
    return uRows;
}

// The peer program makes these rows up without a database, so its own time
// stays small beside the client's.
std::string selectText() {
    return "SELECT * FROM PEER_MIXED_ROWS(" + std::to_string(rowCount()) + ")";
}

void closeRows(unsigned long long uRows) {
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    if (pcError) throw std::runtime_error("goCloseRows: " + take(pcError));
}

// One peer program and one connection for every benchmark.
struct Setup {
    norvex::test::PeerProgram peer{setting("NORVEX_TESTPEER", "norvex-testpeer"), "--mixed-rows"};
    unsigned long long uConn = 0;

    Setup() {
        if (peer.port() == 0) throw std::runtime_error("the peer program did not start");
        uConn = norvex::bench::connectToPeer(peer.port());
        // One unmeasured pass, so that every family meets a warm heap.
        const unsigned long long uRows = request(uConn, selectText());
        for (int i = 0; i < 100000; ++i) {
            char* pcWarm = nullptr;
            void* p = nullptr;
            long long nBytes = 0;
            LIBFN(jsgoFetchRow)(0, uRows, &pcWarm, &nBytes, &p, 10000);
            if (pcWarm) throw std::runtime_error("jsgoFetchRow: " + take(pcWarm));
            if (!p) break;
            LIBFN(jsgoFreePointer)(0, p);
        }
        closeRows(uRows);
    }
    ~Setup() { norvex::bench::closeConnection(uConn); }
};

Setup& setup() { return norvex::bench::keptSetup<Setup>(); }

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs one whole fetch of the table with fetchAll (which returns the number
// of rows it saw) and reports the per-row figures.
template <class F>
void measure(benchmark::State& state, F fetchAll) {
    Setup& s = setup();
    long long nRows = 0;
    double dCpu = 0, dWall = 0;
    for (auto _ : state) {
        const double dCpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const unsigned long long uRows = request(s.uConn, selectText());
        nRows += fetchAll(uRows);
        closeRows(uRows);
        dWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        dCpu += cpuSeconds() - dCpu0;
    }
    if (nRows != rowCount() * (long long)state.iterations())
        state.SkipWithError(("fetched " + std::to_string(nRows) + " rows").c_str());
    state.counters["rows"] = double(nRows);
    state.counters["cpu_ns_per_row"] = dCpu * 1e9 / double(nRows ? nRows : 1);
    state.counters["wall_ns_per_row"] = dWall * 1e9 / double(nRows ? nRows : 1);
}

long long blockRows() {
    static const long long n = [] {
        const char* p = std::getenv("NORVEX_BENCH_BLOCK_ROWS");
        return p && *p ? std::max(1LL, std::atoll(p)) : 10000LL;
    }();
    return n;
}

void BM_goFetchRow(benchmark::State& state) {
    measure(state, [](unsigned long long uRows) {
        long long n = 0;
        for (;;) {
            char* pcError = nullptr;
            void* p = nullptr;
            int nBytes = 0;
            LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &p);
            if (pcError) throw std::runtime_error("goFetchRow: " + take(pcError));
            if (!p) return n;
            benchmark::DoNotOptimize(static_cast<char*>(p)[nBytes - 1]);
            LIBFN(goFreePointer)(0, p);
            ++n;
        }
    });
}

// Rows in a block: the 'Z' bytes that end rows are counted by walking the
// tags (a 'Z' inside a text is no row end).
long long rowsInBlock(const unsigned char* p, size_t n, bool bLittleEndian) {
    long long nRows = 0;
    const auto len8 = [&](size_t u) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(p[u + size_t(i)]) << (bLittleEndian ? 8 * i : 8 * (7 - i));
        return size_t(v);
    };
    for (size_t u = 0; u + 1 < n;) {  // the last byte is the block's own 'Z'
        switch (p[u++]) {
            case 'I':
                u += 4;
                break;
            case 'D':
                u += 8;
                break;
            case 'L':
                u += bLittleEndian ? 8 + len8(u) : 8;
                break;
            case 'N':
                break;
            case 'Z':
                ++nRows;
                break;
            default:
                u += 8 + len8(u);
                break;  // texts and bytes
        }
    }
    return nRows;
}

void BM_jsgoFetchRow(benchmark::State& state) {
    measure(state, [](unsigned long long uRows) {
        long long n = 0;
        for (;;) {
            char* pcError = nullptr;
            void* p = nullptr;
            long long nBytes = 0;
            LIBFN(jsgoFetchRow)(0, uRows, &pcError, &nBytes, &p, blockRows());
            if (pcError) throw std::runtime_error("jsgoFetchRow: " + take(pcError));
            if (!p) return n;
            const long long nBlock =
                rowsInBlock(static_cast<unsigned char*>(p), size_t(nBytes), false);
            n += nBlock;
            LIBFN(jsgoFreePointer)(0, p);
            if (nBlock < blockRows()) return n;
        }
    });
}

void BM_rgoFetchRows(benchmark::State& state) {
    measure(state, [](unsigned long long uRows) {
        long long n = 0;
        unsigned long long uLog = 0;
        unsigned char desired[8] = {};
        for (int i = 0; i < 8; ++i) desired[i] = uint8_t(uint64_t(blockRows()) >> (8 * (7 - i)));
        std::vector<unsigned char> dest;
        for (;;) {
            int nErr = 0;
            unsigned long long uErr = 0;
            long long nRowCount = 0, nBytes = 0;
            void* p = nullptr;
            LIBFN(rgoFetchRows)(&uLog, &uRows, &nErr, &uErr, &nRowCount, desired, &nBytes, &p);
            if (nErr) throw std::runtime_error("rgoFetchRows failed");
            if (!p) return n;
            // As the R wrapper does: copy the block into R's raw vector, which frees it.
            dest.resize(size_t(nBytes));
            int nCount = int(nBytes);
            unsigned long long uPtr = reinterpret_cast<uintptr_t>(p);
            LIBFN(rgoFreeRawPointer)(&uLog, &nCount, &uPtr, dest.data());
            benchmark::DoNotOptimize(dest.data());
            n += nRowCount;
            if (nRowCount < blockRows()) return n;
        }
    });
}

}  // namespace

BENCHMARK(BM_goFetchRow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jsgoFetchRow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rgoFetchRows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
