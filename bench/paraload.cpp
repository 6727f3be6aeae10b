// Bulk load of 100,000 and 1,000,000 rows (INTEGER, BIGINT, VARCHAR(40),
// FLOAT, some NULLs) over N = 1, 2, 4 and 8 load sessions into the in-process test peer,
// whose server time is simulated with timers (1 ms per request and 3 us per
// row, rows counted and not stored), so that the sessions' overlap shows on
// any number of cores. Reported: rows per second, the speed-up over N = 1
// and the client CPU per row of the calling thread (the manager starts no
// threads; the peer's threads are not counted) and the client's peak heap
// beyond the caller's rows, a row and in all, beside a plain batched insert
// of the same rows. $NORVEX_BENCH_ROWS sets the larger count; the smaller is
// a tenth of it.
//
// Figures (Release, 1,000,000 rows, shared 8-core machine at a load of 7-12,
// ranges over 2-4 runs; "first" is a process's first run, which also faults
// in the heap, "warm" a repeated one):
//   before (rows copied per session and per cycle):
//     1 session 11.0-16.2 us a row first, 6.1-7.3 warm; 8 sessions 1.7-2.6;
//     speed-up at 8 sessions 2.6-3.8x; peak heap 1,026-1,073 bytes a row.
//   after (rows read where they lie):
//     1 session 0.73-1.03 us a row first, 0.42-0.54 warm; 8 sessions
//     0.60-0.88; speed-up at 8 sessions 2.2-3.6x; peak heap 355.2-355.7
//     bytes a row.
//   plain batch: 2.8-3.9 us a row first, 0.86-1.29 warm; 355.0-355.6 bytes.
// The speed-up was bounded by work that did not overlap the server's: the
// whole call's rows were converted before the first request (0.25-0.35 s
// warm). Now the rows are only checked before it, and each session's are
// converted piece by piece while the server works on the other sessions'
// requests; the converted rows held at a time are a few pieces per session,
// so the peak heap no longer grows with the rows. One run (Release, 8 cores
// at a load of about 10, means of 2), before -> after:
//   1,000,000 rows: 1 session 197k -> 225k rows/s, 356 B -> 3.9 B a row
//   (3.9 MB); 8 sessions 679k -> 740k rows/s, 356 B -> 26 B a row (26 MB);
//   speed-up at 8 sessions 2.7x -> 3.3x.
//   100,000 rows: 1 session 136k -> 175k rows/s, 382 B -> 41 B a row
//   (4.1 MB); 8 sessions 406k -> 303k rows/s, 362 B -> 172 B a row
//   (17 MB); speed-up 2.3x -> 1.7x.
// The peak heap is flat in the rows (3.9, 7.0, 13.6 MB at 1, 2 and 4
// sessions for both counts). What still holds the speed-up: the check of
// every row before the first request, a cycle's wait for its slowest
// session, and the peer's own reading of the rows on a loaded machine.
//
// BM_ParaLoadTagged and BM_PlainBatchTagged run the same rows through the
// shell of goCreateRows, as a tagged buffer (about 45 bytes a row, the
// caller's and not counted). That road decoded every row of the call into
// host values before the request; the rows are now checked once and read
// where the caller holds them, piece by piece. One run (Release, 8 cores at
// a load of about 3, means of 2), before -> after, peak heap a row (in all):
//   1,000,000 rows: 1 session 325 B -> 3.8 B (3.8 MB); 8 sessions 347 B ->
//   28 B (28 MB); 828k -> 1,141k rows/s at 8 sessions.
//   100,000 rows: 1 session 367 B -> 38 B (3.8 MB); 8 sessions 592 B ->
//   272 B (27 MB).
//   10,000,000 rows (once): 1 session 3,367 MB -> 4.2 MB, 8 sessions
//   3,389 MB -> 27 MB.
// A plain batch through goCreateRows still decodes its rows whole (357 B a
// row both ways).
//
// Then the calling thread became the bound, and its work was cut: a value
// that cannot change its column is only looked at by the check (and a
// tagged row only by its shapes and bounds), a cycle's pieces are converted
// in one walk over the rows (a tagged buffer was walked once per session),
// a load request's rows are not counted before it is composed, and a
// session holds one converted piece instead of two. Three runs back to back
// (Release, cores 2-7 of 8, 6 calls each; speed-up = mean time at 1 session
// over mean time at 8), before (67175da, rows converted whole) -> pieces
// (1ca8889) -> now:
//   ExecContext, 1,000,000 rows: 8 sessions 1,059 -> 844 -> 713 ms
//   (944k -> 1,184k -> 1,403k rows/s); speed-up 3.56x -> 4.49x -> 5.15x;
//   peak heap 356 -> 27.4 -> 17.3 MB (1 session 2.1 MB).
//   goCreateRows, 1,000,000 rows: 8 sessions 1,023 -> 792 ms; speed-up
//   3.85x -> 4.67x; peak heap 27.5 -> 17.4 MB.
//   100,000 rows, 8 sessions: ExecContext 241 -> 190 ms (1.87x -> 2.27x),
//   goCreateRows 245 -> 204 ms (1.79x -> 2.07x); the heap is the same as at
//   1,000,000 rows.
// A load through goCreateRows starts and joins a watcher thread for each
// send and receive of its sessions (16 a cycle at 8 sessions), as every
// exchange with a context does: most of its gap to ExecContext.
//
// BM_ParaLoadShape loads 1,000,000 rows at 4 sessions for each shape of
// rows whose plan once gave up its pieces (the batch was then converted
// whole): numeric columns starting with 2 or 1,000 rows of NULLs, and
// declared parameter types, beside the same load without them (shape 0);
// with a second argument of 1, 100,000 rows to a peer that keeps every
// message, to count the bytes sent a row. One run (Release, 8 cores at a
// load of about 11, 4 calls each, alternating), before (rows converted
// whole) -> after (every shape in pieces):
//   peak heap: plain 8.8 -> 8.8 MB; 2 leading NULLs 364 -> 8.8 MB (41x ->
//   1.0x); 1,000 leading NULLs 364 -> 8.5 MB; declared types 8.8 -> 8.8 MB.
//   calling thread's CPU a row: 2 leading NULLs 2.3-3.5 -> 0.56-0.65 us,
//   1,000 leading NULLs 2.0-3.6 -> 0.46-0.60 us; plain 0.34-0.57 ->
//   0.43-0.75 us (medians over 6 calls of BM_ParaLoad/4/0: 0.605 -> 0.603).
//   warm page faults a call: 2 leading NULLs 72k -> 2.0k; plain 266 -> 268.
//   bytes sent a row: 45 -> 45 for every shape.
// The declared types never reached the load's conversion (the prepared
// INSERT that converts a load's rows has no declared types), so that shape
// went in pieces before as after.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "BenchRows.h"
#include "CpuTime.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "ThreadHeap.h"
#include "bulk/load/ParaLoadManager.h"
#include "native/NatsideConnection.h"
#include "native/NatsideRows.h"
#include "native/Startup.h"
#include "native/TaggedValue.h"
#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "wire/params/ConParams.h"

