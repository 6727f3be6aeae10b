// Bulk export of 1,000,000 rows (INTEGER, BIGINT, VARCHAR(40), FLOAT, some
// NULLs) over N = 1, 2, 4 and 8 export sessions from the in-process test
// peer, whose server time is simulated with timers (160 ms per block of
// 15,625 rows, 64 blocks; in proportion for fewer rows), so that the
// sessions' overlap shows on any number of cores. The peer keeps the SELECT's rows from a first
// export that is not measured, as a server answers from its spool: SQLite producing a million rows
// would otherwise weigh the same in every run.
//
// Reported: rows per second, the speed-up over N = 1, the client CPU per row
// and the client's peak heap (C++ allocations) during the export, both of
// the calling thread: the manager starts no threads, and the peer's threads
// are not counted. For the rows read one by one and for the rows written
// into a CSV file.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "BenchRows.h"
#include "CpuTime.h"
#include "PeerBulkExport.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "ThreadHeap.h"
#include "bulk/BulkTables.h"
#include "bulk/export/ParaExportManager.h"
#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "wire/params/ConParams.h"

namespace {

using namespace norvex;
using norvex::bench::threadCpuSeconds;

const size_t ROW_COUNT = norvex::bench::benchRows(1000000);
const std::string kSelect = "SELECT a, b, c, d FROM t";

struct Peer {
    std::unique_ptr<testpeer::TestPeer> peer;
    std::shared_ptr<testpeer::PeerSql> sql;
    std::shared_ptr<testpeer::PeerBulkLoad> bulk;
    std::shared_ptr<testpeer::PeerBulkExport> exp;
};

std::string connectionJson(const Peer& p, int64_t nSessions) {
    return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(p.peer->plainPort()) +
           "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"user\":\"bench\","
           "\"password\":\"bench-pw\",\"sessions\":\"" +
           std::to_string(nSessions) + "\"}";
}

// One export: the rows read (or written to the file); an error text.
std::string exportOnce(norvexConnection& con, const std::string& sPrefix, uint64_t& nRows) {
    nRows = 0;
    RowsResult r = con.QueryContext(Context::background(),
                                    "{fn norvex_require_paraexport}" + sPrefix + kSelect, {});
    if (r.err) return r.err.text();
    std::vector<HostValue> row;
    for (;;) {
        Result<bool> next = r.rows->Next(norvex::Context::background(), row);
        if (!next) return next.error().text();
        if (!*next) break;
        ++nRows;
    }
    if (nRows == 0) nRows = r.rows->ActivityCount().uActivityCount;
    if (Error err = r.rows->Close()) return err.text();
    return {};
}

Peer& peer() {
    static Peer* p = [] {
        auto* q = new Peer;
        testpeer::TestPeer::Options o{true, false, "", "", std::nullopt};
        o.bRecordMessages = false;
        q->peer = std::move(testpeer::TestPeer::start(o)).value();
        testpeer::ConfigScenario config;
        config.aabyParcels[0] = testpeer::exportConfigResponseParcel(8, false);
        q->peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler(config));
        testpeer::PeerSqlOptions so;
        so.bRecordDataRequests = false;
        q->sql = std::move(testpeer::PeerSql::open("", so)).value();
        (void)q->sql->exec("CREATE TABLE t (a INTEGER, b BIGINT, c VARCHAR(40), d FLOAT)");
        (void)q->sql->exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(ROW_COUNT - 1) +
            ") INSERT INTO t SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE i * 1000003 END, "
            "'customer-' || i, CASE WHEN i % 11 = 0 THEN NULL ELSE i / 3.0 END FROM n");
        q->bulk = std::move(testpeer::PeerBulkLoad::install(*q->peer, q->sql, "bench", "bench-pw"))
                      .value();
        testpeer::PeerExportOptions eo;
        eo.uRowsPerBlock = std::max<size_t>(ROW_COUNT / 64, 1);
        eo.bReuseResults = true;
        q->exp = testpeer::PeerBulkExport::install(*q->peer, q->bulk, eo);
        // The CSV file exporter and the bulk-export manager.
        initBulkTables();
        // The first export makes the peer keep the rows; its server time is off.
        ConnectionResult con =
            newNorvexConnection(std::move(ParseConParams(connectionJson(*q, 8))).value());
        uint64_t n = 0;
        if (!con.err) (void)exportOnce(*con.con, "", n);
        if (con.con) (void)con.con->Close();
        // The server's time per block scales with the rows, so that a small
        // run (CI's smoke run) waits in proportion and not ten seconds.
        eo.perBlock = std::chrono::microseconds(
            std::max<uint64_t>(1000, uint64_t(160000.0 * double(ROW_COUNT) / 1e6)));
        q->exp->setOptions(eo);
        return q;
    }();
    return *p;
}

std::map<std::string, std::map<int64_t, double>>& rates() {
    static std::map<std::string, std::map<int64_t, double>> m;
    return m;
}

void runExport(benchmark::State& state, const std::string& sVariant, const std::string& sPrefix) {
    const int64_t nSessions = state.range(0);
    Peer& p = peer();
    ConnectionResult con =
        newNorvexConnection(std::move(ParseConParams(connectionJson(p, nSessions))).value());
    if (con.err) {
        state.SkipWithError(con.err.text().c_str());
        return;
    }
    double dCpu = 0, dWall = 0;
    int64_t nPeak = 0;
    for (auto _ : state) {
        t_nHeld = t_nPeak = 0;
        t_bCount = true;
        const double dCpu0 = threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t nRows = 0;
        const std::string sError = exportOnce(*con.con, sPrefix, nRows);
        dWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        dCpu += threadCpuSeconds() - dCpu0;
        t_bCount = false;
        nPeak = std::max(nPeak, t_nPeak);
        if (!sError.empty() || nRows != ROW_COUNT) {
            state.SkipWithError(sError.empty() ? "rows missing" : sError.c_str());
            break;
        }
    }
    const double dRows = double(ROW_COUNT) * double(state.iterations());
    const double dRate = dRows / dWall;
    std::map<int64_t, double>& m = rates()[sVariant];
    m[nSessions] = dRate;
    state.counters["rows_per_s"] = dRate;
    state.counters["client_cpu_us_per_row"] = dCpu * 1e6 / dRows;
    state.counters["client_peak_heap_MB"] = double(nPeak) / (1024.0 * 1024.0);
    if (m.count(1)) state.counters["speedup"] = dRate / m[1];
    (void)con.con->Close();
}

void BM_ParaExport(benchmark::State& state) { runExport(state, "rows", ""); }

// The same rows written by the export sessions into one CSV file.
void BM_ParaExportCSV(benchmark::State& state) {
    static const std::string s_sPath = [] {
        std::string s = (std::filesystem::temp_directory_path() / "norvex_bench_XXXXXX").string();
        if (!::mkdtemp(s.data())) return std::string();
        return s + "/export.csv";
    }();
    if (s_sPath.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    runExport(state, "csv", "{fn norvex_write_csv(" + s_sPath + ")}");
    std::error_code ec;
    std::filesystem::remove(s_sPath, ec);
}

// N = 1, 2, 4 and 8 export sessions, one export each.
void sessionCounts(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ParaExport)->Apply(sessionCounts);
BENCHMARK(BM_ParaExportCSV)->Apply(sessionCounts);

}  // namespace

BENCHMARK_MAIN();
