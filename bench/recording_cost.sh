#!/usr/bin/env bash
# What a recording costs in CPU on a real sound server, against the cheapest way to capture the
# same two streams: tesk-core plus the server while tesk records, and two `parecord`s plus the
# server while they record the same sources, on a private PulseAudio server
# (scripts/pulse-server.sh). With TESK_COST_SERVER=pipewire the same on a private PipeWire
# (scripts/pipewire-server.sh: pipewire, WirePlumber and pipewire-pulse count as the server),
# with tesk on its PipeWire backend and two `pw-record`s (default buffering) as the reference.
#
#   bash bench/recording_cost.sh          # 3 rounds of 30 s per side
#   TESK_COST_SECONDS=60 TESK_COST_ROUNDS=5 bash bench/recording_cost.sh
#   TESK_COST_SERVER=pipewire bash bench/recording_cost.sh
#   TESK_COST_PLAYER_LATENCY_MS=0 bash bench/recording_cost.sh   # the player's own default
#
# The server's own share varies a great deal from one interval to the next (by 3x and more for
# the same recorders on the same 2-core VM), so the two sides take turns for TESK_COST_ROUNDS
# rounds and the verdict goes by the median of the rounds' ratios.
#
# The same sound plays for the whole run: a 440 Hz tone fed to the "USB Microphone" pipe source
# by tesk-pace-feed and a 220 Hz tone played into the "Test Speakers" sink by paplay (pw-play),
# which writes 40 ms ahead like a call app (TESK_COST_PLAYER_LATENCY_MS; 0: its default). The
# parecords take what tesk takes (the microphone as 48 kHz mono s16, the speakers' monitor as
# 48 kHz float in the speakers' two channels) with their default buffering, and write to
# /dev/null. CPU time is utime+stime in clock ticks from /proc/PID/stat, read after a warm-up
# (TESK_COST_WARMUP seconds, default 3) and again after the measured interval; tesk-core's
# threads are read from /proc/PID/task/*/stat, with their voluntary context switches (wake-ups)
# from /proc/PID/task/TID/status. The server's ticks include feeding the two tones, which is the
# same on both sides (and next to nothing while no one records).
#
# Uses the programs in this checkout's build/bin (bash scripts/build.sh). Runs in a temporary
# HOME, never the user's own tesk data or sound server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bin="$root/build/bin"
seconds=${TESK_COST_SECONDS:-30}
rounds=${TESK_COST_ROUNDS:-3}
warmup=${TESK_COST_WARMUP:-3}
rate=48000

fail() { echo "recording_cost: $*" >&2; exit 1; }
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || fail "TESK_COST_SECONDS must be a whole number of seconds, not \"$seconds\""
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || fail "TESK_COST_ROUNDS must be a whole number, not \"$rounds\""
[[ "$warmup" =~ ^[0-9]+$ ]] || fail "TESK_COST_WARMUP must be a whole number of seconds, not \"$warmup\""
server=${TESK_COST_SERVER:-pulse}
case "$server" in
  pulse) tools=(paplay parecord pactl sox timeout); backend_module=libtesk_pulse.so ;;
  pipewire) tools=(pw-play pw-record pw-link sox timeout); backend_module=libtesk_pipewire.so ;;
  *) fail "TESK_COST_SERVER must be pulse or pipewire, not \"$server\"" ;;
esac
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
for program in tesk-core tesk-cli tesk-shell tesk-pace-feed "$backend_module"; do
  [ -e "$bin/$program" ] || fail "$bin/$program is missing (bash scripts/build.sh builds it)"
done
hz=$(getconf CLK_TCK)
# How far ahead the speakers' player writes: a call app keeps its playback short (tens of
# milliseconds), which keeps the sink short too; a file player asks for seconds, and then the
# sink renders and hands its monitor on seldom, which suits a recorder with long buffers.
player_latency_ms=${TESK_COST_PLAYER_LATENCY_MS:-40}
[[ "$player_latency_ms" =~ ^[0-9]+$ ]] || fail "TESK_COST_PLAYER_LATENCY_MS must be a whole number, not \"$player_latency_ms\""
player_latency_option=()
if [ "$player_latency_ms" -gt 0 ]; then
  if [ "$server" = pulse ]; then
    player_latency_option=(--latency-msec="$player_latency_ms")
  else
    player_latency_option=(--latency="${player_latency_ms}ms")
  fi
fi

work=$(mktemp -d /tmp/tesk-cost.XXXXXX)
home="$work/home"
server_dir="$work/$server"
mkdir -p "$home"
feeder_pid=""
player_pid=""
mic_rec_pid=""
monitor_rec_pid=""
server_started=0