namespace {

using namespace norvex;
using norvex::bench::threadCpuSeconds;

const int64_t ROW_COUNT = int64_t(norvex::bench::benchRows(1000000));
const int64_t SMALL_ROW_COUNT = std::max<int64_t>(1, ROW_COUNT / 10);

// Row i of the caller's rows; the first nNulls rows hold NULL in every
// numeric column.
HostRow benchRow(size_t i, size_t nNulls = 0) {
    const bool bHead = i < nNulls;
    return {bHead ? HostValue() : HostValue(int32_t(i)),
            bHead || i % 7 == 0 ? HostValue() : HostValue(int64_t(i) * 1000003),
            HostValue("customer-" + std::to_string(i)),
            bHead || i % 11 == 0 ? HostValue() : HostValue(double(i) / 3)};
}

// The caller's rows, made once per count and head of NULLs.
const HostValue& allRows(int64_t nRows, size_t nNulls = 0) {
    static std::map<std::pair<int64_t, size_t>, HostValue> m;
    HostValue& s = m[{nRows, nNulls}];
    if (s.isNull()) {
        HostBatch b;
        b.reserve(size_t(nRows));
        for (size_t i = 0; i < size_t(nRows); ++i) b.push_back(benchRow(i, nNulls));
        s = HostValue(std::move(b));
    }
    return s;
}

// Page faults of the calling thread.
int64_t threadFaults() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

struct Peer {
    std::unique_ptr<testpeer::TestPeer> peer;
    std::shared_ptr<testpeer::PeerSql> sql;
    std::shared_ptr<testpeer::PeerBulkLoad> bulk;
};

// The peer of the benchmarks; bRecording: a second one that keeps every
// message that arrives, to count the bytes sent.
Peer& peer(bool bRecording = false) {
    static const auto start = [](bool bRecord) {
        auto* q = new Peer;
        testpeer::TestPeer::Options o{true, false, "", "", std::nullopt};
        o.bRecordMessages = bRecord;
        q->peer = std::move(testpeer::TestPeer::start(o)).value();
        testpeer::ConfigScenario config;
        config.aabyParcels[0] = testpeer::defaultConfigResponseParcel(8);
        q->peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler(config));
        testpeer::PeerSqlOptions so;
        so.bRecordDataRequests = false;
        q->sql = std::move(testpeer::PeerSql::open("", so)).value();
        (void)q->sql->exec("CREATE TABLE t (a INTEGER, b BIGINT, c VARCHAR(40), d FLOAT)");
        testpeer::PeerBulkOptions bo;
        bo.perRequest = std::chrono::milliseconds(1);
        bo.perRow = std::chrono::microseconds(3);
        bo.bStoreRows = false;
        q->bulk =
            std::move(testpeer::PeerBulkLoad::install(*q->peer, q->sql, "bench", "bench-pw", bo))
                .value();
        registerParaLoadManager();
        return q;
    };
    static Peer* p = start(false);
    if (!bRecording) return *p;
    static Peer* r = start(true);
    return *r;
}

