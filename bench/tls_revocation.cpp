// What a VERIFY-FULL connect costs when its certificates are checked for
// revocation, through goCreateConnection to the test peer's TLS port (in this
// process), the server certificate issued under a chain of intermediates
// (the argument: 1 or 3) that the sslca file holds with the root:
// - every CRL distribution point and OCSP responder silent (sslcrc ALLOW):
//   the connect waits for the check's bound, half of connect_timeout
//   (NORVEX_BENCH_CONNECT_TIMEOUT_MS, default 2000 ms), and goes on;
// - every one answering (sslcrc REQUIRE): the lists come from the cache
//   after the first connect, OCSP is asked every time.
// - a long list at the distribution point (NORVEX_BENCH_CRL_MB, default 1
//   MB; sslcrc ALLOW, OCSP off), of one of three shapes: 0, the outermost SEQUENCE
//   in indefinite-length form, every entry with 40 small extensions; 1, a
//   signed list whose first 2048 entries carry 1 KB serials and the rest 40
//   small extensions each. Every connect downloads its list anew (a server
//   certificate of its own). Also reported: the slowest connect, how many
//   were refused, and the process's peak resident memory before the first
//   connect and after the last, in MB; 2, a signed list of small entries
//   (22 bytes each), which a connect_timeout long enough
//   (NORVEX_BENCH_CONNECT_TIMEOUT_MS) lets the check parse and verify whole.
// - a list from the cache (sslcrc REQUIRE, OCSP off), of the size in KB the
//   argument gives (small entries): the list downloaded once, then every
//   connect takes it from the cache.
// Reported: the mean elapsed time of a connect (and its close) in ms; for
// the long and the cached lists also the longest fork another thread made
// meanwhile (fork_max_ms: how long a fork waited for the check's work).
//
// The shared library is found beside this program, or through
// NORVEX_SHARED_LIBRARY (so a build of another version can be measured).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "ExportedLibrary.h"
#include "TlsPeer.h"
#include "support/LoopbackPorts.h"
#include "support/TestPki.h"

namespace {

using norvex::bench::connectAndClose;
using norvex::bench::take;
using norvex::test::SilentListener;
using norvex::test::TestPki;

std::string connectTimeoutMs() {
    const char* p = std::getenv("NORVEX_BENCH_CONNECT_TIMEOUT_MS");
    return p && *p ? p : "2000";
}

// The peer presenting the case's certificate, and its SQL.
struct TlsPeer : norvex::bench::TlsPeer {
    TlsPeer(TestPki& pki, const std::string& sName)
        : norvex::bench::TlsPeer(pki.cert(sName), pki.leafKey()) {}
};

// sExtra: further "key":"value" pairs, each after a comma.
std::string params(const TlsPeer& p, const std::string& sCAFile, const char* sCRC,
                   const std::string& sExtra = "",
                   const std::string& sConnectTimeoutMs = connectTimeoutMs()) {
    return "{\"host\":\"localhost\",\"dbs_port\":\"" + std::to_string(p.peer->plainPort()) +
           "\",\"https_port\":\"" + std::to_string(p.peer->tlsPort()) +
           "\",\"sslmode\":\"VERIFY-FULL\",\"sslcrc\":\"" + sCRC + "\",\"sslca\":\"" + sCAFile +
           "\",\"connect_timeout\":\"" + sConnectTimeoutMs +
           "\",\"cop\":\"false\",\"logmech\":\"NONE\"" + sExtra + "}";
}

void connectLoop(benchmark::State& state, const std::string& sParams) {
    double dTotalMs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (const std::string s = connectAndClose(sParams); !s.empty()) {
            state.SkipWithError(s.c_str());
            return;
        }
        dTotalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
    }
    state.counters["connect_ms"] = dTotalMs / double(state.iterations());
}

