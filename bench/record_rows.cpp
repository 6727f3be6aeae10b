// Cost of writing tagged rows straight from the record bytes of a response
// bundle, beside a memcpy of the same output bytes and beside the per-value
// road (cells, then serializeRow). Compare the figures as ratios in one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/RowPlan.h"
#include "native/TaggedValue.h"
#include "session/results/RecordRow.h"

namespace {

using norvex::columnMetadata;

constexpr size_t ROW_COUNT = 10000;  // about one bundle of these rows

columnMetadata col(uint16_t uCooked, uint64_t uByteCount, uint8_t uScale = 0) {
    columnMetadata c;
    c.M_uCookedDataType = uCooked;
    c.M_uByteCount = uByteCount;
    c.M_uScale = uScale;
    return c;
}

// INTEGER, BIGINT, DECIMAL(12,2), VARCHAR(40), TIMESTAMP(6), FLOAT.
const std::vector<columnMetadata>& columns() {
    static const std::vector<columnMetadata> s = {
        col(norvex::T_INTEGER, 4),  col(norvex::T_BIGINT, 8),        col(norvex::T_DECIMAL, 8, 2),
        col(norvex::T_VARCHAR, 40), col(norvex::T_TIMESTAMP, 26, 6), col(norvex::T_FLOAT, 8)};
    return s;
}

void put(std::vector<uint8_t>& b, uint64_t u, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(u >> (8 * (n - 1 - i))));
}

// The record bodies, one after another, with their sizes.
struct Bundle {
    std::vector<uint8_t> aby;
    std::vector<size_t> anSize;
};

const Bundle& bundle() {
    static const Bundle s = [] {
        Bundle b;
        for (size_t i = 0; i < ROW_COUNT; ++i) {
            std::vector<uint8_t> r;
            // Every seventh row has a NULL BIGINT, every eleventh a NULL FLOAT.
            r.push_back(uint8_t((i % 7 == 0 ? 0x40 : 0) | (i % 11 == 0 ? 0x04 : 0)));
            put(r, i * 7919, 4);
            put(r, i * 1000003ull, 8);
            put(r, uint64_t(int64_t(i) * 12345 - 999), 8);
            const std::string s = "customer-" + std::to_string(i);
            put(r, s.size(), 2);
            r.insert(r.end(), s.begin(), s.end());
            const std::string ts = "2024-01-31 10:00:00.123456";
            r.insert(r.end(), ts.begin(), ts.end());
            double d = double(i) / 3;
            uint64_t u;
            std::memcpy(&u, &d, 8);
            put(r, u, 8);
            b.anSize.push_back(r.size());
            b.aby.insert(b.aby.end(), r.begin(), r.end());
        }
        return b;
    }();
    return s;
}

void writeFast(norvex::TaggedBuffer& out, bool bLE) {
    const norvex::rowPlan plan(columns(), true, bLE);
    const Bundle& b = bundle();
    size_t nPos = 0;
    for (size_t n : b.anSize) {
        (void)plan.writeRow(out, std::span<const uint8_t>(b.aby.data() + nPos, n));
        nPos += n;
    }
}

void BM_RecordToTagged(benchmark::State& state) {
    norvex::TaggedBuffer out;
    for (auto _ : state) {
        out.clear();
        writeFast(out, state.range(0) != 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * ROW_COUNT));
    state.SetBytesProcessed(int64_t(state.iterations() * out.size()));
}
BENCHMARK(BM_RecordToTagged)->Arg(0)->Arg(1);

void BM_RecordPerValueRoad(benchmark::State& state) {
    norvex::TaggedBuffer out;
    const Bundle& b = bundle();
    std::vector<norvex::HostValue> cells;
    for (auto _ : state) {
        out.clear();
        size_t nPos = 0;
        for (size_t n : b.anSize) {
            norvex::SharedBytes rec(
                std::vector<uint8_t>(b.aby.begin() + long(nPos), b.aby.begin() + long(nPos + n)));
            (void)norvex::decodeRecordRow(columns(), rec, true, false, cells);
            norvex::serializeRow(out, cells.size(), cells, false, false);
            nPos += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * ROW_COUNT));
}
BENCHMARK(BM_RecordPerValueRoad);

// The floor: copying the output bytes once.
void BM_MemcpyOfTheOutput(benchmark::State& state) {
    norvex::TaggedBuffer src;
    writeFast(src, false);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * ROW_COUNT));
    state.SetBytesProcessed(int64_t(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyOfTheOutput);

}  // namespace

BENCHMARK_MAIN();
