#!/usr/bin/env bash
# Builds the A/V sync benchmark in an optimised build folder and runs it on private test
# services with a small X screen of its own: bench/av_sync.sh [--seconds N] [--fps N].
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_av_sync >/dev/null
source "$here/scripts/test-services.sh"
services_start >/dev/null
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  services_stop
}
trap cleanup EXIT
# A 640x480 screen keeps the capture and the encoder light at 60 frames a second.
exec 6> "$BRISKO_SERVICES_DIR/bench-displayfd"
Xvfb -displayfd 6 -screen 0 640x480x24 -nolisten tcp >"$BRISKO_SERVICES_DIR/bench-xvfb.log" 2>&1 &
xvfb_pid=$!
exec 6>&-
for _ in $(seq 1 100); do [ -s "$BRISKO_SERVICES_DIR/bench-displayfd" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '\n' < "$BRISKO_SERVICES_DIR/bench-displayfd")"
"$build/bench/bench_av_sync" "$@"
