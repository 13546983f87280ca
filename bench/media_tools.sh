#!/usr/bin/env bash
# Media tools benchmarks in an optimised build: the repair of a 10-minute 1080p60 recording cut
# off as a killed recorder leaves it, and the editor's first picture of it in the program
# (private test services). bench/media_tools.sh [--repair-only]
# The recordings are made once with ffmpeg (H.264 with B-frames and AAC, the recorder's
# muxer) and kept in $MEDIA_DIR.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
media="${MEDIA_DIR:-${TMPDIR:-/tmp}/brisko-bench-media}"
# g++ 12 at -O2 warns of a mismatched delete inside Asio's coroutine frames (a false report).
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG -Wno-mismatched-new-delete" \
  -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_media_tools untrunc brisko_ravo >/dev/null
mkdir -p "$media"
make_recording() {  # seconds, file
  [ -s "$2" ] && return 0
  ffmpeg -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=60:d=$1" \
    -f lavfi -i "sine=f=440:d=$1:sample_rate=48000" -ac 2 -c:v libx264 -preset ultrafast \
    -b:v 8M -maxrate 8M -bufsize 16M -g 120 -bf 2 -c:a aac -b:a 192k "$2.part.mp4"
  mv "$2.part.mp4" "$2"
}
make_recording 10 "$media/reference.mp4"
make_recording 600 "$media/whole.mp4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_media_tools" repair "$build/untrunc/untrunc" "$media/whole.mp4" \
  "$media/reference.mp4" "$work"
[ "${1:-}" = "--repair-only" ] && exit 0
source "$here/scripts/test-services.sh"
services_start >/dev/null
trap 'services_stop; rm -rf "$work"' EXIT
# The services' home is new, so the first program start is the account's first use of GStreamer
# (its plugin registry is scanned and cached then); the second is every later start.
for start in first later; do
  echo "program start: $start"
  mkdir -p "$work/$start"
  "$build/bench/bench_media_tools" editor "$build/brisko_ravo" "$media/whole.mp4" "$work/$start"
done
