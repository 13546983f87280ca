#!/usr/bin/env bash
# Builds the benchmarks in an optimised build folder and prints the recording comparison table:
# our recorder against `ffmpeg -f x11grab` on a private 1920x1080 Xvfb with moving content.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
# -O2: the encoding work happens in FFmpeg and x264 (system libraries), and GCC 12 at -O3 warns
# falsely (-Wrestrict) in string code.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_capture >/dev/null
exec "$build/bench/bench_capture" "$@"
