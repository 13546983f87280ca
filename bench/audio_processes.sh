#!/usr/bin/env bash
# Builds the benchmark of the list of processes that play sound in an optimised build folder and
# runs it on the private test services: bench/audio_processes.sh [--calls N].
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_audio_processes >/dev/null
source "$here/scripts/test-services.sh"
services_start >/dev/null
trap services_stop EXIT
"$build/bench/bench_audio_processes" "$@"
