#!/usr/bin/env bash
# Live-room recording: the recorder (brisko-invoke with the program's router) records a local
# 1080p60 FLV stream named by a local stand-in of Bilibili's play-info API, and the script prints
# the CPU per second of stream of the recorder with its ffmpeg child, and the time from the room
# going live (the API answering with the stream) to the first bytes in the file.
#   bench/live_recording.sh [--seconds S] [--interval I]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-bench}"
seconds=60
interval=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target brisko-invoke program_folder_tools >/dev/null

work=$(mktemp -d /tmp/brisko-live-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api_port=$(free_port)
stream_port=$(free_port)
mkdir -p "$work/api/xlive/web-room/v2/index" "$work/config/brisko-ravo" "$work/out"
(cd "$work/api" && exec python3 -m http.server "$api_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
printf '{"bilibiliApiBase": "http://127.0.0.1:%s"}' "$api_port" > "$work/config/brisko-ravo/live_recording.json"

# The broadcast: 1080p60 H.264 + AAC as FLV over HTTP, served to one client.
ffmpeg -v error -re -f lavfi -i "testsrc2=s=1920x1080:r=60" -f lavfi -i "sine=f=440" \
  -c:v libx264 -preset ultrafast -tune zerolatency -g 120 -b:v 6M -c:a aac -f flv \
  -listen 1 "http://127.0.0.1:$stream_port/live.flv" &
pids+=($!)

config=$(printf '{"id":"bench","title":"bench","roomUrl":"https://live.bilibili.com/1","filename":"{title}","directory":"%s","interval":%s,"line":0,"status":"not_started","convertToMP4":false}' "$work/out" "$interval")
{
  echo "start_live_recording_task {\"config\": $config}"
  echo "sleep $((seconds + 3))"
  echo 'stop_live_recording_task {"taskId":"bench"}'
} > "$work/lines"
XDG_CONFIG_HOME="$work/config" /usr/bin/time -f "%U %S" -o "$work/cpu" \
  "$build/brisko-invoke" < "$work/lines" > "$work/replies" 2> "$work/err" &
invoke=$!
sleep 2  # the room is offline meanwhile: the API has no answer yet
answer=$(printf '{"code":0,"data":{"playurl_info":{"playurl":{"stream":[{"format":[{"format_name":"ts","codec":[{"base_url":"/live.flv","url_info":[{"host":"http://127.0.0.1:%s","extra":""}]}]}]}]}}}}' "$stream_port")
printf '%s' "$answer" > "$work/api/xlive/web-room/v2/index/getRoomPlayInfo"
live_at=$(date +%s.%N)
first=""
while kill -0 "$invoke" 2>/dev/null; do
  if [ -z "$first" ] && [ -s "$work/out/bench.flv" ]; then first=$(date +%s.%N); fi
  sleep 0.05
done
wait "$invoke" || true
read -r user sys < "$work/cpu"
size=$(stat -c %s "$work/out/bench.flv" 2>/dev/null || echo 0)
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/out/bench.flv" 2>/dev/null || echo 0)
python3 - "$user" "$sys" "$duration" "$live_at" "${first:-0}" "$size" "$interval" <<'PY'
import sys
user, sys_, dur, live, first, size, interval = sys.argv[1:]
cpu = float(user) + float(sys_)
dur = float(dur or 0)
print("| stream | recorded s | file MB | CPU s (recorder + ffmpeg) | CPU per s of stream | live to first bytes (s) | check interval (s) |")
print("|---|---|---|---|---|---|---|")
per = cpu / dur if dur > 0 else float("nan")
wait = float(first) - float(live) if float(first) > 0 else float("nan")
print(f"| 1080p60 FLV, 6 Mbit/s | {dur:.1f} | {int(size)/1e6:.1f} | {cpu:.2f} | {per:.3f} | {wait:.2f} | {interval} |")
PY
