# Private test services for scripts/test. Sourced; defines services_start and services_stop.
# Each service lives in a folder of its own under $BRISKO_SERVICES_DIR and is torn down at the end.

services_start() {
  BRISKO_SERVICES_DIR=$(mktemp -d /tmp/brisko-services.XXXXXX)
  export BRISKO_SERVICES_DIR
  local d=$BRISKO_SERVICES_DIR
  mkdir -p "$d/home" "$d/run" "$d/config" "$d/data"
  chmod 700 "$d/run"
  export HOME="$d/home" XDG_RUNTIME_DIR="$d/run" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data"
  export NO_AT_BRIDGE=1

  # X server on a free display, with openbox as window manager.
  exec 5> "$d/displayfd"
  Xvfb -displayfd 5 -screen 0 1920x1080x24 -noreset -nolisten tcp >"$d/xvfb.log" 2>&1 &
  echo $! > "$d/xvfb.pid"
  exec 5>&-
  local i
  for i in $(seq 1 100); do [ -s "$d/displayfd" ] && break; sleep 0.05; done
  [ -s "$d/displayfd" ] || { echo "test services: Xvfb did not start"; cat "$d/xvfb.log"; return 1; }
  export DISPLAY=":$(tr -d '\n' < "$d/displayfd")"

  # D-Bus session bus.
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$d/run/bus" \
    >"$d/dbus.log" 2>&1 &
  echo $! > "$d/dbus.pid"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$d/run/bus"
  for i in $(seq 1 100); do [ -S "$d/run/bus" ] && break; sleep 0.05; done

  openbox >"$d/openbox.log" 2>&1 &
  echo $! > "$d/openbox.pid"

  # PulseAudio without system configuration: a null sink as default output and a virtual
  # microphone that tests feed by playing into the sink "micfeed".
  export PULSE_RUNTIME_PATH="$d/run/pulse"
  mkdir -p "$PULSE_RUNTIME_PATH"
  cat > "$d/test.pa" <<PA
load-module module-native-protocol-unix socket=$d/run/native auth-anonymous=1
load-module module-null-sink sink_name=recsink rate=48000 channels=2 sink_properties=device.description=RecSink
set-default-sink recsink
load-module module-null-sink sink_name=micfeed rate=48000 channels=2 sink_properties=device.description=MicFeed
load-module module-remap-source master=micfeed.monitor source_name=virtmic source_properties=device.description=VirtualMic
set-default-source virtmic
PA
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    -F "$d/test.pa" >"$d/pulse.log" 2>&1 &
  echo $! > "$d/pulse.pid"
  export PULSE_SERVER="unix:$d/run/native"
  for i in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl info >/dev/null 2>&1 || { echo "test services: PulseAudio did not start"; cat "$d/pulse.log"; return 1; }
  # Keep the null sinks rendering in small blocks, so the first audio arrives within
  # milliseconds instead of after an idle sink's two-second block.
  pacat --playback -d recsink --raw --latency-msec=20 --client-name=brisko-test-keepalive \
    < /dev/zero >/dev/null 2>&1 &
  echo $! > "$d/keepalive-rec.pid"
  pacat --playback -d micfeed --raw --latency-msec=20 --client-name=brisko-test-keepalive \
    < /dev/zero >/dev/null 2>&1 &
  echo $! > "$d/keepalive-mic.pid"

  for i in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  echo "test services: DISPLAY=$DISPLAY PULSE_SERVER=$PULSE_SERVER DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
}

services_stop() {
  local d=${BRISKO_SERVICES_DIR:-}
  [ -n "$d" ] && [ -d "$d" ] || return 0
  local f pid
  for f in keepalive-mic keepalive-rec pulse openbox dbus xvfb; do
    [ -f "$d/$f.pid" ] || continue
    pid=$(cat "$d/$f.pid")
    kill "$pid" 2>/dev/null || true
  done
  for f in keepalive-mic keepalive-rec pulse openbox dbus xvfb; do
    [ -f "$d/$f.pid" ] || continue
    pid=$(cat "$d/$f.pid")
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$d"
}
