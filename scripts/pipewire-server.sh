#!/usr/bin/env bash
# A private, headless PipeWire for tests, never the user's own sound server.
#
#   scripts/pipewire-server.sh start DIR        starts one whose files all live in DIR and prints
#                                               the environment its clients need (eval it)
#   scripts/pipewire-server.sh stop DIR         stops it (bounded wait, then SIGKILL); idempotent
#   scripts/pipewire-server.sh feed DIR FILE [SOURCE]
#                                               plays FILE into the microphone (or the mono
#                                               source SOURCE, default "mic") and prints the
#                                               player's pid (it ends with the file, or at stop)
#
# It runs a session bus of its own (WirePlumber needs one), pipewire, wireplumber and
# pipewire-pulse, each in a clean environment rooted in DIR: nothing of the caller's session,
# and nothing of the caller's session sees it. The graph runs at 48 kHz. The default output is a
# stereo null sink "speakers" (description "Test Speakers"); the default input is a virtual mono
# source "mic" (description "USB Microphone"; device.bus=usb, so tesk takes it for a real one)
# whose input port a player feeds:
#
#   pw-play -P '{ node.autoconnect=false node.name=micfeed }' FILE &
#   pw-link micfeed:output_MONO mic:input_MONO
#
# with the printed environment (this is what `feed` does). The graph pulls the player at a
# microphone's pace. `pw-play --target mic` would be routed to the speakers instead.
#
# Exit status of start: 0 when ready, 3 when PipeWire is not installed, 1 when it did not start
# (the reason and the daemons' logs go to stderr).
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR | feed DIR FILE [SOURCE]" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
pids="$dir/pids"

# Runs a program in the server's clean environment.
in_env() {
  env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run" \
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus" PULSE_SERVER="unix:$dir/run/pulse/native" "$@"
}

# Starts a daemon in the background; its pid (the program's own: exec keeps it) goes to
# DIR/pids/NAME.pid and its output to DIR/NAME.log.
launch() {
  local name=$1
  shift
  (exec env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run" \
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus" "$@") >"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$pids/$name.pid"
}

