#!/usr/bin/env bash
# Small requests beside libpq's, in one run (by hand, not in CI): SELECT 1, a
# one-row INSERT of two bound values and opening a connection without a logon
# mechanism, through libpq (PQexecParams; PQconnectdb with trust) against a
# throw-away PostgreSQL on loopback, interleaved with bench_small_requests
# against the peer program, each client and each server pinned to a core of
# its own. Prints the client's CPU a request (the process's, every thread),
# its system calls a request and the ratio to libpq's; then, where valgrind is
# installed, the instructions of one SELECT 1 round trip of each build under
# callgrind (scripts/bench_instructions.sh).
#
# Usage: scripts/bench_libpq.sh [BUILD] ; BUILD defaults to build/release.
# NORVEX_LIBS: the builds of the shared library to compare (default: BUILD's),
# e.g. "old/libnorvexsql.so build/release/libnorvexsql.so" for a before and
# after in the same run. ROUNDS (default 5) rounds, each runs every client
# once; the median is printed. CLIENT_CPU and SERVER_CPU pick the cores.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROUNDS=${ROUNDS:-5}
COUNT=${COUNT:-5000}
CONNECTS=${CONNECTS:-500}
CLIENT_CPU=${CLIENT_CPU:-2}
SERVER_CPU=${SERVER_CPU:-3}
LIBS=${NORVEX_LIBS:-$BUILD/libnorvexsql.so}
for f in "$BUILD/bench_small_requests" "$BUILD/norvex-testpeer"; do
  [ -x "$f" ] || { echo "missing $f: build bench_small_requests first"; exit 1; }
done

