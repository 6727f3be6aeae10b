// How many rows a benchmark works on: the figure it was written for, or
// $NORVEX_BENCH_ROWS, so that one run can show what grows with the count and
// CI can run every benchmark once at a small size.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace norvex::bench {

inline uint64_t benchRows(uint64_t nDefault) {
    const char* p = std::getenv("NORVEX_BENCH_ROWS");
    const uint64_t n = p && *p ? std::strtoull(p, nullptr, 10) : 0;
    return n > 0 ? n : nDefault;
}

}  // namespace norvex::bench
