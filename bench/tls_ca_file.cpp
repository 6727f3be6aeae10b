// What a connect costs, and how long a fork beside it waits, when its sslca
// file is long, through goCreateConnection to the test peer's TLS port (in
// this process):
// - BM_CAFileAtItsCap: a CA file at its cap of 8 MB, some 16,000
//   certificates each a CA of its own name (same_name 0), or all of one name
//   (1: every one a candidate issuer, of which the verification meets the
//   first; 2: the same, but a server certificate none of them issued, so
//   that the verification meets, and parses, every one until its bound;
//   NORVEX_BENCH_CA_CERTS sets another count), the server's certificate
//   issued by the one in the middle; VERIFY-CA, connect_timeout 5000 ms.
//   Reported: the mean and longest connect, how many were refused, and the
//   longest wait of a fork made by another thread meanwhile.
// - BM_FirstConnect: the first connect of a fresh process (this program
//   started again), which starts OpenSSL and reads the platform's roots;
//   sslca the test PKI's root. The same figures, for that one connect.
// - BM_PlatformBundleBeyondTheBound: a fresh process (this program started
//   again) whose SSL_CERT_FILE is the system bundle plus 1 MB or 4 MB of
//   certificates (mb), connect_timeout 300 ms: three connects at REQUIRE,
//   then three at VERIFY-FULL whose sslca verifies the server (no
//   revocation). Reported: how many were refused, the longest connect.
// A fork's wait is taken two ways (ForkBeside.h): in the library's fork
// handlers (fork_handlers_max_ms) and the whole fork (fork_max_ms).
// fork_idle_max_ms: the longest fork with nothing beside.
//
// The shared library is found beside this program, or through
// NORVEX_SHARED_LIBRARY.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "ExportedLibrary.h"
#include "ForkBeside.h"
#include "TlsPeer.h"
#include "support/BulkCAFile.h"
#include "support/TestPki.h"
#include "transport/CertVerify.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvex::bench::connectAndClose;
using norvex::bench::ForkBeside;
using norvex::bench::idleForkMaxMs;
using norvex::bench::take;
using norvex::bench::TlsPeer;
using norvex::test::BulkCAFile;
using norvex::test::TestPki;

double msSince(Clock::time_point t0, Clock::time_point t1 = Clock::now()) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

TestPki& pki() {
    TestPki& p = TestPki::get();
    if (!p.ok()) throw std::runtime_error(p.error());
    return p;
}

// Parameters of a VERIFY-CA connect to the peer trusting sCAFile.
std::string params(const norvex::bench::TlsPeer& p, const std::string& sCAFile) {
    return "{\"host\":\"localhost\",\"dbs_port\":\"" + std::to_string(p.peer->plainPort()) +
           "\",\"https_port\":\"" + std::to_string(p.peer->tlsPort()) +
           "\",\"sslmode\":\"VERIFY-CA\",\"sslca\":\"" + sCAFile +
           "\",\"connect_timeout\":\"5000\",\"cop\":\"false\",\"logmech\":\"NONE\"}";
}

BulkCAFile bulkCAFile(BulkCAFile::Names names) {
    const char* p = std::getenv("NORVEX_BENCH_CA_CERTS");
    if (p && *p) return BulkCAFile(size_t(std::atoll(p)), names);
    return BulkCAFile(names, norvex::CA_FILE_MAX_BYTES);
}

// state.range(0): 0, each certificate a CA of its own name; 1, all of the
// server's issuer's name; 2, all of that name, none the server's issuer.
void BM_CAFileAtItsCap(benchmark::State& state) {
    const BulkCAFile bulk =
        bulkCAFile(state.range(0) == 0 ? BulkCAFile::Names::Distinct : BulkCAFile::Names::Same);
    const size_t nCerts = bulk.count();
    const std::string sCAFile = pki().path("bench-ca-cap.pem");
    const std::string sCert = pki().path("bench-ca-cap-server.pem");
    const std::string sKey = pki().path("bench-ca-cap-server.key");
    if (!bulk.write(sCAFile) || !bulk.writeServer(nCerts / 2, sCert, sKey, state.range(0) == 2)) {
        state.SkipWithError("cannot write the CA file");
        return;
    }
    TlsPeer peer(sCert, sKey);
    const std::string sParams = params(peer, sCAFile);
    double dTotalMs = 0, dMaxMs = 0, dHandlersMaxMs = 0, dForkMaxMs = 0;
    int nRefused = 0, nForks = 0;
    for (auto _ : state) {
        ForkBeside forks;
        const Clock::time_point t0 = Clock::now();
        if (!connectAndClose(sParams).empty()) ++nRefused;
        const double dMs = msSince(t0);
        forks.stop();
        dTotalMs += dMs;
        dMaxMs = std::max(dMaxMs, dMs);
        dHandlersMaxMs = std::max(dHandlersMaxMs, forks.handlersMaxMs());
        dForkMaxMs = std::max(dForkMaxMs, forks.maxMs());
        nForks += forks.forks();
    }
    state.counters["certs"] = double(nCerts);
    state.counters["connect_ms"] = dTotalMs / double(state.iterations());
    state.counters["max_ms"] = dMaxMs;
    state.counters["refused"] = nRefused;
    state.counters["forks"] = nForks;
    state.counters["fork_handlers_max_ms"] = dHandlersMaxMs;
    state.counters["fork_max_ms"] = dForkMaxMs;
    state.counters["fork_idle_max_ms"] = idleForkMaxMs();
}
BENCHMARK(BM_CAFileAtItsCap)
    ->ArgName("same_name")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The child's side of BM_FirstConnect: start-up done, then forks beside its
