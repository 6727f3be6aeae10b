#!/usr/bin/env bash
# Instructions a request costs the client process under callgrind (by hand,
# not in CI): SELECT 1, a one-row INSERT of three bound values and a fetch of
# 10,000 rows of five columns through the exported functions against the
# peer program (a process of its own, not counted), each the difference of
# two runs of bench_small_requests with different request counts divided by
# the difference of the counts, so that start-up and set-up cancel out; and
# the whole process of the batched insert of 100,000 rows (bench_host_insert,
# a cold and a warm pass) when that benchmark is built.
#
# Usage: scripts/bench_instructions.sh [BUILD] ; BUILD defaults to build/release.
# NORVEX_SHARED_LIBRARY picks another build of the library (a before and
# after). ROADS limits the roads (default "select insert fetch batch").
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROADS=${ROADS:-select insert fetch batch}
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
[ -x "$BUILD/bench_small_requests" ] || { echo "missing $BUILD/bench_small_requests"; exit 1; }

# The instructions of one run of a program under callgrind.
collected() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# name, benchmark filter, low and high request counts
road() {
  local a b
  a=$(NORVEX_REQUESTS=$3 collected "$BUILD/bench_small_requests" --benchmark_filter="$2")
  b=$(NORVEX_REQUESTS=$4 collected "$BUILD/bench_small_requests" --benchmark_filter="$2")
  [ -n "$a" ] && [ -n "$b" ] || { echo "$1: no count"; exit 1; }
  printf '%-8s %16s instructions a request (%s and %s requests)\n' "$1" \
    "$(( (b - a) / ($4 - $3) ))" "$3" "$4"
}

for r in $ROADS; do
  case $r in
    select) road select 'BM_SelectOne' 1000 3000 ;;
    insert) road insert 'BM_InsertThreeValues' 1000 3000 ;;
    fetch) road fetch 'BM_FetchTenThousandRows' 2 6 ;;
    batch)
      if [ -x "$BUILD/bench_host_insert" ]; then
        n=$(collected "$BUILD/bench_host_insert" --benchmark_filter='BM_HostInsertReused/100000/')
        printf '%-8s %16s instructions, whole process (100,000 rows, a cold and a warm pass)\n' \
          batch "$n"
      fi
      ;;
  esac
done
