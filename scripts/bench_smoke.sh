#!/usr/bin/env bash
# Runs every benchmark of a build once at a small size (NORVEX_BENCH_ROWS,
# default 2000 rows, the shortest minimum time), JOBS at a time, so that the
# benchmarks keep compiling and running; the figures of such a run mean
# nothing. A benchmark that fails, reports an error or runs past its bound
# fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
JOBS=${2:-$(nproc)}
export NORVEX_BENCH_ROWS=${NORVEX_BENCH_ROWS:-2000}
run_one() {
  local b=$1 name log t=$SECONDS
  name=$(basename "$b")
  log="$BUILD/$name.smoke.json"
  if timeout 300 "$b" --benchmark_min_time=0.001 --benchmark_format=json >"$log" 2>"$log.err" &&
    ! grep -q '"error_occurred": true' "$log"; then
    echo "bench: $name ok ($((SECONDS - t)) s)"
  else
    # One block per failure, so that runs side by side do not interleave it.
    { echo "bench: $name FAILED"; tail -n 30 "$log.err"
      grep -A2 '"error_occurred": true' "$log" | head -20; } | cat
    return 1
  fi
}
export -f run_one
export BUILD
benches=()
for b in "$BUILD"/bench_*; do [ -x "$b" ] && [ -f "$b" ] && benches+=("$b"); done
[ ${#benches[@]} -gt 0 ] || { echo "bench: no benchmarks in $BUILD"; exit 1; }
printf '%s\n' "${benches[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}