// first connect.
int childFirstConnect(const std::string& sParams) {
    char* pcError = nullptr;
    LIBFN(goFreePointer)(0, pcError);  // waits for start-up
    ForkBeside forks;
    const Clock::time_point t0 = Clock::now();
    const std::string sError = connectAndClose(sParams);
    const double dMs = msSince(t0);
    forks.stop();
    if (!sError.empty()) {
        std::fprintf(stderr, "child: %s\n", sError.c_str());
        return 1;
    }
    norvex::bench::printChildValue("connect_ms", dMs);
    norvex::bench::printChildValue("forks", forks.forks());
    norvex::bench::printChildValue("fork_handlers_max_ms", forks.handlersMaxMs());
    norvex::bench::printChildValue("fork_max_ms", forks.maxMs());
    return 0;
}

void BM_FirstConnect(benchmark::State& state) {
    TlsPeer peer(pki().cert("good"), pki().leafKey());
    double dHandlersMaxMs = 0, dForkMaxMs = 0, dConnectMaxMs = 0;
    for (auto _ : state) {
        norvex::bench::ChildResult r =
            norvex::bench::runChild({"--child=first-connect", params(peer, pki().rootCA())});
        if (!r.bOk || !r.values.contains("connect_ms")) {
            state.SkipWithError("the child process failed");
            return;
        }
        dConnectMaxMs = std::max(dConnectMaxMs, r.values["connect_ms"]);
        dHandlersMaxMs = std::max(dHandlersMaxMs, r.values["fork_handlers_max_ms"]);
        dForkMaxMs = std::max(dForkMaxMs, r.values["fork_max_ms"]);
    }
    state.counters["connect_max_ms"] = dConnectMaxMs;
    state.counters["fork_handlers_max_ms"] = dHandlersMaxMs;
    state.counters["fork_max_ms"] = dForkMaxMs;
}
BENCHMARK(BM_FirstConnect)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The child's side of BM_PlatformBundleBeyondTheBound.
int childBundleConnects(const std::string& sRequire, const std::string& sVerifyFull) {
    char* pcError = nullptr;
    LIBFN(goFreePointer)(0, pcError);  // waits for start-up
    int nRefused = 0;
    double dMaxMs = 0;
    for (const std::string* p :
         {&sRequire, &sRequire, &sRequire, &sVerifyFull, &sVerifyFull, &sVerifyFull}) {
        const Clock::time_point t0 = Clock::now();
        const std::string sError = connectAndClose(*p);
        dMaxMs = std::max(dMaxMs, msSince(t0));
        if (!sError.empty()) {
            std::fprintf(stderr, "child: %s\n", sError.c_str());
            ++nRefused;
        }
    }
    norvex::bench::printChildValue("refused", nRefused);
    norvex::bench::printChildValue("connect_max_ms", dMaxMs);
    return 0;
}

void BM_PlatformBundleBeyondTheBound(benchmark::State& state) {
    const size_t uExtra = size_t(state.range(0)) << 20;
    auto system = norvex::readCAFile("/etc/ssl/certs/ca-certificates.crt");
    const BulkCAFile bulk(BulkCAFile::Names::Distinct, uExtra);
    const std::string sBundle = pki().path("bench-bundle.pem");
    {
        std::ofstream f(sBundle, std::ios::binary);
        f << (system ? *system : std::string()) << bulk.pem();
    }
    TlsPeer peer(pki().cert("good"), pki().leafKey());
    auto connect = [&](const std::string& sMode, const std::string& sCA) {
        return "{\"host\":\"localhost\",\"dbs_port\":\"" + std::to_string(peer.peer->plainPort()) +
               "\",\"https_port\":\"" + std::to_string(peer.peer->tlsPort()) + "\",\"sslmode\":\"" +
               sMode + "\",\"sslca\":\"" + sCA +
               "\",\"sslcrl\":\"false\",\"sslocsp\":\"false\",\"connect_timeout\":\"300\","
               "\"cop\":\"false\",\"logmech\":\"NONE\"}";
    };
    ::setenv("SSL_CERT_FILE", sBundle.c_str(), 1);
    int nRefused = 0;
    double dMaxMs = 0;
    for (auto _ : state) {
        norvex::bench::ChildResult r =
            norvex::bench::runChild({"--child=bundle-connects", connect("REQUIRE", ""),
                                     connect("VERIFY-FULL", pki().rootCA())});
        if (!r.bOk || !r.values.contains("refused")) {
            state.SkipWithError("the child process failed");
            break;
        }
        nRefused += int(r.values["refused"]);
        dMaxMs = std::max(dMaxMs, r.values["connect_max_ms"]);
    }
    ::unsetenv("SSL_CERT_FILE");
    state.counters["certs_added"] = double(bulk.count());
    state.counters["refused"] = nRefused;
    state.counters["connect_max_ms"] = dMaxMs;
}
BENCHMARK(BM_PlatformBundleBeyondTheBound)
    ->ArgName("mb")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (norvex::bench::forkbeside::g_nAtFork != 0) return 2;
    if (argc >= 3 && std::strcmp(argv[1], "--child=first-connect") == 0) {
        try {
            return childFirstConnect(argv[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            return 2;
        }
    }
    if (argc >= 4 && std::strcmp(argv[1], "--child=bundle-connects") == 0) {
        try {
            return childBundleConnects(argv[2], argv[3]);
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
