#!/usr/bin/env bash
# A private PulseAudio server for tests, benchmarks and the demo, never the user's own.
#
#   scripts/pulse-server.sh start DIR   starts a server whose files all live in DIR and prints
#                                       the environment its clients need (eval it)
#   scripts/pulse-server.sh stop DIR    stops it (bounded wait) and leaves DIR in place
#
# The server has a null sink "speakers" (description "Test Speakers") as the default output and
# a pipe source "mic" (description "USB Microphone", device.bus=usb) as the default input, fed
# through the FIFO DIR/mic.fifo as 48 kHz mono signed 16-bit. A pipe source passes on whatever
# is written at once, so feeders write at a microphone's pace (10 ms at a time on a clock).
# The socket sits in DIR/run, which only the caller can enter, and clients prove themselves
# with the server's cookie (DIR/cookie), which the printed environment names.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
command=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)

case "$command" in
  start)
    if ! command -v pulseaudio >/dev/null 2>&1; then
      echo "pulse-server: pulseaudio is not installed (scripts/install-deps.sh installs it)" >&2
      exit 3
    fi
    mkdir -p "$dir/run" "$dir/state" "$dir/home"
    chmod 700 "$dir" "$dir/run" "$dir/state" "$dir/home"
    rm -f "$dir/mic.fifo"  # the pipe source makes its own FIFO
    cat > "$dir/server.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$dir/run/native auth-cookie=1 auth-anonymous=0
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties="device.description='Test Speakers'"
load-module module-pipe-source source_name=mic file=$dir/mic.fifo format=s16le rate=48000 channels=1 source_properties="device.bus=usb device.description='USB Microphone'"
set-default-sink speakers
set-default-source mic
PA
    mkdir -p "$dir/home/.config/pulse"
    cat > "$dir/home/.config/pulse/daemon.conf" <<CONF
exit-idle-time = -1
flat-volumes = no
default-sample-rate = 48000
avoid-resampling = yes
CONF
    # Everything the server writes stays under DIR: its runtime files, its state and its cookie.
    env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
      PULSE_RUNTIME_PATH="$dir/run" PULSE_STATE_PATH="$dir/state" PULSE_COOKIE="$dir/cookie" \
      setsid pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
      --disallow-exit --log-target=file:"$dir/server.log" --system=no \
      --dl-search-path="$(ls -d /usr/lib/pulse-*/modules | head -n1)" \
      >"$dir/server.out" 2>&1 </dev/null &
    echo $! > "$dir/server.pid"
    # Ready when a client gets an answer (10 s at most).
    for _ in $(seq 100); do
      if PULSE_SERVER="unix:$dir/run/native" PULSE_COOKIE="$dir/cookie" pactl list short sources 2>/dev/null | grep -q "	mic	"; then
        echo "export PULSE_SERVER=unix:$dir/run/native PULSE_COOKIE=$dir/cookie"
        exit 0
      fi
      kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "pulse-server: the server did not start; its log follows" >&2
    cat "$dir/server.out" "$dir/server.log" >&2 2>/dev/null || true
    kill "$(cat "$dir/server.pid")" 2>/dev/null || true
    exit 1
    ;;
  stop)
    [ -f "$dir/server.pid" ] || exit 0
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/server.pid"
    ;;
  *) usage ;;
esac
