// How long goCancelRequest takes to end a large batch that is still being
// checked and converted: 1,000,000 rows (an INTEGER and a VARCHAR each) bound
// through goCreateRows, the cancel made 10 ms after the call began.
// Reported: the time from the cancel to the request's return, in ms (the
// call's error is the cancel's; nothing reaches the server).
//
// The shared library and the peer program are found beside this program, or
// through NORVEX_SHARED_LIBRARY and NORVEX_TESTPEER. NORVEX_BENCH_ROWS changes
// the row count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/PeerProgram.h"
#include "BenchRows.h"
#include "ExportedLibrary.h"

namespace {

using norvex::bench::setting;
using norvex::bench::take;

long long rowCount() { return (long long)norvex::bench::benchRows(1000000); }

void put64(std::vector<unsigned char>& b, uint64_t u) {
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(u >> (8 * i)));
}

// The tagged rows ('I' i, 'S' "v<i>"), big-endian.
std::vector<unsigned char> bindRows(long long nRows) {
    std::vector<unsigned char> b;
    for (long long i = 0; i < nRows; ++i) {
        b.push_back('I');
        for (int k = 3; k >= 0; --k) b.push_back(uint8_t(uint32_t(i) >> (8 * k)));
        const std::string s = "v" + std::to_string(i);
        b.push_back('S');
        put64(b, s.size());
        b.insert(b.end(), s.begin(), s.end());
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

struct Setup {
    norvex::test::PeerProgram peer{setting("NORVEX_TESTPEER", "norvex-testpeer")};
    unsigned long long uConn = 0;
    std::vector<unsigned char> bind = bindRows(rowCount());

    Setup() {
        if (peer.port() == 0) throw std::runtime_error("the peer program did not start");
        uConn = norvex::bench::connectToPeer(peer.port());
    }
    ~Setup() { norvex::bench::closeConnection(uConn); }
};

void BM_CancelDuringBatchCheck(benchmark::State& state) {
    Setup& s = norvex::bench::keptSetup<Setup>();
    const std::string sSQL = "INSERT INTO t (a, b) VALUES (?, ?)";
    double dCancelMs = 0, dMaxMs = 0;
    std::string sError;
    for (auto _ : state) {
        std::thread request([&] {
            char* pcError = nullptr;
            unsigned long long uRows = 0;
            LIBFN(goCreateRows)
            (0, s.uConn, const_cast<char*>(sSQL.c_str()), s.bind.size(), s.bind.data(), &pcError,
             &uRows);
            sError = take(pcError);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto t0 = std::chrono::steady_clock::now();
        char* pcError = nullptr;
        LIBFN(goCancelRequest)(0, s.uConn, &pcError);
        take(pcError);
        request.join();
        const double d =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        state.SetIterationTime(d / 1000);
        dCancelMs += d;
        dMaxMs = std::max(dMaxMs, d);
        // A small batch may be through before the cancel: then the table
        // that does not exist answers.
        if (sError.find("[Error 530]") == std::string::npos && rowCount() >= 100000)
            state.SkipWithError(("not cancelled: " + sError.substr(0, 200)).c_str());
    }
    state.counters["rows"] = double(rowCount());
    state.counters["cancel_to_return_ms"] = dCancelMs / double(state.iterations());
    state.counters["max_cancel_to_return_ms"] = dMaxMs;
}

}  // namespace

BENCHMARK(BM_CancelDuringBatchCheck)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK_MAIN();
