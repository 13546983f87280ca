#!/usr/bin/env bash
# Click and keystroke show in an optimised build of the program, on the private test services'
# X server with a compositing manager: 500 clicks and 2,000 key presses injected with XTest, and
# the program's CPU with the overlay open. bench/click_key_show.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
# g++ 12 at -O2 warns of a mismatched delete inside Asio's coroutine frames (a false report).
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG -Wno-mismatched-new-delete" \
  -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_click_key_show brisko_ravo >/dev/null
work="$(mktemp -d)"
source "$here/scripts/test-services.sh"
services_start >/dev/null
xcompmgr >/dev/null 2>&1 &
compositor=$!
trap 'kill $compositor; services_stop; rm -rf "$work"' EXIT
sleep 1
"$build/bench/bench_click_key_show" "$build/brisko_ravo" "$work"
