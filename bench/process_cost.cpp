// What the library costs a host process, each figure taken from a process of
// its own (this program started again with --child=...), beside the same
// program that does not load the library:
// - load, connect, fetch one row and exit: peak RSS and CPU (user plus
//   system, every thread, from wait4) above the bare process, and the time
//   of the process's first error, from the failing call to its text read;
// - the peak memory of fetching 1,000,000 mixed rows with jsgoFetchRow,
//   10,000 rows a call, each block freed before the next call, above the
//   process's memory just before the fetch, beside the size of one block;
// - what a load, a use and an unload of the library leaves behind (a host
//   such as R unloads and reloads it): the resident memory a cycle gains,
//   over 60 cycles after a warm-up cycle, for first calls alone (random
//   bytes, an error text) and for a connection opened and closed (with
//   another left open at the unload).
//
// The shared library and the peer program are found beside this program, or
// through NORVEX_SHARED_LIBRARY and NORVEX_TESTPEER. This program does not
// link the library's code, so the bare process holds none of it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/PeerProgram.h"
#include "ChildProcess.h"
#include "PeerParams.h"
#include "norvexsql.h"

namespace {

using norvex::bench::ChildResult;
using norvex::bench::printChildValue;
using norvex::bench::runChild;
using norvex::bench::setting;

// ---- the child processes ----

void* g_lib = nullptr;
#define LIBFN(name) (*reinterpret_cast<decltype(&::name)>(::dlsym(g_lib, #name)))

[[noreturn]] void fail(const std::string& s) {
    std::fprintf(stderr, "child: %s\n", s.c_str());
    std::exit(2);
}

std::string take(char* pc) {
    std::string s = pc ? pc : "";
    if (pc) LIBFN(goFreePointer)(0, pc);
    return s;
}

long statusKb(const char* sField) {
    FILE* f = std::fopen("/proc/self/status", "r");
    long n = -1;
    char line[256];
    const size_t u = std::strlen(sField);
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, sField, u) == 0 && line[u] == ':') n = std::atol(line + u + 1);
    }
    if (f) std::fclose(f);
    return n;
}

unsigned long long connectTo(int nPort) {
    g_lib = ::dlopen(setting("NORVEX_SHARED_LIBRARY", "libnorvexsql.so").c_str(),
                     RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) fail(::dlerror());
    const norvex::bench::PeerConnect c =
        norvex::bench::connectToPeerWith(&LIBFN(goCreateConnection), &LIBFN(goFreePointer), nPort);
    if (!c.bOk) fail("connect: " + c.sError);
    return c.uConn;
}

const unsigned char BIND_NONE[1] = {'Z'};

// The rows handle, or the error text when the request fails.
unsigned long long request(unsigned long long uConn, const char* sSQL, std::string* psError) {
    char* pcError = nullptr;
    unsigned long long uRows = 0;
    LIBFN(goCreateRows)
    (0, uConn, const_cast<char*>(sSQL), 1, const_cast<unsigned char*>(BIND_NONE), &pcError, &uRows);
    if (pcError) {
        const std::string s = take(pcError);
        if (!psError) fail(std::string(sSQL) + ": " + s);
        *psError = s;
    }
    return uRows;
}

void closeRows(unsigned long long uRows) {
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    if (pcError) fail("goCloseRows: " + take(pcError));
}

void closeConnection(unsigned long long uConn) {
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    take(pcError);
}

int childLoad(int nPort) {
    const unsigned long long uConn = connectTo(nPort);
    const unsigned long long uRows = request(uConn, "SELECT * FROM PEER_MIXED_ROWS(1)", nullptr);
    char* pcError = nullptr;
    void* p = nullptr;
    int nBytes = 0;
    LIBFN(goFetchRow)(0, uRows, &pcError, &nBytes, &p);
    if (pcError || !p) fail("goFetchRow: " + take(pcError));
    LIBFN(goFreePointer)(0, p);
    closeRows(uRows);
    // The first error of the process, its text (with its stack lines) read.
    const auto t0 = std::chrono::steady_clock::now();
    std::string sError;
    request(uConn, "SELECT * FROM no_such_table_here", &sError);
    const double dMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (sError.find("\n at ") == std::string::npos) fail("the error has no stack lines: " + sError);
    closeConnection(uConn);
    printChildValue("first_error_ms", dMs);
    return 0;
}

int childFetch(int nPort, long long nRows, long long nBlockRows) {
    const unsigned long long uConn = connectTo(nPort);
    const std::string sSQL = "SELECT * FROM PEER_MIXED_ROWS(" + std::to_string(nRows) + ")";
    const unsigned long long uRows = request(uConn, sSQL.c_str(), nullptr);
    // Resets the peak to the present size (Linux 4.0 and later).
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    const bool bReset = fd >= 0 && ::write(fd, "5", 1) == 1;
    if (fd >= 0) ::close(fd);
    const long nStartKb = statusKb("VmRSS");
    long long nMaxBlock = 0, nSeen = 0;
    for (;;) {
        char* pcError = nullptr;
        void* p = nullptr;
        long long nBytes = 0;
        LIBFN(jsgoFetchRow)(0, uRows, &pcError, &nBytes, &p, nBlockRows);
        if (pcError) fail("jsgoFetchRow: " + take(pcError));
        if (!p) break;
        nMaxBlock = std::max(nMaxBlock, nBytes);
        nSeen += nBytes;
        LIBFN(jsgoFreePointer)(0, p);
    }
    const long nPeakKb = statusKb("VmHWM");
    closeRows(uRows);
    closeConnection(uConn);
    printChildValue("peak_reset", bReset ? 1 : 0);
    printChildValue("peak_above_start_kb", nPeakKb - nStartKb);
    printChildValue("block_kb", nMaxBlock / 1024);
    printChildValue("bytes", nSeen);
    return 0;
}

