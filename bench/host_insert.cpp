// Batched insert as a host program does it: the shared library's goCreateRows
// called by name with a tagged bind buffer for every batch of 10,000 mixed
// rows (INTEGER, BIGINT, DECIMAL(12,2), VARCHAR(40), TIMESTAMP(6), FLOAT,
// about 5% NULLs) into the test peer program (a process of its own, over
// TCP), then one text and one byte value of many megabytes bound alone.
//
// The insert runs for the three kinds of host that exist, each in a process
// of its own when filtered alone (the C library's heap thresholds move with
// what the host frees, and stay moved): one buffer reused for every batch;
// an exact-size copy made for each batch and freed after it (what a Go host
// does with C.CBytes and C.free); a fresh buffer grown for each batch and
// freed after it.
//
// Reported: the calling thread's CPU in the library (CLOCK_THREAD_CPUTIME_ID
// around goCreateRows and goCloseRows; building or copying the bind buffer
// is the host's and not counted) per row, and the process's page faults
// (getrusage) per batch, for a first pass on a new connection (cold) and a
// second pass on the same connection (warm), and of the cold pass's first
// batch alone (every page the connection keeps for batches is fresh then: on
// a virtual machine a page fault can cost tens of microseconds); for the
// long values, the growth of the process's peak resident memory per
// megabyte bound (the caller's buffer is made before the measurement) and
// the thread's CPU per megabyte.
//
// The argument is the size: rows for the insert, megabytes for the long
// values; the smallest sizes run in a moment. The shared library and the peer
// program are found beside this program, or through NORVEX_SHARED_LIBRARY and
// NORVEX_TESTPEER (so that one run can alternate two builds of the library).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/PeerProgram.h"
#include "ExportedLibrary.h"

namespace {

using norvex::bench::peakKb;
using norvex::bench::resetPeak;
using norvex::bench::setting;
using norvex::bench::take;

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long pageFaults() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

// A tagged bind buffer in the go family's byte order (big-endian), grown
// with malloc as a host's cgo code would.
class bindBuffer {
  public:
    explicit bindBuffer(size_t nReserve) : m_p(static_cast<unsigned char*>(std::malloc(nReserve))) {
        m_nCapacity = m_p ? nReserve : 0;
    }
    ~bindBuffer() { std::free(m_p); }
    bindBuffer(const bindBuffer&) = delete;
    bindBuffer& operator=(const bindBuffer&) = delete;

    void tag(char c) { put(&c, 1); }
    void be(uint64_t u, int nBytes) {
        unsigned char ab[8];
        for (int i = 0; i < nBytes; ++i) ab[i] = (unsigned char)(u >> (8 * (nBytes - 1 - i)));
        put(ab, size_t(nBytes));
    }
    void counted(char c, const void* p, size_t n) {
        tag(c);
        be(n, 8);
        put(p, n);
    }
    void counted(char c, const std::string& s) { counted(c, s.data(), s.size()); }

    unsigned char* data() { return m_p; }
    size_t size() const { return m_nSize; }
    // Empty, its storage kept.
    void clear() { m_nSize = 0; }

  private:
    void put(const void* p, size_t n) {
        if (m_nCapacity - m_nSize < n) {
            m_nCapacity = std::max(m_nCapacity * 2, m_nSize + n);
            m_p = static_cast<unsigned char*>(std::realloc(m_p, m_nCapacity));
            if (!m_p) throw std::bad_alloc();
        }
        std::memcpy(m_p + m_nSize, p, n);
        m_nSize += n;
    }

