// Client CPU of binding and inserting 1,000,000 mixed rows (INTEGER, BIGINT,
// DECIMAL(12,2), VARCHAR(40), TIMESTAMP(6), FLOAT, some NULLs) in batches
// of 100,000 into the test peer program (a process of its own, so its SQLite
// work is not counted), beside the bind conversion of the same rows alone.
// Figures are the process's user and system CPU (getrusage) per row; the
// wall time per row is mostly the peer's SQLite.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/RowsTestAccess.h"
#include "BenchRows.h"
#include "session/binds/BatchValues.h"
#include "session/logon/Logon.h"
#include "session/results/NorvexRows.h"
#include "session/values/NorvexValue.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"
#include "wire/params/ConParams.h"

namespace {

using namespace norvex;

const size_t ROW_COUNT = norvex::bench::benchRows(1000000);
constexpr size_t BATCH_ROWS = 100000;

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The caller's rows, made once, each batch as the one bound value that
// holds it: what a wrapper hands over after decoding its bound values.
const std::vector<HostValue>& batches() {
    static const std::vector<HostValue> s = [] {
        std::vector<HostValue> a;
        const NorvexValue ts = newNorvexTextValue(T_TIMESTAMP, "2024-01-31 10:00:00.123456");
        for (size_t nStart = 0; nStart < ROW_COUNT; nStart += BATCH_ROWS) {
            HostBatch b;
            b.reserve(BATCH_ROWS);
            for (size_t i = nStart; i < nStart + BATCH_ROWS; ++i) {
                const std::string sAmount =
                    std::to_string(i % 1000000) + "." + std::to_string(10 + i % 90);
                b.push_back({int32_t(i), i % 7 == 0 ? HostValue() : HostValue(int64_t(i) * 1000003),
                             HostValue(ParseNorvexValueDecimal(sAmount)),
                             "customer-" + std::to_string(i), HostValue(ts),
                             i % 11 == 0 ? HostValue() : HostValue(double(i) / 3)});
            }
            a.push_back(HostValue(std::move(b)));
        }
        return a;
    }();
    return s;
}

// The test peer program, started next to this benchmark's executable; it
// ends when its standard input closes.
class peerProgram {
  public:
    peerProgram() {
        char sSelf[PATH_MAX] = {};
        const ssize_t n = readlink("/proc/self/exe", sSelf, sizeof sSelf - 1);
        std::string sPath(sSelf, n > 0 ? size_t(n) : 0);
        sPath = sPath.substr(0, sPath.rfind('/') + 1) + "norvex-testpeer";
        int afdIn[2], afdOut[2];
        if (pipe(afdIn) != 0 || pipe(afdOut) != 0) return;
        // posix_spawn shares the memory until the program starts: a fork
        // would make every page of the rows copy-on-write, and the first
        // write to each (a reference count) a page fault counted here.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, afdIn[0], 0);
        posix_spawn_file_actions_adddup2(&fa, afdOut[1], 1);
        posix_spawn_file_actions_addclose(&fa, afdIn[1]);
        posix_spawn_file_actions_addclose(&fa, afdOut[0]);
        char* argv[] = {sPath.data(), nullptr};
        if (posix_spawn(&m_pid, sPath.c_str(), &fa, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(afdIn[0]);
        close(afdOut[1]);
        m_fdIn = afdIn[1];
        FILE* f = fdopen(afdOut[0], "r");
        char sLine[256];
        while (f && fgets(sLine, sizeof sLine, f)) {
            unsigned u = 0;
            if (sscanf(sLine, "plain_port=%u", &u) == 1) m_uPort = uint16_t(u);
            if (std::string(sLine) == "ready\n") break;
        }
        if (f) fclose(f);
    }
    ~peerProgram() {
        if (m_fdIn >= 0) close(m_fdIn);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    uint16_t port() const { return m_uPort; }

  private:
    pid_t m_pid = -1;
    int m_fdIn = -1;
    uint16_t m_uPort = 0;
};

std::unique_ptr<norvexConnection> connect(uint16_t uPort) {
    Result<ConParams> params =
        ParseConParams("{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(uPort) +
                       "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"NONE\"}");
    if (!params) return nullptr;
    ConnectionResult r = newNorvexConnection(std::move(params).value());
    if (r.err) return nullptr;
    r.con->m_bLoggedOn = true;
    return std::move(r.con);
}

void BM_BindAndInsertIntoPeerProgram(benchmark::State& state) {
    const std::vector<HostValue>& a = batches();
    for (auto _ : state) {
        peerProgram peer;
        auto con = peer.port() ? connect(peer.port()) : nullptr;
        if (!con) {
            state.SkipWithError("cannot start or reach the norvex-testpeer program");
            return;
        }
        RowsResult r = newNorvexRows({con.get(),
                                      "CREATE TABLE t (i INTEGER, b BIGINT, d DECIMAL(12,2), v "
                                      "VARCHAR(40), ts TIMESTAMP(6), f FLOAT)"},
                                     Context::background(), {}, false);
        if (r.err) {
            state.SkipWithError(r.err.text().c_str());
            return;
        }
        const auto tWall = std::chrono::steady_clock::now();
        const double dCpu = cpuSeconds();
        for (const HostValue& b : a) {
            r = newNorvexRows({con.get(), "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"},
                              Context::background(), {NamedValue{"", 1, b}}, false);
            if (r.err) {
                state.SkipWithError(r.err.text().c_str());
                return;
            }
        }
        const double dCpuUsed = cpuSeconds() - dCpu;
        const double dWall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - tWall).count();
        state.counters["client_cpu_us_per_row"] = dCpuUsed * 1e6 / double(ROW_COUNT);
        state.counters["wall_us_per_row"] = dWall * 1e6 / double(ROW_COUNT);
    }
}
// Two runs: the first also faults in the heap that the converted rows take.
BENCHMARK(BM_BindAndInsertIntoPeerProgram)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond);

void BM_BindConversionAlone(benchmark::State& state) {
    const std::vector<HostValue>& a = batches();
    norvexConnection con{ConParams{}};
    con.m_config = std::make_shared<config>();
    for (auto _ : state) {
        const double dCpu = cpuSeconds();
        for (const HostValue& b : a) {
            NorvexRows rows({&con, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"});
            NorvexRowsTestAccess::processingBatchRequest(rows) = true;
            std::vector<NamedValue> aValues{NamedValue{"", 1, b}};
            Result<std::vector<bindMetadata>> r =
                validateBatchValues(rows, statementInfo::Sent, aValues);
            if (!r) {
                state.SkipWithError(r.error().text().c_str());
                return;
            }
            benchmark::DoNotOptimize(aValues);
        }
        state.counters["cpu_us_per_row"] = (cpuSeconds() - dCpu) * 1e6 / double(ROW_COUNT);
    }
}
BENCHMARK(BM_BindConversionAlone)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same rows planned by the pass that keeps no row and then converted as
// one piece, the shape a load's pieces take, beside BM_BindConversionAlone:
// a request's batch is planned and converted the same way, all its rows in
// one range.
void BM_PlanThenRangeAlone(benchmark::State& state) {
    const std::vector<HostValue>& a = batches();
    norvexConnection con{ConParams{}};
    con.m_config = std::make_shared<config>();
    HostBatch out;
    for (auto _ : state) {
        const double dCpu = cpuSeconds();
        for (const HostValue& b : a) {
            NorvexRows rows({&con, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"});
            NorvexRowsTestAccess::processingBatchRequest(rows) = true;
            const std::vector<NamedValue> aValues{NamedValue{"", 1, b}};
            const statementInfo sip = statementInfo::Sent;
            Result<batchPlan> plan = planBatchValues(rows, sip, aValues);
            const Error err =
                plan ? convertBatchPiece(rows, sip, b, *plan, 0, 1, b.batchSize(), out, 0)
                     : plan.error();
            if (err) {
                state.SkipWithError(err.text().c_str());
                return;
            }
            benchmark::DoNotOptimize(out);
        }
        state.counters["cpu_us_per_row"] = (cpuSeconds() - dCpu) * 1e6 / double(ROW_COUNT);
    }
}
BENCHMARK(BM_PlanThenRangeAlone)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same rows with the two halves of a batch request apart: the bind
// conversion of each batch, then its segments composed, sent and answered.
void BM_ConversionThenSegments(benchmark::State& state) {
    const std::vector<HostValue>& a = batches();
    for (auto _ : state) {
        peerProgram peer;
        auto con = peer.port() ? connect(peer.port()) : nullptr;
        RowsResult r = newNorvexRows({con.get(),
                                      "CREATE TABLE t (i INTEGER, b BIGINT, d DECIMAL(12,2), v "
                                      "VARCHAR(40), ts TIMESTAMP(6), f FLOAT)"},
                                     Context::background(), {}, false);
        if (!con || r.err) {
            state.SkipWithError("cannot start or reach the norvex-testpeer program");
            return;
        }
        double dConv = 0, dExec = 0;
        for (const HostValue& b : a) {
            // The settings newNorvexRows would give the request.
            NorvexRows rows({con.get(), "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"});
            rows.m_options.m_sNativeSQL = "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)";
            rows.m_options.m_bSendSIP = true;
            rows.m_options.m_bWantSIP = true;
            NorvexRowsTestAccess::requestLimit(rows) = 2097000;
            NorvexRowsTestAccess::responseLimit(rows) = 2097000;
            NorvexRowsTestAccess::processingBatchRequest(rows) = true;
            std::vector<NamedValue> aValues{NamedValue{"", 1, b}};
            const double d0 = cpuSeconds();
            Result<std::vector<bindMetadata>> rb =
                validateBatchValues(rows, statementInfoOf(rows), aValues);
            const double d1 = cpuSeconds();
            const Error e = rb ? rows.executeArrayBatch(
                                     Context::background(),
                                     *batchSegmentRows::converted(rows, aValues, std::move(*rb)))
                               : rb.error();
            const double d2 = cpuSeconds();
            if (e) {
                state.SkipWithError(e.text().c_str());
                return;
            }
            dConv += d1 - d0;
            dExec += d2 - d1;
        }
        state.counters["conv_us_per_row"] = dConv * 1e6 / double(ROW_COUNT);
        state.counters["exec_us_per_row"] = dExec * 1e6 / double(ROW_COUNT);
    }
}
BENCHMARK(BM_ConversionThenSegments)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