cli() { local limit=$1; shift; timeout "$limit" env HOME="$home" TESK_AUDIO="$server" "$bin/tesk-cli" "$@"; }

# shellcheck source=scripts/lib/stop_pid.sh
source "$root/scripts/lib/stop_pid.sh"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_pid "$mic_rec_pid"
  stop_pid "$monitor_rec_pid"
  if [ -S "$home/tesk/tesk.sock" ]; then
    cli 45 quit >/dev/null 2>&1 || true
    for _ in $(seq 100); do [ -e "$home/tesk/tesk.sock" ] || break; sleep 0.1; done
  fi
  stop_pid "$player_pid"
  stop_pid "$feeder_pid"
  if [ "$server_started" -eq 1 ]; then bash "scripts/$server-server.sh" stop "$server_dir" || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "recording_cost: interrupted" >&2; exit 130' INT
trap 'echo "recording_cost: terminated" >&2; exit 143' TERM

# utime+stime of a process or thread, in clock ticks; nothing when it is gone. The command name
# in field 2 may hold spaces, so fields are counted from its closing parenthesis.
ticks() {
  local stat
  stat=$(cat "$1/stat" 2>/dev/null) || return 0
  stat=${stat##*") "}
  # shellcheck disable=SC2086
  set -- $stat
  echo $(( ${12} + ${13} ))
}
# The latency the speakers' monitor runs at ("40000 usec"): how often the null sink renders, and
# so how often the server wakes up for the recorders.
monitor_latency() {
  [ "$server" = pulse ] || { echo "n/a"; return; }
  pactl list sources 2>/dev/null | awk '/Name: speakers.monitor/ { found = 1 }
    found && /^[ \t]*Latency:/ { sub(/.*configured /, ""); print; exit }'
}
wakeups() { awk '/^voluntary_ctxt_switches/ { print $2 }' "$1/status" 2>/dev/null || true; }

# ---- the server and the two sources, for the whole run ----
server_env=$(bash "scripts/$server-server.sh" start "$server_dir") || fail "the private $server server did not start"
server_started=1
eval "$server_env"
# One tone long enough for both sides, warm-ups and starts included.
tone_seconds=$(( rounds * (2 * (seconds + warmup) + 30) + 30 ))
if [ "$server" = pulse ]; then
  export PULSE_SERVER PULSE_COOKIE
  server_pids=("$(cat "$server_dir/server.pid")")
  "$bin/tesk-pace-feed" "$server_dir/mic.fifo" tone 440 0.3 &
  feeder_pid=$!
  sox -n -t raw -r "$rate" -c 1 -b 16 -e signed -L "$work/tone.raw" synth "$tone_seconds" sine 220 vol 0.2
  paplay --raw --format=s16le --rate="$rate" --channels=1 ${player_latency_option[@]+"${player_latency_option[@]}"} \
    "$work/tone.raw" &
  player_pid=$!
else
  server_pids=()
  for daemon in pipewire wireplumber pipewire-pulse; do server_pids+=("$(cat "$server_dir/pids/$daemon.pid")"); done
  sox -n -r "$rate" -c 1 -b 16 -e signed "$work/mic-tone.wav" synth "$tone_seconds" sine 440 vol 0.3
  sox -n -r "$rate" -c 1 -b 16 -e signed "$work/tone.wav" synth "$tone_seconds" sine 220 vol 0.2
  feeder_pid=$(bash scripts/pipewire-server.sh feed "$server_dir" "$work/mic-tone.wav") || fail "the microphone feed did not start"
  pw-play ${player_latency_option[@]+"${player_latency_option[@]}"} "$work/tone.wav" &
  player_pid=$!
fi
# The server's ticks: its daemons together.
server_ticks() {
  local pid total=0 t
  for pid in "${server_pids[@]}"; do
    t=$(ticks "/proc/$pid")
    [ -n "$t" ] || return 0
    total=$(( total + t ))
  done
  echo "$total"
}
sleep 1
kill -0 "$feeder_pid" 2>/dev/null || fail "the microphone feed did not keep running"
kill -0 "$player_pid" 2>/dev/null || fail "the speakers' player did not keep running"

sources_alive() {
  kill -0 "$feeder_pid" 2>/dev/null || fail "the microphone feed stopped during the measurement"
  kill -0 "$player_pid" 2>/dev/null || fail "the speakers' player stopped during the measurement"
}

player_text="the player's default latency"; [ "$player_latency_ms" -eq 0 ] || player_text="the speakers' player at ${player_latency_ms} ms latency"
echo "recording_cost: on $server, $rounds rounds of ${seconds} s per side after ${warmup} s of warm-up, $player_text;" \
  "clock ticks of ${hz} per second"

declare -A name_ticks name_wakes
declare -A thread_name thread_ticks0 thread_wake0 thread_ticks1 thread_wake1
read_threads() {  # read_threads 0|1
  local task tid
  for task in /proc/"$core_pid"/task/*; do
    tid=${task##*/}
    local t w
    t=$(ticks "$task"); w=$(wakeups "$task")
    [ -n "$t" ] || continue
    thread_name[$tid]=$(cat "$task/comm" 2>/dev/null || echo "?")
    if [ "$1" = 0 ]; then thread_ticks0[$tid]=$t; thread_wake0[$tid]=${w:-0}
    else thread_ticks1[$tid]=$t; thread_wake1[$tid]=${w:-0}; fi
  done
}

