// Cost of the escape translation per request text: plain SQL against SQL
// with escape blocks, and long texts of each shape (many blocks side by side,
// one deep nest), whose cost must grow with their length alone; compare the
// figures as ratios within one run.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/session/escape_stand_in.h"
#include "session/escape/EscapeFunctions.h"
#include "session/escape/NativeSQL.h"

namespace {

std::string repeated(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

void translate(benchmark::State& state, const std::string& sText) {
    norvex::initEscapeTables();
    for (auto _ : state) {
        norvex::testing::StandInRequest rows;
        benchmark::DoNotOptimize(norvex::toNativeSQL(rows, sText));
        benchmark::DoNotOptimize(rows.m_options.m_sNativeSQL);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sText.size()));
}

void BM_PlainSQL(benchmark::State& state) {
    translate(state, "SELECT " + repeated("a, 'text', \"col\", ", 200) + "1 FROM t\nWHERE x = 1");
}

void BM_ScalarEscapes(benchmark::State& state) {
    translate(state,
              "SELECT " + repeated("{fn UCASE({fn LCASE(a)})}, {d '2024-01-31'}, ", 100) + "1");
}

// A request with three driver escape functions.
void BM_DriverEscapes(benchmark::State& state) {
    translate(state,
              "{fn norvex_request_timeout(42)}{fn norvex_values_off}{fn norvex_rpo(E)}SELECT 1");
}

// Blocks side by side, state.range(0) bytes in all.
void BM_FlatText(benchmark::State& state) {
    const std::string sUnit = "{fn UCASE(a)}, {fn CONCAT(b, 'c')}, ";
    const int n = static_cast<int>(state.range(0) / static_cast<int64_t>(sUnit.size()));
    translate(state, "SELECT " + repeated(sUnit, n) + "1");
}

// One nest of blocks, state.range(0) bytes in all.
void BM_NestedText(benchmark::State& state) {
    const std::string sOpen = "{fn UCASE(";
    const int n = static_cast<int>(state.range(0) / static_cast<int64_t>(sOpen.size() + 2));
    translate(state, repeated(sOpen, n) + "a" + repeated(")}", n));
}

}  // namespace

BENCHMARK(BM_PlainSQL);
BENCHMARK(BM_ScalarEscapes);
BENCHMARK(BM_DriverEscapes);
BENCHMARK(BM_FlatText)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedText)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