// Forks from a thread of its own while it lives, each child ending at once:
// the longest a fork took, which is how long the fork handlers waited for
// the library's sections and locks (plus the fork's own cost).
class ForkBeside {
  public:
    ForkBeside()
        : m_thread([this] {
              while (!m_bStop) {
                  const auto t0 = std::chrono::steady_clock::now();
                  const pid_t pid = ::fork();
                  if (pid == 0) std::_Exit(0);
                  const double dMs = std::chrono::duration<double, std::milli>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count();
                  if (pid > 0) ::waitpid(pid, nullptr, 0);
                  m_dMaxMs = std::max(m_dMaxMs.load(), dMs);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~ForkBeside() { stop(); }
    // The longest fork, once stopped.
    double stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_dMaxMs;
    }

  private:
    std::atomic<bool> m_bStop{false};
    std::atomic<double> m_dMaxMs{0};
    std::thread m_thread;
};

// The longest of a few forks with no connect beside them.
double idleForkMaxMs() {
    ForkBeside forks;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return forks.stop();
}

TestPki& pki() {
    TestPki& p = TestPki::get();
    if (!p.ok()) throw std::runtime_error(p.error());
    return p;
}

// Issues the chain once per process: the benchmark's runs share it, as the
// driver's cache of revocation lists keeps a list by its URL.
void issueOnce(const std::string& sName, int nDepth, const std::string& sBase) {
    static std::set<std::string> s_issued;
    if (s_issued.count(sName)) return;
    if (!pki().issueChain(sName, nDepth, sBase)) throw std::runtime_error(pki().error());
    s_issued.insert(sName);
}

void BM_EveryResponderSilent(benchmark::State& state) {
    static SilentListener s_silent;
    const int nDepth = int(state.range(0));
    const std::string sName = "bench-silent" + std::to_string(nDepth);
    issueOnce(sName, nDepth, "http://127.0.0.1:" + std::to_string(s_silent.port()));
    TlsPeer peer(pki(), sName);
    connectLoop(state, params(peer, pki().caFile(sName), "ALLOW"));
}
BENCHMARK(BM_EveryResponderSilent)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EveryResponderAnswering(benchmark::State& state) {
    const int nDepth = int(state.range(0));
    const std::string sName = "bench-answering" + std::to_string(nDepth);
    issueOnce(sName, nDepth, pki().server().url(""));
    TlsPeer peer(pki(), sName);
    connectLoop(state, params(peer, pki().caFile(sName), "REQUIRE"));
}
BENCHMARK(BM_EveryResponderAnswering)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t listBytes() {
    const char* p = std::getenv("NORVEX_BENCH_CRL_MB");
    return size_t(p && *p ? std::atof(p) * 1048576 : 1048576);
}

double peakRssMB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024;
}

// A list of the root of about nBytes of 22-byte entries.
std::vector<uint8_t> smallEntriesList(size_t nBytes) { return pki().rootListOf(nBytes / 22); }

void BM_LongList(benchmark::State& state) {
    const std::vector<uint8_t> abyList =
        state.range(0) == 0 ? pki().rootListShaped({{1, 4, 40}}, "", true, listBytes())
        : state.range(0) == 1
            ? pki().rootListShaped({{2048, 1024, 0}, {1, 4, 40}}, "", false, listBytes())
            : smallEntriesList(listBytes());
    static int s_nCerts = 0;
    double dTotalMs = 0, dMaxMs = 0, dForkMaxMs = 0, dForkIdleMaxMs = 0;
    int nRefused = 0;
    state.counters["rss_before_mb"] = peakRssMB();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string sName = "bench-list" + std::to_string(++s_nCerts);
        const std::string sPath = "/" + sName + ".crl";
        if (!pki().issue({sName, "localhost", "DNS:localhost,IP:127.0.0.1",
                          "URI:" + pki().server().url(sPath), ""})) {
            state.SkipWithError(pki().error().c_str());
            return;
        }
        pki().server().setBody(sPath, abyList);
        TlsPeer peer(pki(), sName);
        const std::string sParams = params(peer, pki().rootCA(), "ALLOW", ",\"sslocsp\":\"false\"");
        state.ResumeTiming();
        ForkBeside forks;
        const auto t0 = std::chrono::steady_clock::now();
        if (!connectAndClose(sParams).empty()) ++nRefused;
        const double dMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        dForkMaxMs = std::max(dForkMaxMs, forks.stop());
        dTotalMs += dMs;
        dMaxMs = std::max(dMaxMs, dMs);
        state.PauseTiming();
        pki().server().setBody(sPath, {});
        dForkIdleMaxMs = std::max(dForkIdleMaxMs, idleForkMaxMs());
        state.ResumeTiming();
    }
    state.counters["connect_ms"] = dTotalMs / double(state.iterations());
    state.counters["max_ms"] = dMaxMs;
    state.counters["refused"] = nRefused;
    state.counters["rss_peak_mb"] = peakRssMB();
    state.counters["fork_max_ms"] = dForkMaxMs;
    state.counters["fork_idle_max_ms"] = dForkIdleMaxMs;
}
BENCHMARK(BM_LongList)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CachedList(benchmark::State& state) {
    const size_t nKB = size_t(state.range(0));
    const std::string sName = "bench-cached" + std::to_string(nKB);
    const std::string sPath = "/" + sName + ".crl";
    static std::set<std::string> s_issued;
    if (!s_issued.count(sName)) {
        if (!pki().issue({sName, "localhost", "DNS:localhost,IP:127.0.0.1",
                          "URI:" + pki().server().url(sPath), ""})) {
            state.SkipWithError(pki().error().c_str());
            return;
        }
        pki().server().setBody(sPath, smallEntriesList(nKB << 10));
        s_issued.insert(sName);
    }
    TlsPeer peer(pki(), sName);
    // A long connect_timeout: the first connect parses the list whole.
    const std::string sParams =
        params(peer, pki().rootCA(), "REQUIRE", ",\"sslocsp\":\"false\"", "120000");
    if (const std::string s = connectAndClose(sParams); !s.empty()) {
        state.SkipWithError(s.c_str());
        return;
    }
    connectLoop(state, sParams);
    // Then the forks: beside as many connects again, and with nothing beside
    // them (a fork's own cost, which grows with the process's memory).
    ForkBeside forks;
    for (int64_t i = 0; i < state.iterations(); ++i) {
        if (const std::string s = connectAndClose(sParams); !s.empty()) {
            state.SkipWithError(s.c_str());
            return;
        }
    }
    state.counters["fork_max_ms"] = forks.stop();
    state.counters["fork_idle_max_ms"] = idleForkMaxMs();
}
BENCHMARK(BM_CachedList)
    ->Arg(64)
    ->Arg((32 << 10) - 64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