// The rate of each (rows, sessions).
std::map<std::pair<int64_t, int64_t>, double>& rates() {
    static std::map<std::pair<int64_t, int64_t>, double> m;
    return m;
}

std::string connectionJson(const Peer& p, int64_t nSessions) {
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(p.peer->plainPort()) +
           "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"user\":\"bench\","
           "\"password\":\"bench-pw\",\"sessions\":\"" +
           std::to_string(nSessions) + "\"}";
}

// One run of the insert: an error text (empty on success) and the rows the
// request reports.
using InsertOnce = std::function<std::pair<std::string, int64_t>()>;

// Times runs of insert and reports the rate, the client CPU and the client's
// peak heap a row (the caller's rows are made before, and not counted).
// nSessions > 0: the rate is kept under key for the speed-up over 1 session.
// The table is emptied before each load, outside what is counted: the
// database, and so the peer, refuses a load into a table that holds rows.
void measure(benchmark::State& state, const Peer& p, int64_t nSessions, int64_t nRows, int64_t key,
             const InsertOnce& insert) {
    double dCpu = 0, dWall = 0;
    int64_t nPeak = 0, nFaults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)p.sql->exec("DELETE FROM t");
        state.ResumeTiming();
        t_nHeld = t_nPeak = 0;
        t_bCount = true;
        const double dCpu0 = threadCpuSeconds();
        const int64_t nFaults0 = threadFaults();
        const auto t0 = std::chrono::steady_clock::now();
        const auto [sError, nInserted] = insert();
        dWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        dCpu += threadCpuSeconds() - dCpu0;
        nFaults += threadFaults() - nFaults0;
        t_bCount = false;
        nPeak = std::max(nPeak, t_nPeak);
        if (!sError.empty() || nInserted != nRows) {
            state.SkipWithError(sError.empty() ? "rows missing" : sError.c_str());
            break;
        }
    }
    const double dRows = double(nRows) * double(state.iterations());
    const double dRate = dRows / dWall;
    state.counters["rows"] = double(nRows);
    state.counters["rows_per_s"] = dRate;
    state.counters["client_cpu_us_per_row"] = dCpu * 1e6 / dRows;
    state.counters["client_peak_heap_bytes_per_row"] = double(nPeak) / double(nRows);
    state.counters["client_peak_heap_mb"] = double(nPeak) / 1e6;
    state.counters["thread_faults_per_call"] =
        double(nFaults) / double(std::max<int64_t>(1, state.iterations()));
    if (nSessions > 0) {
        rates()[{key * nRows, nSessions}] = dRate;
        if (rates().count({key * nRows, 1}))
            state.counters["speedup"] = dRate / rates()[{key * nRows, 1}];
    }
}

// Runs sText with every row as its one bound batch on a new connection.
void insertRows(benchmark::State& state, int64_t nSessions, int64_t nRows, const std::string& sText,
                size_t nNulls = 0, bool bRecording = false) {
    Peer& p = peer(bRecording);
    const size_t nMessagesBefore = bRecording ? p.peer->messages().size() : 0;
    const HostValue& rows = allRows(nRows, nNulls);
    ConnectionResult con =
        newNorvexConnection(std::move(ParseConParams(connectionJson(p, nSessions))).value());
    if (con.err) {
        state.SkipWithError(con.err.text().c_str());
        return;
    }
    measure(state, p, nSessions, nRows, 1, [&] {
        ExecResult r =
            con.con->ExecContext(Context::background(), sText, {NamedValue{"", 1, rows}});
        return std::pair<std::string, int64_t>(r.err ? r.err.text() : "",
                                               r.err ? 0 : int64_t(r.result.RowsAffected()));
    });
    (void)con.con->Close();
    if (bRecording) {
        // Every message the client sent: the logons, the load's requests
        // and its frame, over the runs.
        const std::vector<testpeer::PeerMessage> a = p.peer->messages();
        double dBytes = 0;
        for (size_t i = nMessagesBefore; i < a.size(); ++i)
            dBytes += double(a[i].abyMessage.size());
        state.counters["bytes_sent_per_row"] =
            dBytes / double(nRows) / double(std::max<int64_t>(1, state.iterations()));
    }
}

