// CSV files: importer and exporter throughput beside the machine's own
// copying, and the client's peak memory by file size.
//
// A file of rows (an integer, two short texts, one of them quoted with a
// doubled quote, a NULL, a double) is generated once per size in a
// directory under $TMPDIR. Reported, in one run:
//   - cat of the file to /dev/null and cp of it (the floor a CSV reader and
//     writer are compared with: the importer's goal is within 5 times a
//     plain copy);
//   - the importer reading every segment (the request road's budget of
//     2097000 bytes), in MB/s of file read;
//   - the exporter writing the same number of rows of host values, in MB/s
//     of file written.
// The importer and the exporter each run in a child process of their own,
// so that its peak resident memory (ru_maxrss of the child) is its own;
// the goal is a figure flat in the file size (compare the 10 MB and 100 MB
// rows).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bulk/csv/FileExporterCSV.h"
#include "bulk/csv/FileImporterCSV.h"

using namespace norvex;

namespace {

std::filesystem::path benchDir() {
    static const std::filesystem::path p = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() /
                                  ("norvex_csv_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return p;
}

std::string rowText(int64_t i) {
    return std::to_string(i) + ",customer " + std::to_string(i % 9973) +
           ",\"says \"\"hello\"\", twice\",," + std::to_string(double(i) / 7.0) + "\n";
}

// The input file of about nMB megabytes: its path and its record count.
std::pair<std::string, int64_t> inputFile(int64_t nMB) {
    static std::map<int64_t, std::pair<std::string, int64_t>> s_made;
    if (auto it = s_made.find(nMB); it != s_made.end()) return it->second;
    const std::string sPath = (benchDir() / ("in_" + std::to_string(nMB) + ".csv")).string();
    const uint64_t uWant = uint64_t(nMB) << 20;
    std::ofstream f(sPath, std::ios::binary | std::ios::trunc);
    f << "id,name,note,empty,ratio\n";
    uint64_t uSize = 0;
    int64_t n = 0;
    std::string sChunk;
    while (uSize < uWant) {
        sChunk.clear();
        for (int k = 0; k < 1000; ++k) sChunk += rowText(++n);
        f << sChunk;
        uSize += sChunk.size();
    }
    return s_made[nMB] = {sPath, n};
}

uint64_t fileSize(const std::string& s) { return std::filesystem::file_size(s); }

// Runs f in a child process: its wall time and its peak resident memory.
struct childRun {
    double dSeconds = 0;
    double dPeakMB = 0;
    bool bOk = false;
};
template <class F>
childRun inChild(F f) {
    childRun r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(f() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return r;
    r.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.dPeakMB = double(ru.ru_maxrss) / 1024.0;
    r.bOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

void report(benchmark::State& state, const childRun& r, uint64_t uBytes) {
    if (!r.bOk) state.SkipWithError("the child failed");
    state.SetIterationTime(r.dSeconds);
    state.counters["MB_per_s"] = double(uBytes) / (1 << 20) / r.dSeconds;
    state.counters["peak_rss_MB"] = r.dPeakMB;
}

void BM_CatToDevNull(benchmark::State& state) {
    const auto [sPath, n] = inputFile(state.range(0));
    const std::string sCmd = "cat '" + sPath + "' > /dev/null";
    for (auto _ : state)
        report(state, inChild([&] { return std::system(sCmd.c_str()) == 0; }), fileSize(sPath));
}

void BM_Copy(benchmark::State& state) {
    const auto [sPath, n] = inputFile(state.range(0));
    const std::string sCopy = (benchDir() / "copy.csv").string();
    const std::string sCmd = "cp '" + sPath + "' '" + sCopy + "'";
    for (auto _ : state)
        report(state, inChild([&] { return std::system(sCmd.c_str()) == 0; }), fileSize(sPath));
    std::filesystem::remove(sCopy);
}

void BM_Import(benchmark::State& state) {
    const auto [sPath, nRecords] = inputFile(state.range(0));
    for (auto _ : state) {
        report(state, inChild([&, sPath = sPath, nRecords = nRecords] {
                   auto imp = bulk::newFileImporter(sPath, CSV_FILE_TYPE, ",", "\"");
                   if (!imp) return false;
                   int64_t nRead = 0;
                   for (int i = 0;; ++i) {
                       batchSegment seg = (*imp)->getBatchSegment(2097000, false);
                       if (seg.err) return false;
                       if (seg.aaBatchRecords.empty() && i > 0) break;
                       nRead += int64_t(seg.aaBatchRecords.size());
                   }
                   return nRead == nRecords && !(*imp)->close();
               }),
               fileSize(sPath));
    }
}

void BM_Export(benchmark::State& state) {
    const auto [sPath, nRecords] = inputFile(state.range(0));
    const std::string sOut = (benchDir() / "out.csv").string();
    for (auto _ : state) {
        const childRun r = inChild([&, nRecords = nRecords] {
            auto exp = bulk::newFileExporter(sOut, CSV_FILE_TYPE, ",", "\"");
            if (!exp) return false;
            HostRow row(5);
            if ((*exp)->exportRecord({"id", "name", "note", "empty", "ratio"}, 0, false))
                return false;
            std::string sName;
            const HostValue note(std::string("says \"hello\", twice"));
            for (int64_t i = 1; i <= nRecords; ++i) {
                row[0] = HostValue(i);
                sName = "customer " + std::to_string(i % 9973);
                row[1] = HostValue(sName);
                row[2] = note;
                row[3] = HostValue();
                row[4] = HostValue(double(i) / 7.0);
                if ((*exp)->exportRecord(row, i, false)) return false;
            }
            return !(*exp)->close();
        });
        report(state, r, fileSize(sOut));
    }
    std::filesystem::remove(sOut);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CatToDevNull)->Apply(sizes);
BENCHMARK(BM_Copy)->Apply(sizes);
BENCHMARK(BM_Import)->Apply(sizes);
BENCHMARK(BM_Export)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(benchDir());
    return 0;
}
