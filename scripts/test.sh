#!/usr/bin/env bash
# The one command: install what is needed, build with AddressSanitizer and
# UndefinedBehaviorSanitizer and run every test, build the optimised library
# that ships exactly as the README says (tests and benchmarks included) and run
# every test against it and each benchmark once at its smallest size, run the
# thread-heavy tests under ThreadSanitizer, then run each fuzz target briefly.
# Each step prints its seconds ("step: NAME N s"), so a slow one shows.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
T0=$SECONDS
step() {
  local name=$1 t=$SECONDS
  shift
  "$@"
  echo "step: $name $((SECONDS - t)) s (total $((SECONDS - T0)) s)"
}
# The sanitizer builds carry only what stack lines need (-g1): full debug
# information doubles their compile and link time and no test reads it.
LEAN=(-DNORVEX_LEAN_DEBUG=ON)
# A CI machine's disk may be small or shared: NORVEX_PRUNE_BUILDS=1 (set by
# .ci/run) removes each build folder once nothing later reads it, so that the
# run never holds more than two builds.
prune() { [ "${NORVEX_PRUNE_BUILDS:-0}" = 1 ] && rm -rf "$@" || true; }
df -h . | tail -n 1 | awk '{print "disk: " $4 " free of " $2}'

step setup bash scripts/setup.sh
# Every C and C++ file as clang-format writes it: a change it would make fails
# the run before anything is built.
step format bash scripts/check_format.sh
# Each header compiled alone is checked once, by the release build below.
step asan-build eval 'cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DNORVEX_SANITIZE=ON -DNORVEX_BENCH=OFF \
  -DNORVEX_HEADERS_ALONE=OFF "${LEAN[@]}" >/dev/null && cmake --build build/asan -j "$JOBS"'
# LeakSanitizer's tracer (the sanitizer's own thread that stops the others
# for the leak check at exit) crashed with signal 11 after every test of a
# program had passed, scanning a dynamic-TLS range that the sanitizer's own
# __tls_get_addr interception recorded wrongly for the main thread (start
# 0xe8, about 200 GB long). The interception is off for the tests: those
# blocks are heap memory the leak check still reaches through the thread's
# TLS. Nothing is run twice: a leak check that fails, or a tracer that
# crashes, fails the step (docs/ARCHITECTURE.md, "The leak check's tracer").
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_tls_get_addr=0"
step asan-tests eval '(cd build/asan && ctest --output-on-failure -j "$JOBS" --timeout 600)'
prune build/asan

# What ships is tested too: optimised code paths (inlining, clones) differ from
# the sanitizer build's. The build is the README's command as written, so that
# everything it builds (the benchmarks too) keeps compiling.
step release-build eval 'cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build build/release -j "$JOBS"'
step release-tests eval '(cd build/release && ctest --output-on-failure -j "$JOBS" --timeout 600)'
step benchmarks bash scripts/bench_smoke.sh build/release "$JOBS"
# The README's demo, as written (it reuses the programs just built).
step demo bash scripts/demo.sh
prune build/release

# ThreadSanitizer on the thread-heavy labels: the exported layer, the end-to-end
# tests with the in-process peer, the bulk managers, and the C client and demo
# (the node, R and go runtimes are not built with the sanitizer). Context's
# thread cases come along, in a program of their own. NORVEX_CI_TSAN=0 leaves
# it out of a local run.
if [ "${NORVEX_CI_TSAN:-1}" = 1 ]; then
  tsan_targets=(test_native test_e2e test_context_threads test_bulk test_clients norvex-c-client
                norvex-demo norvex-testpeer)
  step tsan-build eval 'cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DNORVEX_TSAN=ON \
    -DNORVEX_BENCH=OFF "${LEAN[@]}" >/dev/null &&
    cmake --build build/tsan -j "$JOBS" --target "${tsan_targets[@]}"'
  tsan_supp="$PWD/tests/tsan.supp"
  step tsan-tests eval '(cd build/tsan &&
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$tsan_supp" &&
    ctest --output-on-failure -j "$JOBS" --timeout 900 -L "^(native|e2e|bulk)$" &&
    timeout 900 ./test_clients --gtest_filter="Clients.CProgramScenario:Clients.DemoPrintsTheTable" &&
    timeout 900 ./test_context_threads --gtest_filter="ContextThreads.*")'
  prune build/tsan
fi

# Fuzz targets: clang with libFuzzer, each run for a short, bounded time, as
# many at once as there are cores.
if ls fuzz/*.cpp >/dev/null 2>&1; then
  step fuzz-build eval 'CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug \
    -DNORVEX_FUZZ=ON -DNORVEX_TESTS=OFF "${LEAN[@]}" >/dev/null && cmake --build build/fuzz -j "$JOBS"'
  # Ten seconds a target: CI checks that each still runs and finds nothing
  # at once; longer campaigns are run by hand (FUZZ_SECONDS).
  step fuzz-runs env FUZZ_SECONDS="${FUZZ_SECONDS:-10}" bash scripts/fuzz_runs.sh build/fuzz "$JOBS"
fi
echo "all steps passed in $((SECONDS - T0)) s"
