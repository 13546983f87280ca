#!/usr/bin/env bash
# Builds brisko-invoke in an optimised build folder and prints the Wayland recording comparison
# table: our recorder against wf-recorder on the private headless session of
# scripts/wayland-session (1920x1080, moving content).
#   bench/wayland_capture.sh [--seconds S] [--fps 30,60]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target brisko-invoke >/dev/null
exec "$here/scripts/wayland-session" python3 "$here/bench/wayland_capture.py" --build "$build" "$@"
