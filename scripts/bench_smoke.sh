#!/usr/bin/env bash
# Runs every benchmark of a build once at a small size (NORVEX_BENCH_ROWS,
# default 2000 rows, the shortest minimum time), so that the benchmarks keep
# compiling and running; the figures of such a run mean nothing. A benchmark
# that fails, reports an error or runs past its bound fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
export NORVEX_BENCH_ROWS=${NORVEX_BENCH_ROWS:-2000}
status=0
found=0
for b in "$BUILD"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  name=$(basename "$b")
  log="$BUILD/$name.smoke.json"
  t=$SECONDS
  if timeout 300 "$b" --benchmark_min_time=0.001 --benchmark_format=json >"$log" 2>"$log.err" &&
    ! grep -q '"error_occurred": true' "$log"; then
    echo "bench: $name ok ($((SECONDS - t)) s)"
  else
    echo "bench: $name FAILED"
    tail -n 30 "$log.err"
    grep -A2 '"error_occurred": true' "$log" | head -20
    status=1
  fi
done
[ $found = 1 ] || { echo "bench: no benchmarks in $BUILD"; exit 1; }
exit $status
