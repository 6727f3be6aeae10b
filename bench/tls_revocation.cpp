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
// - a list from the cache with its signer (sslcrc REQUIRE, OCSP off), the
//   sslca file at its cap of 8 MB (some 16,000 CA certificates of names of
//   their own, then the list's signer, the server's issuer, and the
//   server's certificate): with the argument 0 the chain reaches the
//   issuer, which is in the chain; with 1 the server's certificate names
//   another key identifier of its issuer, so the chain stops at the
//   certificate, trusted as it is, and the list's signer (found by its name
//   and key) is in the CA file only. The list is downloaded once, then
//   every connect takes it and its signer from the cache.
// - the list's signer sought in the sslca file at its cap at every connect
//   (BM_SignerSearchBesideForks): as the argument 1 above, but each
//   connect's server names a list URL of its own, so that no list and no
//   signer comes from the cache, with a thread forking beside (refused:
//   the connects whose bound ended first).
// Reported: the mean elapsed time of a connect (and its close) in ms; for
// the long and the cached lists and the signer's search also the longest
// wait of a fork another thread made meanwhile (ForkBeside.h): in the
// library's fork handlers (fork_handlers_max_ms, how long a fork waited for
// the check's work) and the whole fork (fork_max_ms).
//
// The shared library is found beside this program, or through
// NORVEX_SHARED_LIBRARY (so a build of another version can be measured).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "ExportedLibrary.h"
#include "ForkBeside.h"
#include "TlsPeer.h"
#include "support/BulkCAFile.h"
#include "support/LoopbackPorts.h"
#include "support/TestPki.h"

