// What one reply's column metadata makes the client hold: a PrepInfoX parcel
// of VARCHAR columns whose names and titles are 65,535 bytes each (the
// longest a text of the parcel can be), parsed as a rows object parses it.
// Reported: the parcel's size and the heap the parse held at its peak, as
// bytes and as a ratio to the parcel. NORVEX_BENCH_COLUMNS changes the
// column count (300 by default).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ThreadHeap.h"
#include "exchange/WireSession.h"
#include "session/results/MetadataParcels.h"
#include "wire/ParcelFlavors.h"
#include "wire/WireProtocol.h"
#include "wire/params/ConParams.h"

namespace {

using namespace norvex;

constexpr uint16_t VARCHAR_RAW = 449;
constexpr size_t TEXT_LENGTH = 65535;

size_t columnCount() {
    const char* p = std::getenv("NORVEX_BENCH_COLUMNS");
    return p && *p ? size_t(std::atoll(p)) : 300;
}

void put16(std::vector<uint8_t>& b, uint16_t u) {
    b.push_back(uint8_t(u >> 8));
    b.push_back(uint8_t(u));
}

void putText(std::vector<uint8_t>& b, char c) {
    put16(b, uint16_t(TEXT_LENGTH));
    b.insert(b.end(), TEXT_LENGTH, uint8_t(c));
}

std::vector<uint8_t> wideParcel(size_t nColumns) {
    std::vector<uint8_t> body(8, 0);
    put16(body, 0);  // no summary items
    put16(body, uint16_t(nColumns));
    for (size_t i = 0; i < nColumns; ++i) {
        put16(body, VARCHAR_RAW);
        body.insert(body.end(), {0, 0, 0, 0, 0, 0, 0xFF, 0xFF});  // extended length
        body.insert(body.end(), {6, 0});                          // charset, flags
        putText(body, 'n');                                       // name
        put16(body, 0);                                           // format
        putText(body, 't');                                       // title
    }
    return makeParcelEx(false, PCLPREPINFOX, {ByteView(body)});
}

void BM_WideColumnNames(benchmark::State& state) {
    const std::vector<uint8_t> abyParcel = wideParcel(columnCount());
    WireSession con{ConParams{}};
    const metadataParseSettings settings{con, "rows", false, false};
    int64_t nPeak = 0;
    for (auto _ : state) {
        t_nHeld = t_nPeak = 0;
        t_bCount = true;
        {
            resultMetadata md;
            if (Error err = parsePrepInfoParcel(md, settings, PCLPREPINFOX, abyParcel)) {
                t_bCount = false;
                state.SkipWithError(err.text().c_str());
                return;
            }
            benchmark::DoNotOptimize(md.m_aColumnMetadata.size());
        }
        t_bCount = false;
        nPeak = std::max(nPeak, t_nPeak);
    }
    state.counters["parcel_MB"] = double(abyParcel.size()) / (1024.0 * 1024.0);
    state.counters["peak_heap_MB"] = double(nPeak) / (1024.0 * 1024.0);
    state.counters["peak_per_parcel_byte"] = double(nPeak) / double(abyParcel.size());
}
BENCHMARK(BM_WideColumnNames)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
