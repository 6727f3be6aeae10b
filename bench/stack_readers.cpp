// The stack-line reader beside libbacktrace (gcc's) and libdw (elfutils), on
// the same addresses of this program's own modules:
// - the first look-up of a process (in a child process: this program started
//   again with --child=ours or --child=libdw): CPU time, growth of the
//   resident memory and page faults, for a stack of this program's frames
//   and functions of several of the library's units (a unity build's units
//   each hold sixteen files' lines and functions, as a first error meets them);
// - a look-up of the same addresses again (an error whose stack was seen):
//   ours answers from its table of looked-up addresses, libbacktrace and
//   libdw from what they keep of the modules they read.
// libdw is asked for what our stack lines hold of a frame without inlined
// calls: the symbol's name (dwfl_module_addrname) and the innermost source
// line (dwfl_module_getsrc), separate debug files left out as ours leaves
// them out. Each child writes the physical function with the innermost file
// and line of each address to its standard error, so that the two readers'
// answers can be set side by side. Built with libdw where it is installed;
// without it, only our reader's figures.
#include <backtrace.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ChildProcess.h"
#include "CpuTime.h"
#include "base/ErrorUtil.h"
#include "base/StackTrace.h"
#include "exchange/ParcelProcessing.h"
#include "wire/params/ConParams.h"

#ifdef NORVEX_HAVE_LIBDW
#include <elfutils/libdwfl.h>
#include <unistd.h>
#endif

