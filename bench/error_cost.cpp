// What errors cost:
// - making an error and reading its text, when its stack was seen before
//   (the stack lines come from the process-wide table of looked-up
//   addresses);
// - a batch of 30,000 rows (200-byte texts) through goCreateRows that fails,
//   with the rows' error texts listed through {fn norvex_get_errors}: once
//   cancelled from another thread as its first segment waits for its answer,
//   once with every row refused by the server (a key already taken);
// - the first error of a process that loaded the shared library: the CPU
//   time (every thread) and the growth of its resident memory from the
//   failing call to its text read, taken in a process of its own (this
//   program started again with --child=first-error), after a connect and a
//   successful request so that only the error's own work is counted; and
//   the CPU time of the same failing request made again (cpu_ms_again),
//   whose stack is then known: the part of the first error that is the
//   request's own.
//
// The peer runs in this process; the shared library is found beside this
// program, or through NORVEX_SHARED_LIBRARY.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/TaggedRows.h"
#include "ChildProcess.h"
#include "CpuTime.h"
#include "PeerConfig.h"
#include "PeerParams.h"
#include "PeerProtocol.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "base/ErrorUtil.h"
#include "norvexsql.h"
#include "wire/ParcelFlavors.h"
#include "wire/WireProtocol.h"

namespace {

using namespace norvex;
using norvex::bench::minorFaults;
using norvex::bench::printChildValue;
using norvex::bench::rssKb;
using norvex::bench::runChild;
using Bytes = std::vector<uint8_t>;

// Its own loader, no function looked up before the measured error asks for it.
void* lib() {
    static void* h = [] {
        void* p = ::dlopen(bench::setting("NORVEX_SHARED_LIBRARY", "libnorvexsql.so").c_str(),
                           RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!p) throw std::runtime_error(::dlerror());
        return p;
    }();
    return h;
}

#define LIBFN(name) (*reinterpret_cast<decltype(&::name)>(::dlsym(lib(), #name)))

std::string take(char* pc) {
    std::string s = pc ? pc : "";
    if (pc) LIBFN(goFreePointer)(0, pc);
    return s;
}

unsigned long long connectTo(uint16_t uPort) {
    const bench::PeerConnect c =
        bench::connectToPeerWith(&LIBFN(goCreateConnection), &LIBFN(goFreePointer), uPort);
    if (!c.bOk) throw std::runtime_error("connect: " + c.sError);
    return c.uConn;
}

void closeConnection(unsigned long long uConn) {
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    take(pcError);
}

// The request's error text ("" when it succeeded); the first row's first
// value, a text, into *psFirst when asked for.
std::string request(unsigned long long uConn, const std::string& sSQL, const Bytes& bind,
                    std::string* psFirst = nullptr) {
    char* pcError = nullptr;
    unsigned long long uRows = 0;
    LIBFN(goCreateRows)
    (0, uConn, const_cast<char*>(sSQL.c_str()), bind.size(), const_cast<uint8_t*>(bind.data()),
     &pcError, &uRows);
    std::string sError = take(pcError);
    if (!sError.empty()) return sError;
    if (psFirst) {
        int nRow = 0;
        void* pRow = nullptr;
        LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
        take(pcError);
        const auto* p = static_cast<const uint8_t*>(pRow);
        if (p && nRow >= 9 && p[0] == 'S') {
            uint64_t uLen = 0;
            for (int i = 1; i <= 8; ++i) uLen = (uLen << 8) | p[i];
            if (uLen <= uint64_t(nRow) - 9)
                psFirst->assign(reinterpret_cast<const char*>(p + 9), uLen);
        }
        if (pRow) LIBFN(goFreePointer)(0, pRow);
    }
    LIBFN(goCloseRows)(0, uRows, &pcError);
    take(pcError);
    return sError;
}

const Bytes NO_BINDS = {'Z'};

// ---- the first error, in a process of its own ----

int childFirstError(uint16_t uPort) {
    const unsigned long long uConn = connectTo(uPort);
    if (!request(uConn, "SELECT 1", NO_BINDS).empty()) return 2;
    const long nRssBefore = rssKb();
    const long nFaultsBefore = minorFaults();
    const double dCpuBefore = bench::processCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string sError = request(uConn, "SELECT * FROM no_such_table_here", NO_BINDS);
    const double dWallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double dCpu = bench::processCpuMs() - dCpuBefore;
    const long nFaults = minorFaults() - nFaultsBefore;
    const long nRssAfter = rssKb();
    if (sError.find("\n at ") == std::string::npos) return 3;
    // The same failure again, its stack seen: what the request itself costs.
    const double dCpuAgainBefore = bench::processCpuMs();
    if (request(uConn, "SELECT * FROM no_such_table_here", NO_BINDS).empty()) return 3;
    const double dCpuAgain = bench::processCpuMs() - dCpuAgainBefore;
    closeConnection(uConn);
    printChildValue("cpu_ms", dCpu);
    printChildValue("wall_ms", dWallMs);
    printChildValue("rss_growth_kb", nRssAfter - nRssBefore);
    printChildValue("page_faults", nFaults);
    printChildValue("cpu_ms_again", dCpuAgain);
    return 0;
}

// ---- the peer ----

// The peer's SQLite, and a switch that holds the answer to the first data
// request of a batch until the Abort comes.
struct Peer {
    std::unique_ptr<testpeer::TestPeer> peer;
    std::shared_ptr<testpeer::PeerSql> sql;
    std::atomic<bool> bHoldFirstData{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool bDataSeen = false;
};

Peer& peer() {
    static Peer* p = [] {
        auto* q = new Peer;
        testpeer::TestPeer::Options o{true, false, "", "", std::nullopt};
        o.bRecordMessages = false;
        q->peer = std::move(testpeer::TestPeer::start(o)).value();
        q->peer->setHandler(testpeer::PEER_KIND_CONFIG,
                            testpeer::configHandler(testpeer::ConfigScenario{}));
        testpeer::PeerSqlOptions so;
        so.bRecordDataRequests = false;
        q->sql = std::move(testpeer::PeerSql::open("", so)).value();
        q->sql->install(*q->peer);
        q->peer->setHandler(testpeer::PEER_KIND_START, [inner = q->sql->startHandler(), q](
                                                           testpeer::PeerConnection& pc,
                                                           const testpeer::PeerMessage& m) {
            const bool bData = m.findParcel(PCLINDICDATA) || m.findParcel(PCLMULTIPARTINDICDATA);
            if (!bData || !q->bHoldFirstData.exchange(false)) return inner(pc, m);
            // Not run: its answer waits for the Abort, which drops it.
            testpeer::Reply reply = testpeer::Reply::send(
                pc.response(m, {testpeer::peerFailureParcel(9, 1, 2646, "never answered")}));
            reply.durDelay = std::chrono::seconds(60);
            const std::lock_guard<std::mutex> lock(q->mutex);
            q->bDataSeen = true;
            q->cv.notify_all();
            return reply;
        });
        q->peer->setHandler(
            MESSAGE_KIND_ABORT, [](testpeer::PeerConnection& pc, const testpeer::PeerMessage& m) {
                return testpeer::Reply::send(
                    pc.response(m, {testpeer::peerFailureParcel(9, 1, 2646, "aborted by user")}));
            });
        return q;
    }();
    return *p;
}

constexpr size_t BATCH_ROWS = 30000;
const char* const INSERT = "INSERT INTO t (id, name) VALUES (?, ?)";

Bytes boundRows(size_t nRows) { return norvex::test::idNameRows(nRows, 200); }

// The listed rows' count: each error text begins with "[Version ".
size_t listedRows(unsigned long long uConn) {
    std::string sListed;
    request(uConn, std::string("{fn norvex_nativesql}{fn norvex_get_errors}") + INSERT, NO_BINDS,
            &sListed);
    size_t n = 0;
    for (size_t u = sListed.find("[Version "); u != std::string::npos;
         u = sListed.find("\n[Version ", u + 1)) {
        ++n;
    }
    return n;
}

// ---- the benchmarks ----

[[gnu::noinline]] Error failingStep(int n) {
    return formatError(ErrorKind::Driver, {}, "step %v failed", n);
}

void BM_MakeAndReadErrorSeenBefore(benchmark::State& state) {
    (void)failingStep(0).text();  // its stack looked up once
    size_t nBytes = 0;
    int n = 0;
    for (auto _ : state) {
        const Error err = failingStep(++n);
        nBytes += err.text().size();
    }
    benchmark::DoNotOptimize(nBytes);
}
BENCHMARK(BM_MakeAndReadErrorSeenBefore)->Unit(benchmark::kMicrosecond);

void BM_BatchCancelledAtItsStart(benchmark::State& state) {
    Peer& p = peer();
    const Bytes bind = boundRows(BATCH_ROWS);
    for (auto _ : state) {
        state.PauseTiming();
        (void)p.sql->exec("DROP TABLE IF EXISTS t");
        (void)p.sql->exec("CREATE TABLE t (id INTEGER, name VARCHAR(200))");
        const unsigned long long uConn = connectTo(p.peer->plainPort());
        {
            const std::lock_guard<std::mutex> lock(p.mutex);
            p.bDataSeen = false;
        }
        p.bHoldFirstData = true;
        state.ResumeTiming();
        std::string sError;
        std::thread t([&] { sError = request(uConn, INSERT, bind); });
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.cv.wait_for(lock, std::chrono::seconds(60), [&p] { return p.bDataSeen; });
        }
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, uConn, &pcError);
        take(pcError);
        t.join();
        const size_t nListed = listedRows(uConn);
        state.PauseTiming();
        closeConnection(uConn);
        if (sError.find("[Error 530]") == std::string::npos || nListed != BATCH_ROWS) {
            state.SkipWithError(("the batch was not cancelled with every row listed: " +
                                 std::to_string(nListed) + " " + sError.substr(0, 300))
                                    .c_str());
            return;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BatchCancelledAtItsStart)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BatchRefusedRowByRow(benchmark::State& state) {
    Peer& p = peer();
    const Bytes bind = boundRows(BATCH_ROWS);
    for (auto _ : state) {
        state.PauseTiming();
        (void)p.sql->exec("DROP TABLE IF EXISTS t");
        (void)p.sql->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(200))");
        (void)p.sql->exec(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
            std::to_string(BATCH_ROWS) + ") INSERT INTO t SELECT x, 'taken' FROM c");
        const unsigned long long uConn = connectTo(p.peer->plainPort());
        state.ResumeTiming();
        const std::string sError = request(uConn, INSERT, bind);
        const size_t nListed = listedRows(uConn);
        state.PauseTiming();
        closeConnection(uConn);
        if (sError.empty() || nListed != BATCH_ROWS) {
            state.SkipWithError(("not every row was refused and listed: " +
                                 std::to_string(nListed) + " " + sError.substr(0, 300))
                                    .c_str());
            return;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BatchRefusedRowByRow)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FirstErrorAfterLoad(benchmark::State& state) {
    const std::string sPort = std::to_string(peer().peer->plainPort());
    for (auto _ : state) {
        bench::ChildResult r = runChild({"--child=first-error", sPort});
        std::map<std::string, double>& v = r.values;
        if (!r.bOk || !v.contains("cpu_ms")) {
            state.SkipWithError("the child process failed");
            return;
        }
        state.counters["cpu_ms"] = v["cpu_ms"];
        state.counters["wall_ms"] = v["wall_ms"];
        state.counters["rss_growth_mb"] = v["rss_growth_kb"] / 1024;
        state.counters["page_faults"] = v["page_faults"];
        state.counters["cpu_ms_again"] = v["cpu_ms_again"];
    }
}
BENCHMARK(BM_FirstErrorAfterLoad)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child=first-error") == 0) {
        try {
            return childFirstError(uint16_t(std::atoi(argv[2])));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            return 2;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