namespace {

using norvex::bench::connectAndClose;
using norvex::bench::ForkBeside;
using norvex::bench::idleForkMaxMs;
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
std::string params(const norvex::bench::TlsPeer& p, const std::string& sCAFile, const char* sCRC,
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
    double dTotalMs = 0, dMaxMs = 0, dForkMaxMs = 0, dHandlersMaxMs = 0, dForkIdleMaxMs = 0;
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
        forks.stop();
        dForkMaxMs = std::max(dForkMaxMs, forks.maxMs());
        dHandlersMaxMs = std::max(dHandlersMaxMs, forks.handlersMaxMs());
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
    state.counters["fork_handlers_max_ms"] = dHandlersMaxMs;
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
    forks.stop();
    state.counters["fork_max_ms"] = forks.maxMs();
    state.counters["fork_handlers_max_ms"] = forks.handlersMaxMs();
    state.counters["fork_idle_max_ms"] = idleForkMaxMs();
}
BENCHMARK(BM_CachedList)
    ->Arg(64)
    ->Arg((32 << 10) - 64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A CA of one key, CN=Norvex bench signer CA: its certificate for
// certificates only or for both (the chain's) and one for lists only, a
// server certificate whose distribution point is sURL, and its list.
class SignerCA {
  public:
    SignerCA() : m_pKey(EVP_EC_gen("P-256")) {}
    ~SignerCA() { EVP_PKEY_free(m_pKey); }
    SignerCA(const SignerCA&) = delete;
    SignerCA& operator=(const SignerCA&) = delete;

    // The CA's certificate (bCA), or a server certificate for localhost
    // whose distribution point is sURL and which names the CA's key
    // identifier, or (bOtherKeyId) another.
    std::string certificate(bool bCA, const std::string& sURL = "",
                            bool bOtherKeyId = false) const {
        X509* p = X509_new();
        X509_set_version(p, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(p), bCA ? 1 : 2);
        X509_gmtime_adj(X509_getm_notBefore(p), -86400);
        X509_gmtime_adj(X509_getm_notAfter(p), 86400L * 3650);
        X509_NAME* pCA = name(CA_NAME);
        X509_NAME* pSubject = bCA ? name(CA_NAME) : name("localhost");
        X509_set_subject_name(p, pSubject);
        X509_set_issuer_name(p, pCA);
        X509_NAME_free(pSubject);
        X509_NAME_free(pCA);
        X509_set_pubkey(p, m_pKey);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, nullptr, p, nullptr, nullptr, 0);
        auto add = [&](int nNid, const std::string& sValue) {
            X509_EXTENSION* pExt = X509V3_EXT_conf_nid(nullptr, &ctx, nNid, sValue.c_str());
            X509_add_ext(p, pExt, -1);
            X509_EXTENSION_free(pExt);
        };
        // Key identifiers of 20 bytes: the CA's all 0x11, another all 0x22.
        auto keyId = [](const char* sByte) {
            std::string s;
            for (int i = 0; i < 20; ++i) s += std::string(":") + sByte;
            return s;
        };
        if (bCA) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
            add(NID_subject_key_identifier, "DER:04:14" + keyId("11"));
        } else {
            add(NID_basic_constraints, "CA:FALSE");
            add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
            add(NID_crl_distribution_points, "URI:" + sURL);
            add(NID_authority_key_identifier, "DER:30:16:80:14" + keyId(bOtherKeyId ? "22" : "11"));
        }
        X509_sign(p, m_pKey, EVP_sha256());
        BIO* pBio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(pBio, p);
        X509_free(p);
        char* pc = nullptr;
        const long n = BIO_get_mem_data(pBio, &pc);
        std::string sPEM(pc, size_t(n));
        BIO_free(pBio);
        return sPEM;
    }
    bool writeKey(const std::string& sPath) const {
        FILE* f = std::fopen(sPath.c_str(), "w");
        const bool bOk =
            f && PEM_write_PrivateKey(f, m_pKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (f) std::fclose(f);
        return bOk;
    }
    // A list of the CA naming another serial number, current for a day (DER).
    std::vector<uint8_t> list() const {
        X509_CRL* p = X509_CRL_new();
        X509_CRL_set_version(p, 1);
        X509_NAME* pIssuer = name(CA_NAME);
        X509_CRL_set_issuer_name(p, pIssuer);
        X509_NAME_free(pIssuer);
        ASN1_TIME* pLast = X509_gmtime_adj(nullptr, -3600);
        ASN1_TIME* pNext = X509_gmtime_adj(nullptr, 86400);
        X509_CRL_set1_lastUpdate(p, pLast);
        X509_CRL_set1_nextUpdate(p, pNext);
        X509_REVOKED* pEntry = X509_REVOKED_new();
        ASN1_INTEGER* pSerial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(pSerial, 7777);
        X509_REVOKED_set_serialNumber(pEntry, pSerial);
        X509_REVOKED_set_revocationDate(pEntry, pLast);
        X509_CRL_add0_revoked(p, pEntry);
        ASN1_INTEGER_free(pSerial);
        ASN1_TIME_free(pLast);
        ASN1_TIME_free(pNext);
        X509_CRL_sign(p, m_pKey, EVP_sha256());
        unsigned char* pDER = nullptr;
        const int nLen = i2d_X509_CRL(p, &pDER);
        X509_CRL_free(p);
        std::vector<uint8_t> aby(pDER, pDER + (nLen > 0 ? nLen : 0));
        OPENSSL_free(pDER);
        return aby;
    }

  private:
    static constexpr const char* CA_NAME = "Norvex bench signer CA";
    static X509_NAME* name(const std::string& sCN) {
        X509_NAME* p = X509_NAME_new();
        X509_NAME_add_entry_by_txt(p, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(sCN.c_str()), -1, -1, 0);
        return p;
    }
    EVP_PKEY* m_pKey;
};

void BM_CachedListAndSigner(benchmark::State& state) {
    const bool bSignerInFileOnly = state.range(0) == 1;
    const std::string sName =
        std::string("bench-signer") + (bSignerInFileOnly ? "-file" : "-chain");
    const std::string sPath = "/" + sName + ".crl";
    const std::string sCert = pki().path(sName + ".pem"), sKey = pki().path(sName + ".key");
    const std::string sCAFile = pki().path(sName + "-ca.pem");
    // Made once a process: the driver's cache keeps the list by its URL.
    static const SignerCA s_ca;
    static std::set<std::string> s_written;
    if (s_written.insert(sName).second) {
        const std::string sServer =
            s_ca.certificate(false, pki().server().url(sPath), bSignerInFileOnly);
        const std::string sTail = s_ca.certificate(true) + sServer;
        const norvex::test::BulkCAFile bulk(norvex::test::BulkCAFile::Names::Distinct,
                                            (size_t(8) << 20) - sTail.size());
        std::ofstream fCert(sCert), fCA(sCAFile);
        fCert << sServer;
        fCA << bulk.pem() << sTail;
        if (!fCert || !fCA || !s_ca.writeKey(sKey)) {
            state.SkipWithError("cannot write the certificates");
            return;
        }
    }
    pki().server().setBody(sPath, s_ca.list());
    const norvex::bench::TlsPeer peer(sCert, sKey);
    const std::string sParams = params(peer, sCAFile, "REQUIRE", ",\"sslocsp\":\"false\"", "5000");
    // The first connect downloads the list and finds its signer.
    if (const std::string s = connectAndClose(sParams); !s.empty()) {
        state.SkipWithError(s.c_str());
        return;
    }
    connectLoop(state, sParams);
}
BENCHMARK(BM_CachedListAndSigner)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SignerSearchBesideForks(benchmark::State& state) {
    constexpr int SERVERS = 5;
    static const SignerCA s_ca;
    const std::string sCAFile = pki().path("bench-search-ca.pem");
    const std::string sKey = pki().path("bench-search.key");
    std::vector<std::string> asCerts, asPaths;
    std::string sTail = s_ca.certificate(true);
    for (int i = 0; i < SERVERS; ++i) {
        // Each run names lists of its own: the driver's cache keeps a list by its URL.
        static int s_nRun = 0;
        asPaths.push_back("/bench-search-" + std::to_string(s_nRun++) + ".crl");
        const std::string sServer =
            s_ca.certificate(false, pki().server().url(asPaths.back()), true);
        asCerts.push_back(pki().path("bench-search-" + std::to_string(i) + ".pem"));
        std::ofstream(asCerts.back()) << sServer;
        sTail += sServer;
        pki().server().setBody(asPaths.back(), s_ca.list());
    }
    const norvex::test::BulkCAFile bulk(norvex::test::BulkCAFile::Names::Distinct,
                                        (size_t(8) << 20) - sTail.size());
    {
        std::ofstream fCA(sCAFile);
        fCA << bulk.pem() << sTail;
    }
    if (!s_ca.writeKey(sKey)) {
        state.SkipWithError("cannot write the key");
        return;
    }
    double dTotalMs = 0, dMaxMs = 0, dForkMaxMs = 0, dHandlersMaxMs = 0;
    int i = 0, nRefused = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const norvex::bench::TlsPeer peer(asCerts[size_t(i++ % SERVERS)], sKey);
        const std::string sParams =
            params(peer, sCAFile, "REQUIRE", ",\"sslocsp\":\"false\"", "5000");
        state.ResumeTiming();
        ForkBeside forks;
        const auto t0 = std::chrono::steady_clock::now();
        const std::string sError = connectAndClose(sParams);
        const double dMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        forks.stop();
        dTotalMs += dMs;
        dMaxMs = std::max(dMaxMs, dMs);
        dForkMaxMs = std::max(dForkMaxMs, forks.maxMs());
        dHandlersMaxMs = std::max(dHandlersMaxMs, forks.handlersMaxMs());
        if (!sError.empty()) ++nRefused;
    }
    state.counters["connect_ms"] = dTotalMs / double(state.iterations());
    state.counters["max_ms"] = dMaxMs;
    state.counters["refused"] = nRefused;
    state.counters["fork_max_ms"] = dForkMaxMs;
    state.counters["fork_handlers_max_ms"] = dHandlersMaxMs;
    state.counters["fork_idle_max_ms"] = idleForkMaxMs();
}
BENCHMARK(BM_SignerSearchBesideForks)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
