#!/usr/bin/env bash
# The one command: install what is needed, build with AddressSanitizer and
# UndefinedBehaviorSanitizer and run every test, build the optimised library that
# ships and run every test against it, run the thread-heavy tests under
# ThreadSanitizer, then run each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
bash scripts/setup.sh
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DNORVEX_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$JOBS"
(cd build/asan && ctest --output-on-failure -j "$JOBS" --timeout 600)
# What ships is tested too: optimised code paths (inlining, clones) differ from the
# sanitizer build's, so the same suite runs against the release build.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_SANITIZE=OFF -DNORVEX_BENCH=OFF >/dev/null
cmake --build build/release -j "$JOBS"
(cd build/release && ctest --output-on-failure -j "$JOBS" --timeout 600)
# ThreadSanitizer on the thread-heavy labels: the exported layer, the end-to-end
# tests with the in-process peer, and the C client and demo (the node, R and go
# runtimes are not built with the sanitizer). Context's thread test comes along.
# On 2 cores it adds about 13 minutes of build and 6 of tests; NORVEX_CI_TSAN=0
# leaves it out of a local run.
if [ "${NORVEX_CI_TSAN:-1}" = 1 ]; then
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DNORVEX_TSAN=ON -DNORVEX_BENCH=OFF >/dev/null
tsan_targets=(test_native test_e2e test_foundation test_clients norvex-c-client norvex-demo norvex-testpeer)
[ -d tests/bulk ] && tsan_targets+=(test_bulk)
cmake --build build/tsan -j "$JOBS" --target "${tsan_targets[@]}"
tsan_supp="$PWD/tests/tsan.supp"
(cd build/tsan && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$tsan_supp" &&
  ctest --output-on-failure -j "$JOBS" --timeout 900 -L '^(native|e2e|bulk)$' &&
  ctest --output-on-failure -j "$JOBS" --timeout 900 \
    -R '^(Clients\.(CProgramScenario|DemoPrintsTheTable)|ContextThreads\.)')
fi
# Fuzz targets: clang with libFuzzer, each run for a short, bounded time.
if ls fuzz/*.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DNORVEX_FUZZ=ON \
    -DNORVEX_TESTS=OFF >/dev/null
  cmake --build build/fuzz -j "$JOBS"
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    mkdir -p "build/fuzz/corpus-$name"
    echo "fuzz: $name"
    args=("build/fuzz/corpus-$name")
    [ -d "$corpus" ] && args+=("$corpus")
    # -entropic=0: on the stream targets libFuzzer's rare-feature bookkeeping took
    # about 60% of the run (measured with perf), so a short run tried 18 times
    # fewer inputs.
    "$f" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -entropic=0 -print_final_stats=1 \
      "${args[@]}" \
      2>"build/fuzz/$name.log" || { tail -n 60 "build/fuzz/$name.log"; exit 1; }
    # The rate shows whether an error path has become expensive again.
    grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "build/fuzz/$name.log" | tr '\n' ' ' || true
    echo
  done
fi
