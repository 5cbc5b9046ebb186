#!/usr/bin/env bash
# Recording while another program writes a large file and flushes it, in a loop, and busy loops
# keep the CPUs busy: does the recording lose audio?
#
#   bash bench/disk_load.sh                  # 60 s per run
#   TESK_DISK_LOAD_SECONDS=20 TESK_DISK_LOAD_MIB=512 TESK_DISK_LOAD_WRITERS=4 TESK_DISK_LOAD_LOOPS=4 bash bench/disk_load.sh
#
# Three runs under the same load: TESK_DISK_LOAD_WRITERS (default 4) loops of
# `dd if=/dev/zero bs=1M count=MIB conv=fsync` at once (MIB per round, default 512; the rounds
# together cut to a quarter of the free space) and TESK_DISK_LOAD_LOOPS (default 4) shell busy
# loops.
#   1. build/bin/tesk_reliability_disk_load: tesk-core on the simulated hardware with 2 ms
#      microphone buffers (it makes the same load itself); dropped audio, gaps, status latency.
#   2. tesk-core on a private PulseAudio server (scripts/pulse-server.sh), a 1 kHz tone fed to its
#      microphone by tesk-pace-feed and a 440 Hz tone playing into its speakers: the dropped
#      audio meta.json reports, and the seconds in each track against the seconds recorded.
#   3. two `parecord`s of the same two sources (the microphone as 48 kHz mono s16, the speakers'
#      monitor as 48 kHz mono float, written to files in the run's folder): the seconds each
#      wrote against the wall clock, from a point after their start to a point 2 s after the
#      load ended (so what the server still held for them is counted). A shortfall is audio the
#      server threw away because the recorder did not read it in time (about ±20 ms of
#      measurement).
#
# Uses the programs in this checkout's build/bin (bash scripts/build.sh). Runs in a temporary
# folder with its own HOME, never the user's own tesk data or sound server; the load's file lives
# there too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bin="$root/build/bin"
seconds=${TESK_DISK_LOAD_SECONDS:-60}
mib=${TESK_DISK_LOAD_MIB:-512}
writers=${TESK_DISK_LOAD_WRITERS:-4}
loops=${TESK_DISK_LOAD_LOOPS:-4}
rate=48000

fail() { echo "disk_load: $*" >&2; exit 1; }
for v in seconds mib writers; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || fail "$v must be a positive whole number, not \"${!v}\""
done
[[ "$loops" =~ ^[0-9]+$ ]] || fail "TESK_DISK_LOAD_LOOPS must be a whole number, not \"$loops\""
for tool in paplay parecord pactl sox timeout dd; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
for program in tesk-core tesk-cli tesk-shell tesk-pace-feed libtesk_pulse.so tesk_reliability_disk_load; do
  [ -e "$bin/$program" ] || fail "$bin/$program is missing (bash scripts/build.sh builds it)"
done

work=$(mktemp -d /tmp/tesk-disk-load.XXXXXX)
home="$work/home"
server_dir="$work/pulse"
mkdir -p "$home"
feeder_pid=""
player_pid=""
mic_rec_pid=""
monitor_rec_pid=""
load_pids=()
server_started=0

cli() { local limit=$1; shift; timeout "$limit" env HOME="$home" TESK_AUDIO=pulse "$bin/tesk-cli" "$@"; }

# shellcheck source=scripts/lib/stop_pid.sh
source "$root/scripts/lib/stop_pid.sh"

