// Walking every parcel of a large response message, printed beside a memcpy
// of the same bytes: the ratio of the two figures is what to read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "wire/WireProtocol.h"

namespace {

// A response of about 16 MiB: record parcels of varied sizes, with a few
// 8-byte-header parcels among them.
const std::vector<uint8_t>& largeResponse() {
    static const std::vector<uint8_t> s_aby = [] {
        std::vector<std::vector<uint8_t>> aabyParcels;
        size_t uTotal = 0;
        for (size_t i = 0; uTotal < 16 * 1024 * 1024; ++i) {
            const std::vector<uint8_t> abyData(20 + (i * 37) % 200, uint8_t(i));
            aabyParcels.push_back(
                norvex::makeParcelEx(i % 101 == 0, norvex::PCLSUCCESS + 2, {abyData}));
            uTotal += aabyParcels.back().size();
        }
        return norvex::makeMessage(2, 5, 1, 2, 3, 191, aabyParcels);
    }();
    return s_aby;
}

void BM_WalkParcels(benchmark::State& state) {
    const std::vector<uint8_t>& aby = largeResponse();
    const norvex::ByteView abyBody = norvex::ByteView(aby).subspan(norvex::MESSAGE_HEADER_LENGTH);
    for (auto _ : state) {
        uint64_t uSum = 0;
        norvex::Error err = norvex::forEachParcel(abyBody, [&](norvex::ByteView v) {
            uSum += norvex::peekNextCookedParcelFlavor(v);
            return true;
        });
        benchmark::DoNotOptimize(uSum);
        benchmark::DoNotOptimize(err);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(abyBody.size()));
}

void BM_ListParcels(benchmark::State& state) {
    const std::vector<uint8_t>& aby = largeResponse();
    const norvex::ByteView abyBody = norvex::ByteView(aby).subspan(norvex::MESSAGE_HEADER_LENGTH);
    for (auto _ : state) {
        auto views = norvex::getParcelHeadersFromCurrent(abyBody);
        benchmark::DoNotOptimize(views);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(abyBody.size()));
}

void BM_MemcpySameBytes(benchmark::State& state) {
    const std::vector<uint8_t>& aby = largeResponse();
    std::vector<uint8_t> abyCopy(aby.size());
    for (auto _ : state) {
        std::memcpy(abyCopy.data(), aby.data(), aby.size());
        benchmark::DoNotOptimize(abyCopy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(aby.size()));
}

BENCHMARK(BM_WalkParcels);
BENCHMARK(BM_ListParcels);
BENCHMARK(BM_MemcpySameBytes);

}  // namespace

BENCHMARK_MAIN();
