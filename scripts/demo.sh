#!/usr/bin/env bash
# The demo in one command: builds what is needed, starts the test peer on an
# SQLite file, runs the example program against it and stops the peer.
set -euo pipefail
cd "$(dirname "$0")/.."
# The programs come from the README's release build when it has been
# configured, else from a build folder of the demo's own: the demo never
# configures build/release, so the README's release build keeps its tests and
# benchmarks whichever runs first.
BUILD=build/release
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  BUILD=build/demo
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    bash scripts/setup.sh >/dev/null
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DNORVEX_TESTS=OFF -DNORVEX_BENCH=OFF >/dev/null
  fi
fi
# Brought up to date with the sources (nothing to do when they are).
cmake --build "$BUILD" -j "$(nproc)" --target norvex-demo norvex-testpeer >/dev/null
DB=$(mktemp -d)/demo.sqlite
# The peer serves until its standard input closes.
coproc PEER { "$BUILD/norvex-testpeer" --database "$DB"; }
PORT=""
while read -r -t 30 line <&"${PEER[0]}"; do
  case "$line" in
    plain_port=*) PORT=${line#plain_port=} ;;
    ready) break ;;
  esac
done
[ -n "$PORT" ] || { echo "demo: the test peer did not start" >&2; exit 1; }
status=0
"$BUILD/norvex-demo" "$PORT" || status=$?
exec {PEER[1]}>&-
wait "$PEER_PID" 2>/dev/null || true
exit $status
