// A NUMBER bound as text (the tagged format's 'M' values) made into its typed
// value, for texts of 10, 18, 19, 28 and 38 digits: the figures side by side
// tell what a long value costs against a short one.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "session/values/ByteArena.h"
#include "session/values/NorvexValue.h"

namespace {

// 1,000 texts of nDigits digits, two of them after the point, half negative.
std::vector<std::string> numberTexts(size_t nDigits) {
    std::vector<std::string> a;
    for (size_t i = 0; i < 1000; ++i) {
        std::string s = i % 2 ? "-" : "";
        for (size_t k = 0; k < nDigits; ++k) {
            if (k == nDigits - 2) s += '.';
            s += char('1' + (i * 7 + k * 3) % 9);
        }
        a.push_back(std::move(s));
    }
    return a;
}

void BM_ParseNumber(benchmark::State& state) {
    const std::vector<std::string> a = numberTexts(size_t(state.range(0)));
    for (auto _ : state) {
        norvex::byteArena arena(4096);
        for (const std::string& s : a)
            benchmark::DoNotOptimize(norvex::ParseNorvexValueNumber(s, arena));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_ParseNumber)->Arg(10)->Arg(18)->Arg(19)->Arg(28)->Arg(38);

}  // namespace

BENCHMARK_MAIN();
