// Cost of writing rows in the tagged format: a million mixed-type rows of
// typed values, beside a memcpy of the same output bytes; and of reading them
// back, whole or only checked. Compare the figures as ratios within one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "BenchRows.h"
#include "native/TaggedValue.h"
#include "session/values/NorvexValue.h"

namespace {

const size_t ROW_COUNT = norvex::bench::benchRows(1000000);
constexpr size_t DISTINCT_ROWS = 1024;

norvex::SharedBytes be(uint64_t u, size_t n) {
    std::vector<uint8_t> aby(n);
    for (size_t i = 0; i < n; ++i) aby[i] = uint8_t(u >> (8 * (n - 1 - i)));
    return norvex::SharedBytes(std::move(aby));
}

// Typed values as the row decoder hands them out (the default): INTEGER,
// BIGINT, VARCHAR, DECIMAL(10,2), DATE, TIMESTAMP(6), FLOAT, a NULL, BYTE(4).
std::vector<std::vector<norvex::HostValue>> makeRows() {
    using norvex::HostValue;
    using norvex::NorvexValue;
    std::vector<std::vector<HostValue>> rows;
    for (size_t i = 0; i < DISTINCT_ROWS; ++i) {
        std::vector<HostValue> row;
        row.emplace_back(NorvexValue(norvex::T_INTEGER, be(i * 7919, 4)));
        row.emplace_back(NorvexValue(norvex::T_BIGINT, be(i * 1000003ull, 8)));
        row.emplace_back(
            norvex::newNorvexTextValue(norvex::T_VARCHAR, "customer-" + std::to_string(i)));
        row.emplace_back(
            NorvexValue(norvex::T_DECIMAL, be(uint64_t(int64_t(i) * 12345 - 999), 8), 2));
        row.emplace_back(NorvexValue(norvex::T_DATE_INTEGER, be(1240131 - i % 28, 4)));
        row.emplace_back(
            norvex::newNorvexTextValue(norvex::T_TIMESTAMP, "2024-01-31 10:00:00.123456"));
        row.emplace_back(norvex::ParseNorvexValueFloat(std::to_string(double(i) / 3)));
        row.emplace_back(norvex::newNorvexBoundNull(norvex::T_INTEGER, 0, 0, 0, 4));
        row.emplace_back(NorvexValue(norvex::T_BYTE, be(0xDEADBEEF ^ i, 4)));
        rows.push_back(std::move(row));
    }
    return rows;
}

const std::vector<std::vector<norvex::HostValue>>& rows() {
    static const auto s_rows = makeRows();
    return s_rows;
}

void encode(norvex::TaggedBuffer& aby, bool bLittleEndian) {
    aby.clear();
    const auto& r = rows();
    for (size_t i = 0; i < ROW_COUNT; ++i) {
        const auto& row = r[i % DISTINCT_ROWS];
        norvex::serializeRow(aby, row.size(), row, false, bLittleEndian);
    }
    aby.push_back('Z');
}

void BM_EncodeMillionRows(benchmark::State& state) {
    const bool bLittleEndian = state.range(0) != 0;
    norvex::TaggedBuffer aby;
    encode(aby, bLittleEndian);  // grows the buffer once, as a fetch loop's buffer would be
    for (auto _ : state) {
        encode(aby, bLittleEndian);
        benchmark::DoNotOptimize(aby.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(aby.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ROW_COUNT));
    state.counters["output_MB"] = double(aby.size()) / 1e6;
}

void BM_MemcpyMillionRowsOutput(benchmark::State& state) {
    const bool bLittleEndian = state.range(0) != 0;
    norvex::TaggedBuffer aby;
    encode(aby, bLittleEndian);
    std::vector<uint8_t> abyCopy(aby.size());
    for (auto _ : state) {
        std::memcpy(abyCopy.data(), aby.data(), aby.size());
        benchmark::DoNotOptimize(abyCopy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(aby.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ROW_COUNT));
    state.counters["output_MB"] = double(aby.size()) / 1e6;
}

}  // namespace

// Argument 0: big-endian (go, jsgo); 1: little-endian (rgo).
// Reading the same rows back as the exported layer does: checked, then every
// row decoded into host values, as a batch's rows are (arg 0); or only
// checked, as before a load reads its rows on demand (arg 1).
void BM_ReadMillionRows(benchmark::State& state) {
    norvex::TaggedBuffer aby;
    encode(aby, false);
    for (auto _ : state) {
        auto r = norvex::checkBindValues(aby.span(), false);
        if (state.range(0) == 0 && r.ok()) {
            norvex::Result<norvex::HostBatch> rows = (*r)->decodeAll();
            benchmark::DoNotOptimize(rows.ok());
        }
        benchmark::DoNotOptimize(r.ok());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ROW_COUNT));
}

BENCHMARK(BM_ReadMillionRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMillionRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyMillionRowsOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
