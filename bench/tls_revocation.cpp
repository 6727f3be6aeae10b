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
//   MB; sslcrc ALLOW, OCSP off), of either shape: 0, the outermost SEQUENCE
//   in indefinite-length form, every entry with 40 small extensions; 1, a
//   signed list whose first 2048 entries carry 1 KB serials and the rest 40
//   small extensions each. Every connect downloads its list anew (a server
//   certificate of its own). Also reported: the slowest connect, how many
//   were refused, and the process's peak resident memory before the first
//   connect and after the last, in MB.
// Reported: the mean elapsed time of a connect (and its close) in ms.
//
// The shared library is found beside this program, or through
// NORVEX_SHARED_LIBRARY (so a build of another version can be measured).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "ExportedLibrary.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "support/LoopbackPorts.h"
#include "support/TestPki.h"

namespace {

using norvex::bench::take;
using norvex::test::SilentListener;
using norvex::test::TestPki;

std::string connectTimeoutMs() {
    const char* p = std::getenv("NORVEX_BENCH_CONNECT_TIMEOUT_MS");
    return p && *p ? p : "2000";
}

// The peer presenting the case's certificate, and its SQL.
struct TlsPeer {
    std::unique_ptr<norvex::testpeer::TestPeer> peer;
    std::shared_ptr<norvex::testpeer::PeerSql> sql;

    explicit TlsPeer(TestPki& pki, const std::string& sName) {
        norvex::testpeer::TestPeer::Options o;
        o.sCertFile = pki.cert(sName);
        o.sKeyFile = pki.leafKey();
        o.bRecordMessages = false;
        auto p = norvex::testpeer::TestPeer::start(o);
        if (!p.ok()) throw std::runtime_error(p.error().text());
        peer = std::move(p).value();
        peer->setHandler(norvex::testpeer::PEER_KIND_CONFIG, norvex::testpeer::configHandler());
        auto s = norvex::testpeer::PeerSql::open("");
        if (!s.ok()) throw std::runtime_error(s.error().text());
        sql = *s;
        sql->install(*peer);
    }
};

// sExtra: further "key":"value" pairs, each after a comma.
std::string params(const TlsPeer& p, const std::string& sCAFile, const char* sCRC,
                   const std::string& sExtra = "") {
    return "{\"host\":\"localhost\",\"dbs_port\":\"" + std::to_string(p.peer->plainPort()) +
           "\",\"https_port\":\"" + std::to_string(p.peer->tlsPort()) +
           "\",\"sslmode\":\"VERIFY-FULL\",\"sslcrc\":\"" + sCRC + "\",\"sslca\":\"" + sCAFile +
           "\",\"connect_timeout\":\"" + connectTimeoutMs() +
           "\",\"cop\":\"false\",\"logmech\":\"NONE\"" + sExtra + "}";
}

// Connects and closes: the first error, after the step that failed; empty
// when both went well.
std::string connectAndClose(const std::string& sParams) {
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    LIBFN(goCreateConnection)
    (0, const_cast<char*>("bench-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
    if (pcError) return "connect: " + take(pcError);
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    return pcError ? "close: " + take(pcError) : "";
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

void BM_LongList(benchmark::State& state) {
    const bool bIndefinite = state.range(0) == 0;
    const std::vector<uint8_t> abyList =
        bIndefinite ? pki().rootListShaped({{1, 4, 40}}, "", true, listBytes())
                    : pki().rootListShaped({{2048, 1024, 0}, {1, 4, 40}}, "", false, listBytes());
    static int s_nCerts = 0;
    double dTotalMs = 0, dMaxMs = 0;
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
        const auto t0 = std::chrono::steady_clock::now();
        if (!connectAndClose(sParams).empty()) ++nRefused;
        const double dMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        dTotalMs += dMs;
        dMaxMs = std::max(dMaxMs, dMs);
        state.PauseTiming();
        pki().server().setBody(sPath, {});
        state.ResumeTiming();
    }
    state.counters["connect_ms"] = dTotalMs / double(state.iterations());
    state.counters["max_ms"] = dMaxMs;
    state.counters["refused"] = nRefused;
    state.counters["rss_peak_mb"] = peakRssMB();
}
BENCHMARK(BM_LongList)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