# The converter of the combined file, which tesk-core runs beside the recording: the ticks of
# its children (a child that starts during the interval counts whole).
declare -A child_ticks0
children_ticks() {  # mode=0: notes each child's ticks; mode=1: prints the ticks since then
  local dir stat total=0 pid t
  for dir in /proc/[0-9]*; do
    stat=$(cat "$dir/stat" 2>/dev/null) || continue
    stat=${stat##*") "}
    # shellcheck disable=SC2086
    set -- $stat
    [ "$2" = "$core_pid" ] || continue
    pid=${dir#/proc/}; t=$(( ${12} + ${13} ))
    if [ "$mode" = 0 ]; then child_ticks0[$pid]=$t; else total=$(( total + t - ${child_ticks0[$pid]:-0} )); fi
  done
  [ "$mode" = 0 ] || echo "$total"
}

# One interval of tesk recording: sets core, server_a, converter, latency_a and warnings, and
# adds tesk-core's threads to the totals by name.
measure_tesk() {
  cli 60 start >/dev/null || fail "tesk-cli start failed"
  core_pid=""
  local dir
  for dir in /proc/[0-9]*; do
    [ "$(cat "$dir/comm" 2>/dev/null)" = tesk-core ] || continue
    if tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "HOME=$home"; then core_pid=${dir#/proc/}; break; fi
  done
  [ -n "$core_pid" ] || fail "cannot find the tesk-core serving $home"
  sleep "$warmup"
  thread_name=(); thread_ticks0=(); thread_wake0=(); thread_ticks1=(); thread_wake1=(); child_ticks0=()
  mode=0; children_ticks
  local core0 core1 server0 server1
  core0=$(ticks "/proc/$core_pid"); server0=$(server_ticks); read_threads 0
  sleep "$seconds"
  core1=$(ticks "/proc/$core_pid"); server1=$(server_ticks); read_threads 1
  mode=1; converter=$(children_ticks)
  [ -n "$core0" ] && [ -n "$core1" ] || fail "tesk-core went away during the measurement"
  [ -n "$server1" ] || fail "the server went away during the measurement"
  sources_alive
  latency_a=$(monitor_latency)
  cli 10 status | grep -q '^recording' || fail "tesk was no longer recording at the end of the measurement"
  local folder
  folder=$(cli 120 stop 2>/dev/null) || fail "tesk-cli stop failed"
  warnings=$(tr -d ' \n' <"$folder/meta.json" | sed -n 's/.*"warnings":\[\([^]]*\)\].*/\1/p')
  cli 45 quit >/dev/null || true
  local _
  for _ in $(seq 100); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
  core=$(( core1 - core0 )); server_a=$(( server1 - server0 ))
  local tid name
  for tid in "${!thread_ticks1[@]}"; do
    [ -n "${thread_ticks0[$tid]:-}" ] || continue
    name=${thread_name[$tid]}
    name_ticks[$name]=$(( ${name_ticks[$name]:-0} + thread_ticks1[$tid] - thread_ticks0[$tid] ))
    name_wakes[$name]=$(( ${name_wakes[$name]:-0} + thread_wake1[$tid] - thread_wake0[$tid] ))
  done
}

# One interval of the two plain recorders on the same sources: sets rec, server_b and latency_b.
measure_reference() {
  if [ "$server" = pulse ]; then
    parecord --raw --device=mic --format=s16le --rate="$rate" --channels=1 >/dev/null &
    mic_rec_pid=$!
    parecord --raw --device=speakers.monitor --format=float32le --rate="$rate" --channels=2 >/dev/null &
    monitor_rec_pid=$!
  else
    pw-record --target mic --format s16 --rate "$rate" --channels 1 - >/dev/null &
    mic_rec_pid=$!
    pw-record -P '{ stream.capture.sink=true }' --target speakers --format f32 --rate "$rate" --channels 2 - >/dev/null &
    monitor_rec_pid=$!
  fi
  sleep "$warmup"
  kill -0 "$mic_rec_pid" 2>/dev/null && kill -0 "$monitor_rec_pid" 2>/dev/null || fail "a reference recorder did not keep running"
  local rec0 server0 mic1 monitor1 server1
  rec0=$(( $(ticks "/proc/$mic_rec_pid") + $(ticks "/proc/$monitor_rec_pid") )); server0=$(server_ticks)
  sleep "$seconds"
  mic1=$(ticks "/proc/$mic_rec_pid"); monitor1=$(ticks "/proc/$monitor_rec_pid"); server1=$(server_ticks)
  latency_b=$(monitor_latency)
  [ -n "$mic1" ] && [ -n "$monitor1" ] || fail "a reference recorder went away during the measurement"
  [ -n "$server1" ] || fail "the server went away during the measurement"
  sources_alive
  stop_pid "$mic_rec_pid"; stop_pid "$monitor_rec_pid"
  mic_rec_pid=""; monitor_rec_pid=""
  rec=$(( mic1 + monitor1 - rec0 )); server_b=$(( server1 - server0 ))
}

HOME="$home" TESK_AUDIO="$server" timeout 30 "$bin/tesk-shell" --accept-notice >/dev/null
reference=parecords; [ "$server" = pulse ] || reference=pw-records
share() { awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%5.2f%%", 100 * t / hz / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
printf '%-6s %10s %10s %10s %11s %10s %8s %12s\n' round tesk-core server converter "$reference" server ratio "with conv."
ratios=(); ratios_conv=()
sum_core=0; sum_server_a=0; sum_converter=0; sum_rec=0; sum_server_b=0
for round in $(seq "$rounds"); do
  measure_tesk
  measure_reference
  r=$(ratio $(( core + server_a )) $(( rec + server_b )))
  rc=$(ratio $(( core + server_a + converter )) $(( rec + server_b )))
  ratios+=("$r"); ratios_conv+=("$rc")
  printf '%-6s %10s %10s %10s %11s %10s %7sx %11sx\n' "$round" "$core" "$server_a" "$converter" "$rec" "$server_b" "$r" "$rc"
  sum_core=$(( sum_core + core )); sum_server_a=$(( sum_server_a + server_a ))
  sum_converter=$(( sum_converter + converter ))
  sum_rec=$(( sum_rec + rec )); sum_server_b=$(( sum_server_b + server_b ))
done
median() { printf '%s\n' "$@" | grep -v n/a | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
total_seconds=$(( seconds * rounds ))
echo
printf '%-38s %6s ticks  %s of one core\n' "tesk-core" "$sum_core" "$(seconds=$total_seconds share "$sum_core")"
printf '%-38s %6s ticks  %s\n' "server while serving tesk" "$sum_server_a" "$(seconds=$total_seconds share "$sum_server_a")"
printf '%-38s %6s ticks  %s\n' "combined file converter (ffmpeg)" "$sum_converter" "$(seconds=$total_seconds share "$sum_converter")"
printf '%-38s %6s ticks  %s\n' "$reference (mic + speakers' monitor)" "$sum_rec" "$(seconds=$total_seconds share "$sum_rec")"
printf '%-38s %6s ticks  %s\n' "server while serving the $reference" "$sum_server_b" "$(seconds=$total_seconds share "$sum_server_b")"
m=$(median "${ratios[@]}")
verdict=$(awk -v r="$m" 'BEGIN { if (r == "n/a") print "no reference ticks, lengthen TESK_COST_SECONDS"; else print (r <= 1.0 ? "met" : "not met") }')
echo "ratio (tesk-core+server)/($reference+server), median of $rounds rounds: ${m}x (goal: at most 1.0x, $verdict);" \
  "over all rounds $(ratio $(( sum_core + sum_server_a )) $(( sum_rec + sum_server_b )))x"
echo "tesk-core alone against the $reference alone: $(ratio "$sum_core" "$sum_rec")x"
echo "with the combined file built while recording, median: $(median "${ratios_conv[@]}")x"
echo "speakers.monitor latency: ${latency_a:-?} configured while tesk recorded, ${latency_b:-?} while the $reference did"
echo "tesk's recording warnings (last round): ${warnings:-none}"

echo
echo "tesk-core's threads over the ${rounds} rounds (${total_seconds} s):"
printf '  %-16s %6s %8s %10s\n' name ticks share wakeups/s
for name in $(printf '%s\n' "${!name_ticks[@]}" | sort); do
  t=${name_ticks[$name]}
  printf '  %-16s %6d %8s %10s\n' "$name" "$t" \
    "$(awk -v t="$t" -v c="$sum_core" 'BEGIN { printf "%.1f%%", (c > 0 ? 100 * t / c : 0) }')" \
    "$(awk -v w="${name_wakes[$name]}" -v s="$total_seconds" 'BEGIN { printf "%.1f", w / s }')"
done