# The load: the dd loops (each ends its dd with it) and the busy loops.
load_start() {
  local w
  for w in $(seq "$writers"); do
    (
      file="$work/load.$w.bin"
      dd_pid=""
      trap '[ -z "$dd_pid" ] || kill "$dd_pid" 2>/dev/null; wait 2>/dev/null; rm -f "$file"; exit 0' TERM
      while :; do
        dd if=/dev/zero of="$file" bs=1M count="$mib" conv=fsync status=none &
        dd_pid=$!
        wait "$dd_pid" || true
        rm -f "$file"
      done
    ) &
    load_pids+=($!)
  done
  for _ in $(seq "$loops"); do
    (while :; do :; done) &
    load_pids+=($!)
  done
}
load_stop() {
  local pid
  for pid in "${load_pids[@]}"; do stop_pid "$pid"; done
  load_pids=()
  rm -f "$work"/load.*.bin
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  load_stop
  stop_pid "$mic_rec_pid"
  stop_pid "$monitor_rec_pid"
  if [ -S "$home/tesk/tesk.sock" ]; then
    cli 45 quit >/dev/null 2>&1 || true
    for _ in $(seq 100); do [ -e "$home/tesk/tesk.sock" ] || break; sleep 0.1; done
  fi
  stop_pid "$player_pid"
  stop_pid "$feeder_pid"
  if [ "$server_started" -eq 1 ]; then bash scripts/pulse-server.sh stop "$server_dir" || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "disk_load: interrupted" >&2; exit 130' INT
trap 'echo "disk_load: terminated" >&2; exit 143' TERM

# The rounds together take at most a quarter of the free space, as in the harness.
free_mib=$(( $(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1024 ))
if [ $(( free_mib / 4 / writers )) -lt "$mib" ]; then
  mib=$(( free_mib / 4 / writers ))
  [ "$mib" -ge 4 ] || fail "only $free_mib MiB free in $work"
  echo "disk_load: the disk is small, rounds of $mib MiB"
fi
now() { date +%s.%N; }
# Seconds of audio in a file of `bytes` at 48 kHz mono with `width`-byte samples.
secs_of() { awk -v b="$1" -v w="$2" -v r="$rate" 'BEGIN { printf "%.2f", b / w / r }'; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

echo "disk_load: ${seconds} s per run under $writers dd loops of $mib MiB rounds with fsync and $loops busy loops"

# ---- 1. the simulated hardware ----
echo
echo "== 1. tesk-core, simulated hardware, 2 ms microphone buffers"
sim_status=0
"$bin/tesk_reliability_disk_load" "$seconds" "$mib" "$writers" "$loops" || sim_status=$?

# ---- 2. tesk-core on a private PulseAudio server ----
echo
echo "== 2. tesk-core, private PulseAudio server"
server_env=$(bash scripts/pulse-server.sh start "$server_dir") || fail "the private PulseAudio server did not start"
server_started=1
eval "$server_env"
export PULSE_SERVER PULSE_COOKIE
"$bin/tesk-pace-feed" "$server_dir/mic.fifo" tone 1000 0.3 &
feeder_pid=$!
tone_seconds=$(( 2 * seconds + 60 ))
sox -n -t raw -r "$rate" -c 1 -b 16 -e signed -L "$work/tone.raw" synth "$tone_seconds" sine 440 vol 0.3
# 200 ms of buffer: with less, the busy loops starve paplay itself and the speakers play holes.
paplay --raw --format=s16le --rate="$rate" --channels=1 --latency-msec=200 "$work/tone.raw" &
player_pid=$!
sleep 2
kill -0 "$feeder_pid" 2>/dev/null || fail "tesk-pace-feed did not keep running"
kill -0 "$player_pid" 2>/dev/null || fail "paplay did not keep running"

HOME="$home" TESK_AUDIO=pulse timeout 30 "$bin/tesk-shell" --accept-notice >/dev/null
t0=$(now)
cli 60 start >/dev/null || fail "tesk-cli start failed"
# No combined file: the stop then saves just the tracks (a preference, set once the core runs).
cli 30 set-mixed-file off >/dev/null || fail "tesk-cli set-mixed-file failed"
load_start
sleep "$seconds"
folder=$(cli 120 stop 2>/dev/null) || fail "tesk-cli stop failed"
t1=$(now)
load_stop
meta=$(tr -d ' \n' <"$folder/meta.json")
mic_ms=$(sed -n 's/.*"mic_ms":\([0-9]*\).*/\1/p' <<<"$meta")
system_ms=$(sed -n 's/.*"system_ms":\([0-9]*\).*/\1/p' <<<"$meta")
warnings=$(sed -n 's/.*"warnings":\[\([^]]*\)\].*/\1/p' <<<"$meta")
echo "dropped (meta.json): mic ${mic_ms:-0} ms, system ${system_ms:-0} ms; warnings: ${warnings:-none}"
echo "tracks: mic.wav $(secs_of $(( $(size_of "$folder/mic.wav") - 44 )) 2) s, system.wav" \
  "$(secs_of $(( $(size_of "$folder/system.wav") - 44 )) 2) s, from start to stop $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
cli 45 quit >/dev/null || true
for _ in $(seq 100); do [ -e "$home/tesk/tesk.sock" ] || break; sleep 0.1; done

# ---- 3. two parecords of the same sources ----
echo
echo "== 3. two parecords of the same sources, private PulseAudio server"
parecord --raw --device=mic --format=s16le --rate="$rate" --channels=1 >"$work/mic.raw" &
mic_rec_pid=$!
parecord --raw --device=speakers.monitor --format=float32le --rate="$rate" --channels=1 >"$work/monitor.raw" &
monitor_rec_pid=$!
sleep 2
kill -0 "$mic_rec_pid" 2>/dev/null && kill -0 "$monitor_rec_pid" 2>/dev/null || fail "a parecord did not keep running"
mic0=$(size_of "$work/mic.raw"); monitor0=$(size_of "$work/monitor.raw"); t0=$(now)
load_start
sleep "$seconds"
load_stop
sleep 2
mic1=$(size_of "$work/mic.raw"); monitor1=$(size_of "$work/monitor.raw"); t1=$(now)
kill -0 "$mic_rec_pid" 2>/dev/null && kill -0 "$monitor_rec_pid" 2>/dev/null || fail "a parecord went away"
wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
mic_s=$(secs_of $(( mic1 - mic0 )) 2)
monitor_s=$(secs_of $(( monitor1 - monitor0 )) 4)
shortfall() { awk -v w="$wall" -v s="$1" 'BEGIN { d = (w - s) * 1000; printf "%d ms", (d > 0 ? d : 0) }'; }
echo "over $wall s (the load, then 2 s): mic $mic_s s (short by $(shortfall "$mic_s")), monitor $monitor_s s (short by $(shortfall "$monitor_s"))"

echo
[ "$sim_status" -eq 0 ] && echo "disk_load: the simulated run passed its checks" ||
  echo "disk_load: the simulated run FAILED its checks (exit $sim_status)"
exit "$sim_status"