// The same rows in the tagged format, as a wrapper hands them to goCreateRows.
const TaggedBuffer& taggedRows(int64_t nRows) {
    static std::map<int64_t, TaggedBuffer> m;
    TaggedBuffer& b = m[nRows];
    if (b.size() == 0) {
        for (size_t i = 0; i < size_t(nRows); ++i) {
            const HostRow row = benchRow(i);
            serializeRow(b, row.size(), row, false, false);
        }
        b.push_back('Z');
    }
    return b;
}

// A text made by the exported layer, freed.
std::string takeText(char* pc) {
    std::string s = pc ? pc : "";
    std::free(pc);
    return s;
}

// Runs sText with the tagged rows through the exported layer's request (the
// shell of goCreateRows, the road a wrapper takes) on a new connection.
void insertTaggedRows(benchmark::State& state, int64_t nSessions, int64_t nRows,
                      const std::string& sText) {
    Peer& p = peer();
    waitForStartup();
    const TaggedBuffer& bind = taggedRows(nRows);
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    natside::createConnection("goCreateConnection", 0, "bench-1.0",
                              connectionJson(p, nSessions).c_str(), &pcError, &uConn);
    if (pcError) {
        state.SkipWithError(takeText(pcError).c_str());
        return;
    }
    measure(state, p, nSessions, nRows, -1, [&] {
        char* pcErr = nullptr;
        unsigned long long uRows = 0, uCount = 0;
        natside::createRows("goCreateRows", 0, uConn, sText.c_str(), bind.size(), bind.data(),
                            &pcErr, &uRows, false);
        if (pcErr) return std::pair<std::string, int64_t>(takeText(pcErr), 0);
        natside::resultMetaData("goResultMetaData", 0, uRows, &pcErr, &uCount, nullptr, nullptr,
                                nullptr, nullptr);
        natside::closeRows("goCloseRows", 0, uRows, nullptr);
        return std::pair<std::string, int64_t>(takeText(pcErr), int64_t(uCount));
    });
    natside::closeConnection("goCloseConnection", 0, uConn, nullptr);
}

// Arguments: sessions, and 0 for the larger count or 1 for the smaller.
int64_t rowsOf(const benchmark::State& state) {
    return state.range(1) ? SMALL_ROW_COUNT : ROW_COUNT;
}

void BM_ParaLoad(benchmark::State& state) {
    insertRows(state, state.range(0), rowsOf(state),
               "{fn norvex_require_paraload}INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
}

// The load through goCreateRows: the caller's tagged buffer is not counted.
void BM_ParaLoadTagged(benchmark::State& state) {
    insertTaggedRows(state, state.range(0), rowsOf(state),
                     "{fn norvex_require_paraload}INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
}

// The load of 4 sessions for each shape of rows that a batch's plan once
// gave up its pieces for (the whole batch was then converted at once, its
// heap growing with the rows): numeric columns that start with 2 or 1,000
// rows of NULLs, declared parameter types; shape 0 is the same load
// without them, the figure each is held to (within 2x).
// With a second argument of 1 the smaller count goes to a peer that keeps
// every message, and the bytes sent a row are reported.
void BM_ParaLoadShape(benchmark::State& state) {
    const std::string sInsert = "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)";
    const std::string sLoad = "{fn norvex_require_paraload}";
    const bool bRecording = state.range(1) != 0;
    const int64_t nRows = bRecording ? SMALL_ROW_COUNT : ROW_COUNT;
    switch (state.range(0)) {
        case 0:
            state.SetLabel("plain");
            return insertRows(state, 4, nRows, sLoad + sInsert, 0, bRecording);
        case 1:
            state.SetLabel("2 leading NULLs");
            return insertRows(state, 4, nRows, sLoad + sInsert, 2, bRecording);
        case 2:
            state.SetLabel("1,000 leading NULLs");
            return insertRows(state, 4, nRows, sLoad + sInsert, 1000, bRecording);
        default:
            state.SetLabel("declared types");
            return insertRows(
                state, 4, nRows,
                sLoad + "{fn norvex_parameter(1, INTEGER)}{fn norvex_parameter(2, BIGINT)}" +
                    sInsert,
                0, bRecording);
    }
}

// The same rows as a plain batched insert (array batch segments on the
// application session), the figure that the load's client cost is held to.
void BM_PlainBatch(benchmark::State& state) {
    insertRows(state, 0, ROW_COUNT, "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
}
void BM_PlainBatchTagged(benchmark::State& state) {
    insertTaggedRows(state, 0, ROW_COUNT, "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
}
// Two runs: the first also faults in the heap that the converted rows take.
BENCHMARK(BM_PlainBatchTagged)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainBatch)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ParaLoad)
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ParaLoadShape)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ParaLoadTagged)
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