    unsigned char* m_p = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

constexpr size_t BATCH_ROWS = 10000;

// Rows [nFirst, nFirst + nRows): about one value in twenty is NULL, spread
// over the columns.
void appendRows(bindBuffer& b, size_t nFirst, size_t nRows) {
    char ac[64];
    for (size_t i = nFirst; i < nFirst + nRows; ++i) {
        const auto isNull = [i](size_t c) { return (i * 7 + c * 13) % 20 == 0 && i > 0; };
        b.tag('I');
        b.be(uint32_t(i), 4);
        if (isNull(1)) {
            b.tag('N');
        } else {
            b.tag('L');
            b.be(uint64_t(int64_t(i) * 1000003), 8);
        }
        if (isNull(2)) {
            b.tag('N');
        } else {
            const int n = std::snprintf(ac, sizeof ac, "%zu.%02zu", i % 1000000, 10 + i % 90);
            b.counted('M', ac, size_t(n));
        }
        if (isNull(3)) {
            b.tag('N');
        } else {
            const int n = std::snprintf(ac, sizeof ac, "customer-%zu-%s", i,
                                        &"abcdefghijklmnopqrstuvwxyz"[i % 20]);
            b.counted('S', ac, size_t(n));
        }
        if (isNull(4)) {
            b.tag('N');
        } else {
            const int n = std::snprintf(ac, sizeof ac, "2024-01-%02zu 10:%02zu:%02zu.%06zu",
                                        1 + i % 28, i % 60, (i / 60) % 60, i % 1000000);
            b.counted('X', ac, size_t(n));
        }
        if (isNull(5)) {
            b.tag('N');
        } else {
            const double d = double(i) / 3;
            uint64_t u;
            std::memcpy(&u, &d, 8);
            b.tag('D');
            b.be(u, 8);
        }
        b.tag('Z');
    }
    b.tag('Z');
}

struct callCost {
    double dCpu = 0;
    long nFaults = 0;
};

// One goCreateRows and its goCloseRows, measured on the calling thread.
callCost execute(unsigned long long uConn, const std::string& sSQL, unsigned char* pBind,
                 size_t nBind) {
    const long nFaults = pageFaults();
    const double d0 = threadCpuSeconds();
    char* pcError = nullptr;
    unsigned long long uRows = 0;
    LIBFN(goCreateRows)(0, uConn, const_cast<char*>(sSQL.c_str()), nBind, pBind, &pcError, &uRows);
    if (!pcError) LIBFN(goCloseRows)(0, uRows, &pcError);
    const callCost c{threadCpuSeconds() - d0, pageFaults() - nFaults};
    if (pcError) throw std::runtime_error(sSQL.substr(0, 60) + ": " + take(pcError));
    return c;
}

void execute(unsigned long long uConn, const std::string& sSQL) {
    unsigned char z = 'Z';
    execute(uConn, sSQL, &z, 1);
}

// One peer program and one connection per measurement.
struct session {
    norvex::test::PeerProgram peer{setting("NORVEX_TESTPEER", "norvex-testpeer")};
    unsigned long long uConn = 0;

    session() {
        if (peer.port() == 0) throw std::runtime_error("the peer program did not start");
        uConn = norvex::bench::connectToPeer(peer.port());
    }
    ~session() {
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        take(pcError);
    }
};

// How the host holds the bind buffer it passes.
enum class hostKind {
    Reused,     // one buffer, emptied and refilled for every batch
    CopyFreed,  // built in the host's own memory, copied to an exact-size block, freed after
    Fresh,      // a new buffer grown for each batch, freed after
};

// A host that binds batch after batch in its own way.
class host {
  public:
    explicit host(hostKind kind) : m_kind(kind) {}

    // One batch of rows [nFirst, nFirst + nRows), measured.
    callCost insert(unsigned long long uConn, size_t nFirst, size_t nRows) {
        static const std::string sSQL = "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)";
        switch (m_kind) {
            case hostKind::Reused:
                m_buffer.clear();
                appendRows(m_buffer, nFirst, nRows);
                return execute(uConn, sSQL, m_buffer.data(), m_buffer.size());
            case hostKind::CopyFreed: {
                m_buffer.clear();
                appendRows(m_buffer, nFirst, nRows);
                void* p = std::malloc(m_buffer.size());
                if (!p) throw std::bad_alloc();
                std::memcpy(p, m_buffer.data(), m_buffer.size());
                const callCost c =
                    execute(uConn, sSQL, static_cast<unsigned char*>(p), m_buffer.size());
                std::free(p);
                return c;
            }
            case hostKind::Fresh:
                break;
        }
        bindBuffer b(64 * 1024);
        appendRows(b, nFirst, nRows);
        return execute(uConn, sSQL, b.data(), b.size());
    }

