// A NUMBER bound as text (the tagged format's 'M' values) made into its typed
// value, for texts of 10, 18, 19, 28 and 38 digits: the figures side by side
// tell what a long value costs against a short one. And a typed NUMBER or
// DECIMAL made into text, for values of 16 bytes (the widest DECIMAL), 64
// and 254 (the widest NUMBER a record holds, its scale aside): a value's text
// costs the square of its width, which the widths the protocol allows bound.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "session/values/ByteArena.h"
#include "session/values/NorvexValue.h"
#include "session/values/SharedBytes.h"
#include "wire/CookedTypes.h"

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

// 100 NUMBER values whose integers are nBytes bytes, scale 2, half negative.
std::vector<norvex::NorvexValue> numberValues(size_t nBytes) {
    std::vector<norvex::NorvexValue> a;
    for (size_t i = 0; i < 100; ++i) {
        std::vector<uint8_t> aby{0, 2};
        for (size_t k = 0; k < nBytes; ++k) aby.push_back(uint8_t(i * 31 + k * 7 + 1));
        aby[2] = i % 2 ? 0x80 : 0x7F;
        a.emplace_back(norvex::T_NUMBER, norvex::SharedBytes(std::move(aby)));
    }
    return a;
}

void BM_NumberText(benchmark::State& state) {
    const std::vector<norvex::NorvexValue> a = numberValues(size_t(state.range(0)));
    for (auto _ : state) {
        for (const norvex::NorvexValue& v : a) benchmark::DoNotOptimize(v.String());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_NumberText)->Arg(16)->Arg(64)->Arg(254);

}  // namespace

BENCHMARK_MAIN();
