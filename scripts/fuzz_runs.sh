#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for FUZZ_SECONDS (default 20), JOBS
# at a time, each with its committed corpus; prints each target's rate and the
# tail of the log of any target that found something, and fails then.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/fuzz}
JOBS=${2:-$(nproc)}
run_one() {
  local f=$1 name corpus
  name=$(basename "$f")
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$BUILD/corpus-$name"
  local args=("$BUILD/corpus-$name")
  [ -d "$corpus" ] && args+=("$corpus")
  # -entropic=0: on the stream targets libFuzzer's rare-feature bookkeeping took
  # about 60% of the run (measured with perf), so a short run tried 18 times
  # fewer inputs.
  # A 16 MB quarantine instead of AddressSanitizer's 256 MB: with the large one
  # nearly every allocation touched fresh pages, and page faults took a third
  # to a half of the error-heavy targets' time. A freed block is still held
  # for hundreds of inputs' allocations, so a use after free within one input
  # is still caught.
  if ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16" \
      "$f" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -entropic=0 \
      -print_final_stats=1 "${args[@]}" 2>"$BUILD/$name.log"; then
    # The rate shows whether an error path has become expensive again.
    echo "fuzz: $name $(grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' \
      "$BUILD/$name.log" | tr -s ' \n' ' ')"
  else
    echo "fuzz: $name FAILED"
    tail -n 60 "$BUILD/$name.log"
    return 1
  fi
}
export -f run_one
export BUILD FUZZ_SECONDS
status=0
targets=()
for f in "$BUILD"/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$f"); done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $BUILD/fuzz"; exit 1; }
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {} || status=1
exit $status