  private:
    hostKind m_kind;
    // The reusing hosts' one buffer (for CopyFreed, memory that the host's
    // runtime keeps for itself).
    bindBuffer m_buffer{64 * 1024};
};

// One pass over nRows rows in batches; the figures of the pass, and of its
// first batch alone in pFirst.
callCost insertPass(host& h, unsigned long long uConn, size_t nRows, callCost* pFirst = nullptr) {
    callCost total;
    for (size_t nFirst = 0; nFirst < nRows; nFirst += BATCH_ROWS) {
        const callCost c = h.insert(uConn, nFirst, std::min(BATCH_ROWS, nRows - nFirst));
        if (nFirst == 0 && pFirst) *pFirst = c;
        total.dCpu += c.dCpu;
        total.nFaults += c.nFaults;
    }
    return total;
}

void hostBatchInsert(benchmark::State& state, hostKind kind) {
    const size_t nRows = size_t(state.range(0));
    const double dBatches = double((nRows + BATCH_ROWS - 1) / BATCH_ROWS);
    try {
        for (auto _ : state) {
            session s;
            host h(kind);
            execute(s.uConn,
                    "CREATE TABLE t (i INTEGER, b BIGINT, d DECIMAL(12,2), v VARCHAR(40), "
                    "ts TIMESTAMP(6), f FLOAT)");
            callCost first;
            const callCost cold = insertPass(h, s.uConn, nRows, &first);
            const callCost warm = insertPass(h, s.uConn, nRows);
            const double dFirstRows = double(std::min(BATCH_ROWS, nRows));
            state.counters["first_batch_us_per_row"] = first.dCpu * 1e6 / dFirstRows;
            state.counters["first_batch_faults"] = double(first.nFaults);
            state.counters["cold_us_per_row"] = cold.dCpu * 1e6 / double(nRows);
            state.counters["warm_us_per_row"] = warm.dCpu * 1e6 / double(nRows);
            state.counters["cold_faults_per_batch"] = double(cold.nFaults) / dBatches;
            state.counters["warm_faults_per_batch"] = double(warm.nFaults) / dBatches;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_HostInsertReused(benchmark::State& state) { hostBatchInsert(state, hostKind::Reused); }
void BM_HostInsertCopyFreed(benchmark::State& state) {
    hostBatchInsert(state, hostKind::CopyFreed);
}
void BM_HostInsertFresh(benchmark::State& state) { hostBatchInsert(state, hostKind::Fresh); }
BENCHMARK(BM_HostInsertReused)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(300000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostInsertCopyFreed)
    ->Arg(20000)
    ->Arg(300000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostInsertFresh)
    ->Arg(20000)
    ->Arg(300000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One long value bound alone (with an id), sent as a deferred LOB.
void longValue(benchmark::State& state, char cTag, const char* sColumnType) {
    const size_t nBytes = size_t(state.range(0)) << 20;
    try {
        for (auto _ : state) {
            session s;
            execute(s.uConn, std::string("CREATE TABLE lob_t (id INTEGER, v ") + sColumnType + ")");
            bindBuffer b(nBytes + 64);
            b.tag('I');
            b.be(1, 4);
            std::string sValue(nBytes, 'x');
            for (size_t i = 0; i < nBytes; ++i) sValue[i] = char('a' + (i * 2654435761u >> 27));
            b.counted(cTag, sValue);
            b.tag('Z');
            b.tag('Z');
            std::string().swap(sValue);
            const long nBaseKb = (resetPeak(), peakKb());
            const callCost c =
                execute(s.uConn, "INSERT INTO lob_t VALUES (?, ?)", b.data(), b.size());
            const double dMb = double(nBytes) / double(1 << 20);
            state.counters["memory_mb_per_mb"] = double(peakKb() - nBaseKb) / 1024 / dMb;
            state.counters["cpu_ms_per_mb"] = c.dCpu * 1e3 / dMb;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_HostBindText(benchmark::State& state) { longValue(state, 'S', "CLOB"); }
void BM_HostBindBytes(benchmark::State& state) { longValue(state, 'B', "BLOB"); }
BENCHMARK(BM_HostBindText)->Arg(2)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostBindBytes)->Arg(2)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