// The cycles of an unload: dlopen, a first call or connections, dlclose.
// Prints the resident growth a cycle in kB over the cycles after the first.
int childUnload(int nPort, int nCycles) {
    const std::string sPath = setting("NORVEX_SHARED_LIBRARY", "libnorvexsql.so");
    long nWarmKb = 0;
    for (int i = 0; i <= nCycles; ++i) {
        g_lib = ::dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!g_lib) fail(::dlerror());
        if (nPort == 0) {
            char* pcError = nullptr;
            void* p = nullptr;
            LIBFN(goGetRandomBytes)(0, 16, &pcError, &p);
            if (pcError) fail("goGetRandomBytes: " + take(pcError));
            LIBFN(goFreePointer)(0, p);
            // An error text, with its stack lines looked up.
            unsigned long long uLog = 0;
            LIBFN(goParseParams)(const_cast<char*>("{"), &pcError, &uLog);
            if (!pcError) fail("goParseParams took a text that is no JSON");
            take(pcError);
        } else {
            const norvex::bench::PeerConnect c = norvex::bench::connectToPeerWith(
                &LIBFN(goCreateConnection), &LIBFN(goFreePointer), nPort);
            const norvex::bench::PeerConnect open = norvex::bench::connectToPeerWith(
                &LIBFN(goCreateConnection), &LIBFN(goFreePointer), nPort);
            if (!c.bOk || !open.bOk) fail("connect: " + c.sError + open.sError);
            closeConnection(c.uConn);
        }
        ::dlclose(g_lib);
        g_lib = nullptr;
        if (i == 0) nWarmKb = statusKb("VmRSS");
    }
    printChildValue("kb_a_cycle", double(statusKb("VmRSS") - nWarmKb) / nCycles);
    return 0;
}

// ---- the measuring side ----

norvex::test::PeerProgram& peer() {
    static norvex::test::PeerProgram p{setting("NORVEX_TESTPEER", "norvex-testpeer"),
                                       "--mixed-rows"};
    return p;
}

void BM_LoadConnectFetchOneRow(benchmark::State& state) {
    const std::string sPort = std::to_string(peer().port());
    for (auto _ : state) {
        ChildResult bare = runChild({"--child=bare"});
        ChildResult load = runChild({"--child=load", sPort});
        if (!bare.bOk || !load.bOk || peer().port() == 0) {
            state.SkipWithError("a child process failed");
            return;
        }
        state.counters["rss_mb_above_bare"] = double(load.nMaxRssKb - bare.nMaxRssKb) / 1024;
        state.counters["cpu_ms_above_bare"] = load.dCpuMs - bare.dCpuMs;
        state.counters["first_error_ms"] = load.values["first_error_ms"];
    }
}
BENCHMARK(BM_LoadConnectFetchOneRow)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_PeakMemoryOfFetch(benchmark::State& state) {
    const std::string sPort = std::to_string(peer().port());
    for (auto _ : state) {
        ChildResult r = runChild({"--child=fetch", sPort, std::to_string(state.range(0)), "10000"});
        if (!r.bOk || r.values["peak_reset"] != 1) {
            state.SkipWithError("the fetching child failed or could not reset its peak");
            return;
        }
        state.counters["peak_mb_above_start"] = r.values["peak_above_start_kb"] / 1024;
        state.counters["block_mb"] = r.values["block_kb"] / 1024;
    }
}
BENCHMARK(BM_PeakMemoryOfFetch)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident growth a load, use and unload cycle; Arg 0: first calls alone,
// 1: a connection opened and closed, another left open at the unload.
void BM_UnloadCycle(benchmark::State& state) {
    const std::string sPort = state.range(0) == 0 ? "0" : std::to_string(peer().port());
    for (auto _ : state) {
        ChildResult r = runChild({"--child=unload", sPort, "60"});
        if (!r.bOk) {
            state.SkipWithError("the unloading child failed");
            return;
        }
        state.counters["rss_kb_a_cycle"] = r.values["kb_a_cycle"];
    }
}
BENCHMARK(BM_UnloadCycle)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
        const std::string sMode = argv[1] + 8;
        if (sMode == "bare") return 0;
        if (sMode == "load" && argc >= 3) return childLoad(std::atoi(argv[2]));
        if (sMode == "unload" && argc >= 4)
            return childUnload(std::atoi(argv[2]), std::atoi(argv[3]));
        if (sMode == "fetch" && argc >= 5)
            return childFetch(std::atoi(argv[2]), std::atoll(argv[3]), std::atoll(argv[4]));
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