namespace {

using namespace norvex;

// Addresses inside functions of several of the library's units (base, wire,
// exchange), and the calling thread's own stack.
[[gnu::noinline]] std::vector<uintptr_t> addressesToLookUp() {
    std::vector<uintptr_t> a = captureStackAddresses(0, 32);
    const void* apv[] = {
        reinterpret_cast<const void*>(&readableFunctionName),
        reinterpret_cast<const void*>(&simpleStackComponent),
        reinterpret_cast<const void*>(&ParseConParams),
        reinterpret_cast<const void*>(&processMessageSuccessOrError),
        reinterpret_cast<const void*>(&processLSNParcel),
    };
    for (const void* pv : apv) a.push_back(reinterpret_cast<uintptr_t>(pv) + 16);
    return a;
}

std::string_view baseName(std::string_view s) {
    const size_t p = s.find_last_of('/');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

// Ours: each address's lines as an error's text shows them.
size_t linesThroughOurs(const std::vector<uintptr_t>& aPCs, std::vector<std::string>* pasFirst) {
    size_t nBytes = 0;
    forEachResolvedAddress(aPCs, [&](const ResolvedAddress& r) {
        for (const std::string& s : r.asLines) nBytes += s.size();
        if (pasFirst) {
            // The physical function, with the innermost file and line.
            const StackFrame& f = r.frames.front();
            pasFirst->push_back(r.frames.back().sFunction + " " + std::string(baseName(f.sFile)) +
                                ":" + std::to_string(f.nLine));
        }
        return true;
    });
    return nBytes;
}

// libbacktrace, as the library asks it for modules that ours cannot read:
// the innermost file and line and the physical function of each address.
backtrace_state* backtraceState() {
    static backtrace_state* p = backtrace_create_state(nullptr, 0, nullptr, nullptr);
    return p;
}

size_t linesThroughLibbacktrace(const std::vector<uintptr_t>& aPCs,
                                std::vector<std::string>* pasFirst) {
    struct frame {
        std::string sFunction, sFile;
        int nLine = 0;
        bool bSet = false;
    };
    size_t nBytes = 0;
    for (const uintptr_t pc : aPCs) {
        frame inner, outer;
        std::pair<frame*, frame*> found{&inner, &outer};
        (void)backtrace_pcinfo(
            backtraceState(), pc,
            [](void* pv, uintptr_t, const char* pcFile, int nLine, const char* pcFunction) {
                // Called innermost first, the physical function last.
                auto* p = static_cast<std::pair<frame*, frame*>*>(pv);
                frame f{pcFunction ? readableFunctionName(pcFunction) : "?",
                        pcFile ? std::string(baseName(pcFile)) : "?", nLine, true};
                if (!p->first->bSet) *p->first = f;
                *p->second = f;
                return 0;
            },
            [](void*, const char*, int) {}, &found);
        const std::string sLine =
            "\n at " + outer.sFunction + " " + inner.sFile + ":" + std::to_string(inner.nLine);
        nBytes += sLine.size();
        if (pasFirst) pasFirst->push_back(sLine.substr(5));
    }
    return nBytes;
}

#ifdef NORVEX_HAVE_LIBDW

// Separate debug files are not read, as ours does not read them.
int noSeparateDebugFile(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                        GElf_Word, char**) {
    return -1;
}

Dwfl* openDwfl() {
    static char* pcPath = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, noSeparateDebugFile, nullptr,
                                             &pcPath};
    Dwfl* p = dwfl_begin(&callbacks);
    if (!p) return nullptr;
    if (dwfl_linux_proc_report(p, ::getpid()) != 0 || dwfl_report_end(p, nullptr, nullptr) != 0) {
        dwfl_end(p);
        return nullptr;
    }
    return p;
}

size_t linesThroughLibdw(Dwfl* p, const std::vector<uintptr_t>& aPCs,
                         std::vector<std::string>* pasFirst) {
    size_t nBytes = 0;
    for (const uintptr_t pc : aPCs) {
        // The address as given, as ours looks it up.
        const Dwarf_Addr a = pc;
        Dwfl_Module* m = dwfl_addrmodule(p, a);
        const char* pcName = m ? dwfl_module_addrname(m, a) : nullptr;
        Dwfl_Line* pLine = m ? dwfl_module_getsrc(m, a) : nullptr;
        int nLine = 0;
        const char* pcFile =
            pLine ? dwfl_lineinfo(pLine, nullptr, &nLine, nullptr, nullptr, nullptr) : nullptr;
        const std::string sFunction = pcName ? readableFunctionName(pcName) : "?";
        const std::string sLine = "\n at " + sFunction + " " +
                                  std::string(pcFile ? baseName(pcFile) : "?") + ":" +
                                  std::to_string(pcFile ? nLine : 0);
        nBytes += sLine.size();
        if (pasFirst) pasFirst->push_back(sLine.substr(5));
    }
    return nBytes;
}

#endif

int childFirstLookUp(std::string_view sReader) {
    const std::vector<uintptr_t> aPCs = addressesToLookUp();
    const long nRssBefore = bench::rssKb();
    const long nFaultsBefore = bench::minorFaults();
    const double dCpuBefore = bench::processCpuMs();
    std::vector<std::string> asFirst;
    size_t nBytes = 0;
    if (sReader == "ours") {
        nBytes = linesThroughOurs(aPCs, &asFirst);
    } else if (sReader == "libbacktrace") {
        nBytes = linesThroughLibbacktrace(aPCs, &asFirst);
#ifdef NORVEX_HAVE_LIBDW
    } else if (sReader == "libdw") {
        Dwfl* p = openDwfl();
        if (!p) return 2;
        nBytes = linesThroughLibdw(p, aPCs, &asFirst);
        // What libdw keeps stays, as ours keeps its table.
#endif
    } else {
        return 2;
    }
    const double dCpu = bench::processCpuMs() - dCpuBefore;
    const long nFaults = bench::minorFaults() - nFaultsBefore;
    const long nRssAfter = bench::rssKb();
    if (nBytes == 0) return 3;
    bench::printChildValue("cpu_ms", dCpu);
    bench::printChildValue("rss_growth_kb", nRssAfter - nRssBefore);
    bench::printChildValue("page_faults", nFaults);
    bench::printChildValue("addresses", aPCs.size());
    for (const std::string& s : asFirst) std::fprintf(stderr, "%s\n", s.c_str());
    return 0;
}

void firstLookUp(benchmark::State& state, const char* pcReader) {
    for (auto _ : state) {
        bench::ChildResult r = bench::runChild({"--child", pcReader});
        if (!r.bOk || !r.values.contains("cpu_ms")) {
            state.SkipWithError("the child process failed");
            return;
        }
        state.counters["cpu_ms"] = r.values["cpu_ms"];
        state.counters["rss_growth_mb"] = r.values["rss_growth_kb"] / 1024;
        state.counters["page_faults"] = r.values["page_faults"];
    }
}

void BM_FirstLookUpOurs(benchmark::State& state) { firstLookUp(state, "ours"); }
BENCHMARK(BM_FirstLookUpOurs)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_SeenStackOurs(benchmark::State& state) {
    const std::vector<uintptr_t> aPCs = addressesToLookUp();
    (void)linesThroughOurs(aPCs, nullptr);
    size_t nBytes = 0;
    for (auto _ : state) nBytes += linesThroughOurs(aPCs, nullptr);
    benchmark::DoNotOptimize(nBytes);
}
BENCHMARK(BM_SeenStackOurs)->Unit(benchmark::kMicrosecond);

void BM_FirstLookUpLibbacktrace(benchmark::State& state) { firstLookUp(state, "libbacktrace"); }
BENCHMARK(BM_FirstLookUpLibbacktrace)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_SeenStackLibbacktrace(benchmark::State& state) {
    const std::vector<uintptr_t> aPCs = addressesToLookUp();
    (void)linesThroughLibbacktrace(aPCs, nullptr);
    size_t nBytes = 0;
    for (auto _ : state) nBytes += linesThroughLibbacktrace(aPCs, nullptr);
    benchmark::DoNotOptimize(nBytes);
}
BENCHMARK(BM_SeenStackLibbacktrace)->Unit(benchmark::kMicrosecond);

#ifdef NORVEX_HAVE_LIBDW

void BM_FirstLookUpLibdw(benchmark::State& state) { firstLookUp(state, "libdw"); }
BENCHMARK(BM_FirstLookUpLibdw)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_SeenStackLibdw(benchmark::State& state) {
    const std::vector<uintptr_t> aPCs = addressesToLookUp();
    Dwfl* p = openDwfl();
    if (!p) {
        state.SkipWithError("libdw could not report this process's modules");
        return;
    }
    (void)linesThroughLibdw(p, aPCs, nullptr);
    size_t nBytes = 0;
    for (auto _ : state) nBytes += linesThroughLibdw(p, aPCs, nullptr);
    benchmark::DoNotOptimize(nBytes);
    dwfl_end(p);
}
BENCHMARK(BM_SeenStackLibdw)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return childFirstLookUp(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
