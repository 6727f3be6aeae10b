#!/usr/bin/env bash
# Every speed and weight figure of the main roads in one table: builds the
# optimised library, the peer program and the benchmarks (BUILD, default
# build/release-bench; JOBS, default 3), runs them against the peer program
# (a process of its own, so its CPU is not the client's) and prints the
# figures beside their targets. NORVEX_BENCH_ROWS changes the fetch's rows.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/release-bench}
JOBS=${JOBS:-3}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_SANITIZE=OFF -DNORVEX_TESTS=OFF \
  -DNORVEX_BENCH=ON >/dev/null
OUT="$BUILD/speed"
mkdir -p "$OUT"
cmake --build "$BUILD" -j "$JOBS" --target norvexsql norvex-testpeer bench_exported_fetch \
  bench_batch_insert bench_record_rows bench_process_cost >"$OUT/build.log" 2>&1 ||
  { tail -n 40 "$OUT/build.log"; exit 1; }
run() {
  local name=$1
  shift
  "$BUILD/bench_$name" --benchmark_format=json --benchmark_out_format=json \
    --benchmark_out="$OUT/$name.json" "$@" >/dev/null
}
run exported_fetch
run batch_insert --benchmark_filter=BindAndInsert
run record_rows --benchmark_filter='RecordToTagged/0|Memcpy'
run process_cost
python3 - "$OUT" <<'EOF'
import json, os, sys
out = sys.argv[1]
def bench(name):
    with open(os.path.join(out, name + ".json")) as f:
        return [b for b in json.load(f)["benchmarks"] if b.get("run_type") != "aggregate"]
def one(name, prefix):
    for b in bench(name):
        if b["name"].startswith(prefix):
            if b.get("error_occurred"):
                sys.exit("%s: %s" % (b["name"], b.get("error_message")))
            return b
    sys.exit("no figure for %s %s" % (name, prefix))
def every(name, prefix):
    return [b for b in bench(name) if b["name"].startswith(prefix) and not b.get("error_occurred")]
rows = []
def row(what, value, unit, target):
    rows.append((what, "%.3f %s" % (value, unit), target))
fetch = {n: one("exported_fetch", "BM_" + n) for n in ("goFetchRow", "jsgoFetchRow", "rgoFetchRows")}
row("goFetchRow, 1 row a call, client CPU/row", fetch["goFetchRow"]["cpu_ns_per_row"] / 1000, "us", "<= 0.30 us")
row("jsgoFetchRow, 10,000 rows a call, client CPU/row", fetch["jsgoFetchRow"]["cpu_ns_per_row"] / 1000, "us", "<= 0.15 us")
row("rgoFetchRows, 10,000 rows a call, client CPU/row", fetch["rgoFetchRows"]["cpu_ns_per_row"] / 1000, "us", "<= 0.15 us")
ins = every("batch_insert", "BM_BindAndInsertIntoPeerProgram")
if len(ins) < 2:
    sys.exit("batch insert: missing runs")
row("batched insert, cold heap, client CPU/row", ins[0]["client_cpu_us_per_row"], "us", "<= 0.8 us")
row("batched insert, warm heap, client CPU/row", ins[1]["client_cpu_us_per_row"], "us", "<= 0.8 us")
loads = every("process_cost", "BM_LoadConnectFetchOneRow")
if not loads:
    sys.exit("load, connect, fetch: no run")
med = lambda k: sorted(b[k] for b in loads)[len(loads) // 2]
row("load+connect+fetch 1 row: RSS above bare process", med("rss_mb_above_bare"), "MB", "<= 10 MB")
row("load+connect+fetch 1 row: CPU above bare process", med("cpu_ms_above_bare"), "ms", "<= 30 ms")
row("first error made and read", med("first_error_ms"), "ms", "<= 5 ms")
peak = one("process_cost", "BM_PeakMemoryOfFetch")
row("1,000,000-row fetch: peak memory above start", peak["peak_mb_above_start"], "MB",
    "<= one bundle (2 MiB) + one block (%.1f MB)" % peak["block_mb"])
tagged = one("record_rows", "BM_RecordToTagged/0")
memcpy = one("record_rows", "BM_MemcpyOfTheOutput")
row("record bytes -> tagged rows, ratio to memcpy", tagged["real_time"] / memcpy["real_time"], "x",
    "report (was 17x)")
load = os.getloadavg()
w = max(len(r[0]) for r in rows)
print("%-*s  %-12s  %s" % (w, "figure", "measured", "target"))
for r in rows:
    print("%-*s  %-12s  %s" % (w, r[0], r[1], r[2]))
print("load average at the end: %.2f %.2f %.2f on %d cores" % (load + (os.cpu_count(),)))
EOF