# PostgreSQL and libpq from Debian, installed when missing.
if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || [ ! -f /usr/include/postgresql/libpq-fe.h ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql libpq-dev >/dev/null
fi
PGBIN=$(dirname "$(ls /usr/lib/postgresql/*/bin/initdb | sort -V | tail -n 1)")

WORK=$(mktemp -d)
PGPID=
cleanup() {
  if [ -n "$PGPID" ]; then
    kill "$PGPID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$PGPID" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
chmod 755 "$WORK"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# PostgreSQL does not run as root: the cluster belongs to the postgres user.
RUNAS=()
[ "$(id -u)" = 0 ] && { chown postgres "$WORK"; RUNAS=(runuser -u postgres --); }
"${RUNAS[@]}" "$PGBIN/initdb" -D "$WORK/data" -A trust -U postgres >"$WORK/initdb.log" 2>&1 ||
  { cat "$WORK/initdb.log"; exit 1; }
"${RUNAS[@]}" taskset -c "$SERVER_CPU" "$PGBIN/postgres" -D "$WORK/data" -p "$PORT" \
  -c listen_addresses=127.0.0.1 -c unix_socket_directories="$WORK" -c fsync=off \
  -c synchronous_commit=off >"$WORK/pg.log" 2>&1 &
PGPID=$!
CONNINFO="host=127.0.0.1 port=$PORT dbname=postgres user=postgres sslmode=disable gssencmode=disable"
CONNINFO="$CONNINFO options='-c client_min_messages=warning'"

# The libpq client: the same requests, measured as the benchmark measures
# (process CPU; system calls through the kernel's sys_enter tracepoint).
cat >"$WORK/pqsmall.c" <<'EOF'
#include <libpq-fe.h>
#include <linux/perf_event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double cpu_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}
static int syscall_counter(void) {
    FILE* f = fopen("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", "r");
    unsigned long long id = 0;
    if (!f) return -1;
    if (fscanf(f, "%llu", &id) != 1) id = 0;
    fclose(f);
    struct perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof a;
    a.config = id;
    a.inherit = 1;
    return (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
}
static long long count(int fd) {
    unsigned long long u = 0;
    return fd >= 0 && read(fd, &u, sizeof u) == sizeof u ? (long long)u : -1;
}
static void ok(PGresult* r, const char* what) {
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
        fprintf(stderr, "%s: %s", what, PQresultErrorMessage(r));
        exit(1);
    }
    PQclear(r);
}
static void one(PGconn* c, const char* mode) {
    if (strcmp(mode, "select") == 0) {
        PGresult* r = PQexecParams(c, "SELECT 1", 0, NULL, NULL, NULL, NULL, 0);
        if (PQntuples(r) == 1) (void)PQgetvalue(r, 0, 0);
        ok(r, "SELECT 1");
    } else {
        const char* v[2] = {"42", "small request"};
        ok(PQexecParams(c, "INSERT INTO small_requests VALUES ($1, $2)", 2, NULL, v, NULL, NULL, 0),
           "INSERT");
    }
}
int main(int argc, char** argv) {
    const char* conninfo = argv[1];
    const char* mode = argv[2];
    const int n = atoi(argv[3]);
    PGconn* c = PQconnectdb(conninfo);
    if (PQstatus(c) != CONNECTION_OK) { fprintf(stderr, "%s", PQerrorMessage(c)); return 1; }
    ok(PQexec(c, "CREATE TABLE IF NOT EXISTS small_requests (n INTEGER, s VARCHAR(40))"), "CREATE");
    if (strcmp(mode, "connect") != 0) one(c, mode);
    const int fd = syscall_counter();
    const long long s0 = count(fd);
    const double t0 = cpu_us();
    for (int i = 0; i < n; ++i) {
        if (strcmp(mode, "connect") == 0) {
            PGconn* k = PQconnectdb(conninfo);
            if (PQstatus(k) != CONNECTION_OK) { fprintf(stderr, "%s", PQerrorMessage(k)); return 1; }
            PQfinish(k);
        } else {
            one(c, mode);
        }
    }
    const double t1 = cpu_us();
    const long long s1 = count(fd);
    printf("%.3f %.2f\n", (t1 - t0) / n, s0 < 0 ? -1.0 : (double)(s1 - s0) / n);
    PQfinish(c);
    return 0;
}
EOF
gcc -O2 -o "$WORK/pqsmall" "$WORK/pqsmall.c" -I/usr/include/postgresql -lpq
for _ in $(seq 100); do
  "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$PORT" && break
  sleep 0.1
done

# The peer program on the server's core: the benchmark starts it through this.
cat >"$WORK/peer.sh" <<EOF
#!/bin/sh
exec taskset -c $SERVER_CPU $PWD/$BUILD/norvex-testpeer "\$@"
EOF
chmod +x "$WORK/peer.sh"

RESULTS="$WORK/results.txt"
: >"$RESULTS"
for r in $(seq "$ROUNDS"); do
  for mode in select insert connect; do
    n=$COUNT
    [ $mode = connect ] && n=$CONNECTS
    read -r cpu sys < <(taskset -c "$CLIENT_CPU" "$WORK/pqsmall" "$CONNINFO" $mode $n)
    echo "libpq $mode $cpu $sys" >>"$RESULTS"
  done
  i=0
  for lib in $LIBS; do
    i=$((i + 1))
    NORVEX_SHARED_LIBRARY=$lib NORVEX_TESTPEER=$WORK/peer.sh taskset -c "$CLIENT_CPU" \
      "$BUILD/bench_small_requests" --benchmark_filter='SelectOne|InsertTwoValues|ConnectNoLogon' \
      --benchmark_min_time=1 --benchmark_format=json \
      >"$WORK/lib$i.json" 2>"$WORK/lib$i.err" || { cat "$WORK/lib$i.err"; exit 1; }
    python3 - "$WORK/lib$i.json" "lib$i" >>"$RESULTS" <<'EOF'
import json, sys
modes = {"BM_SelectOne": "select", "BM_InsertTwoValues": "insert", "BM_ConnectNoLogon": "connect"}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit(b["name"] + ": " + b.get("error_message", ""))
    print(sys.argv[2], modes[b["name"].split("/")[0]], b["client_cpu_us_per_request"], b["syscalls_per_request"],
          b["threads_per_request"])
EOF
  done
done

i=0
for lib in $LIBS; do i=$((i + 1)); echo "lib$i = $lib"; done
python3 - "$RESULTS" <<'EOF'
import collections, statistics, sys
cpu, sys_, thr = collections.defaultdict(list), collections.defaultdict(list), collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    cpu[f[0], f[1]].append(float(f[2]))
    sys_[f[0], f[1]].append(float(f[3]))
    if len(f) > 4:
        thr[f[0], f[1]].append(float(f[4]))
clients = sorted({k[0] for k in cpu}, key=lambda c: (c != "libpq", c))
print("%-8s %-8s %14s %14s %10s %9s" % ("client", "request", "cpu us/req", "syscalls/req",
                                        "threads", "x libpq"))
for mode in ("select", "insert", "connect"):
    base = statistics.median(cpu["libpq", mode])
    for c in clients:
        m = statistics.median(cpu[c, mode])
        t = "%.2f" % statistics.median(thr[c, mode]) if thr[c, mode] else "-"
        print("%-8s %-8s %14.2f %14.2f %10s %9.2f" % (c, mode, m, statistics.median(sys_[c, mode]),
                                                      t, m / base))
EOF

if command -v valgrind >/dev/null; then
  i=0
  for lib in $LIBS; do
    i=$((i + 1))
    printf 'lib%s ' "$i"
    NORVEX_SHARED_LIBRARY=$lib ROADS=select scripts/bench_instructions.sh "$BUILD"
  done
fi