# True while `pid` runs as `program`: not gone, not a zombie waiting to be reaped by whoever
# inherited it, and not a later process that was given the same pid.
running() {
  local pid=$1 program=$2 stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${program:0:15}" ] || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Ends the process in DIR/pids/NAME.pid (running PROGRAM): SIGTERM, up to 5 s, then SIGKILL.
finish() {
  local file="$pids/$1.pid" program=$2 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && running "$pid" "$program"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do running "$pid" "$program" || break; sleep 0.1; done
    if running "$pid" "$program"; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$file"
}

stop_all() {
  local feeder
  for feeder in "$pids"/feed-*.pid; do
    [ -e "$feeder" ] || continue
    feeder=$(basename "$feeder" .pid)
    finish "$feeder" pw-play
  done
  finish pipewire-pulse pipewire-pulse
  finish wireplumber wireplumber
  finish pipewire pipewire
  finish dbus dbus-daemon
}

# Waits up to 10 s for the check (the arguments after NAME) to succeed while the daemon NAME
# (program: the daemon's name, dbus-daemon for dbus) runs; false otherwise.
wait_for() {
  local name=$1 program=$1
  shift
  [ "$name" = dbus ] && program=dbus-daemon
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    running "$(cat "$pids/$name.pid")" "$program" || return 1
    sleep 0.1
  done
  return 1
}

fail() {
  echo "pipewire-server: $1; the logs follow" >&2
  for log in "$dir"/*.log; do
    [ -f "$log" ] || continue
    echo "--- $(basename "$log")" >&2
    tail -n 40 "$log" >&2
  done
  stop_all
  exit 1
}

default_is() {  # default_is KEY NODE: the session manager's default metadata names NODE for KEY
  in_env pw-metadata -n default 0 "$1" 2>/dev/null | grep -q "\"name\":\"$2\""
}

case "$command" in
  start)
    [ $# -eq 2 ] || usage
    for program in pipewire wireplumber pipewire-pulse dbus-daemon pw-metadata pw-play pw-link pactl; do
      if ! command -v "$program" >/dev/null 2>&1; then
        echo "pipewire-server: $program is not installed (scripts/install-deps.sh installs it)" >&2
        exit 3
      fi
    done
    stop_all  # a server left in DIR by an earlier run
    mkdir -p "$pids" "$dir/run" "$dir/home" "$dir/state" "$dir/data" "$dir/config/pipewire/pipewire.conf.d"
    chmod 700 "$dir" "$dir/run"
    rm -rf "${dir:?}/run/"* "$dir/state/wireplumber"  # sockets and remembered defaults of an earlier run
    cat >"$dir/config/pipewire/pipewire.conf.d/50-test-devices.conf" <<'CONF'
# A fixed 48 kHz graph, the speakers and the microphone.
context.properties = {
    default.clock.rate          = 48000
    default.clock.allowed-rates = [ 48000 ]
}
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "speakers"
            node.description = "Test Speakers"
            media.class      = "Audio/Sink"
            audio.rate       = 48000
            audio.channels   = 2
            audio.position   = [ FL FR ]
            monitor.channel-volumes = true
            object.linger    = true
            priority.session = 2000
        }
    }
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "mic"
            node.description = "USB Microphone"
            media.class      = "Audio/Source/Virtual"
            audio.rate       = 48000
            audio.channels   = 1
            audio.position   = [ MONO ]
            device.bus       = "usb"
            priority.session = 2100
            object.linger    = true
        }
    }
]
CONF

    launch dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/run/bus"
    wait_for dbus test -S "$dir/run/bus" || fail "the session bus did not start"
    launch pipewire pipewire
    wait_for pipewire test -S "$dir/run/pipewire-0" || fail "pipewire did not start"
    launch wireplumber wireplumber
    launch pipewire-pulse pipewire-pulse
    wait_for pipewire-pulse test -S "$dir/run/pulse/native" || fail "pipewire-pulse did not start"
    wait_for wireplumber default_is default.audio.sink speakers || fail "wireplumber chose no default output"
    # WirePlumber may have picked the speakers' monitor as the input: name the microphone.
    in_env pactl set-default-source mic || fail "the default input could not be set"
    wait_for wireplumber default_is default.audio.source mic || fail "the microphone did not become the default input"
    printf 'export XDG_RUNTIME_DIR=%q PIPEWIRE_RUNTIME_DIR=%q PULSE_SERVER=%q\n' \
      "$dir/run" "$dir/run" "unix:$dir/run/pulse/native"
    ;;
  stop)
    [ $# -eq 2 ] || usage
    [ -d "$pids" ] || exit 0
    stop_all
    ;;
  feed)
    [ $# -eq 3 ] || [ $# -eq 4 ] || usage
    source=${4:-mic}
    file=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
    [ -f "$file" ] || { echo "pipewire-server: no such file: $3" >&2; exit 2; }
    name="micfeed$$"
    # The graph pulls the player every cycle and plays zeros when it is late: a player that a busy
    # machine starves makes holes in the "microphone" that no recorder could avoid. Where this
    # process may, the player runs under the real-time scheduler, as a sound card's driver would.
    priority=()
    if chrt -f 20 true 2>/dev/null; then priority=(chrt -f 20); fi
    (exec env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run" \
      "${priority[@]}" pw-play -P "{ node.autoconnect=false node.name=$name }" "$file") >"$dir/$name.log" 2>&1 </dev/null &
    player=$!
    echo "$player" >"$pids/feed-$player.pid"
    for _ in $(seq 100); do
      if in_env pw-link "$name:output_MONO" "$source:input_MONO" 2>/dev/null; then
        echo "$player"
        exit 0
      fi
      running "$player" pw-play || break
      sleep 0.1
    done
    finish "feed-$player" pw-play
    echo "pipewire-server: the player could not be linked to the microphone" >&2
    cat "$dir/$name.log" >&2 2>/dev/null || true
    exit 1
    ;;
  *) usage ;;
esac
