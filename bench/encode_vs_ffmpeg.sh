#!/usr/bin/env bash
# Builds the benchmarks in an optimised build folder and prints the encoding comparison table.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target bench_encode >/dev/null
exec "$build/bench/bench_encode" "$@"
