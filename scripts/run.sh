#!/usr/bin/env bash
# The main job: installs what tesk needs, builds it, and records one real-sound call end to end.
#
# Everything runs in a throw-away HOME against a private PulseAudio server (scripts/pulse-server.sh:
# a "USB Microphone" pipe source and a "Test Speakers" null sink). A short synthetic two-voice
# conversation is made with espeak-ng: the microphone side (en-us) and the far side (en-gb,
# another voice) take turns, and while one speaks the other is silent. The far side is played
# into the default output with paplay, the microphone side is fed into the pipe source by
# tesk-pace-feed at a microphone's pace, both at the same moment; `tesk-cli start` records,
# `tesk-cli stop` stops once both have finished. Then the folder, `tesk-cli list` and the
# files with their durations are shown, and a picture of both tracks one above the other is
# drawn. The recording and the picture are kept in build/demo/ (replaced at every run); the
# temporary HOME, the server and every process the demo started go away on exit. The user's own
# $HOME/tesk and sound server are never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# Only what the demo runs: the programs, their backend modules and the feeder, not the test suite.
TESK_BUILD_TARGETS="tesk_programs tesk-pace-feed" bash scripts/build.sh -DTESK_BUILD_BENCH=OFF

bin="$root/build/bin"
result="$root/build/demo"
rate=48000

fail() { echo "run.sh: $*" >&2; exit 1; }
for tool in espeak-ng sox soxi ffmpeg ffprobe paplay pactl timeout; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
for program in tesk-core tesk-cli tesk-shell tesk-pace-feed libtesk_pulse.so; do
  [ -e "$bin/$program" ] || fail "$bin/$program was not built"
done

work=$(mktemp -d /tmp/tesk-demo.XXXXXX)
demo_home="$work/home"     # the temporary HOME: tesk's data directory is $demo_home/tesk
server_dir="$work/pulse"   # the private sound server's files
audio="$work/audio"        # the conversation's tracks
mkdir -p "$demo_home" "$audio"

feeder_pid=""
player_pid=""
server_started=0

# tesk-cli with a bound: cli SECONDS ARGS…; it and the core it launches see the temporary HOME
# and (once it runs) the private server only.
cli() { local limit=$1; shift; timeout "$limit" env HOME="$demo_home" TESK_AUDIO=pulse "$bin/tesk-cli" "$@"; }

# shellcheck source=scripts/lib/stop_pid.sh
source "$root/scripts/lib/stop_pid.sh"

show_log() {
  if [ -f "$demo_home/tesk/tesk.log" ]; then
    echo "run.sh: the last lines of tesk's log:" >&2
    tail -n 30 "$demo_home/tesk/tesk.log" >&2 || true
  fi
}

# Whatever happens: the feeders stop, the core is asked to quit (and waited for), the server
# stops and the temporary files go away. build/demo/ stays.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ "$status" -ne 0 ]; then show_log; fi
  stop_pid "$player_pid"
  stop_pid "$feeder_pid"
  if [ -S "$demo_home/tesk/tesk.sock" ]; then
    cli 45 quit >/dev/null 2>&1 || true
    for _ in $(seq 100); do [ -e "$demo_home/tesk/tesk.sock" ] || break; sleep 0.1; done
  fi
  if [ "$server_started" -eq 1 ]; then bash scripts/pulse-server.sh stop "$server_dir" || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "run.sh: interrupted" >&2; exit 130' INT
trap 'echo "run.sh: terminated" >&2; exit 143' TERM
trap 'echo "run.sh: failed (line $LINENO): $BASH_COMMAND" >&2' ERR

# ---- the conversation ----
# Turns: "mic" is the user's own voice (the microphone), "far" the other side (the speakers).
turns=(
  "mic|Hi, it's Alex. Can you hear me?"
  "far|Yes, loud and clear. How was the trip?"
  "mic|Long, but fine. Shall we go over the budget?"
  "far|Sure. The numbers look good this quarter."
  "mic|Great. Let's talk again on Friday."
  "far|Friday works. Bye for now."
)
mic_voice=en-us
far_voice=en-gb+f3
lead_in=1.5   # seconds of quiet first, while `tesk-cli start` gets the recording going
gap=0.3       # seconds between turns
tail=0.5      # seconds of quiet at the end
speed=185     # words per minute (espeak-ng's default is 175)

echo
echo "== a synthetic call: microphone side $mic_voice, far side $far_voice"
silence() { sox -n -r "$rate" -c 1 -b 16 -e signed "$1" trim 0 "$2"; }  # silence FILE LENGTH
silence "$audio/lead.wav" "$lead_in"
silence "$audio/gap.wav" "$gap"
silence "$audio/tail.wav" "$tail"
mic_parts=("$audio/lead.wav")
far_parts=("$audio/lead.wav")
i=0
turn_at=$lead_in   # where each turn begins and ends on the call's timeline, in seconds
turn_windows=()    # "SIDE START END" per turn
for turn in "${turns[@]}"; do
  i=$((i + 1))
  side=${turn%%|*}
  text=${turn#*|}
  voice=$mic_voice; [ "$side" = far ] && voice=$far_voice
  espeak-ng -v "$voice" -s "$speed" -w "$audio/turn$i.22k.wav" "$text" || fail "espeak-ng could not speak turn $i"
  sox "$audio/turn$i.22k.wav" -r "$rate" -c 1 -b 16 -e signed "$audio/turn$i.wav"
  samples=$(soxi -s "$audio/turn$i.wav")
  silence "$audio/quiet$i.wav" "${samples}s"
  if [ "$side" = mic ]; then
    mic_parts+=("$audio/turn$i.wav" "$audio/gap.wav"); far_parts+=("$audio/quiet$i.wav" "$audio/gap.wav")
  else
    mic_parts+=("$audio/quiet$i.wav" "$audio/gap.wav"); far_parts+=("$audio/turn$i.wav" "$audio/gap.wav")
  fi
  turn_end=$(awk -v t="$turn_at" -v n="$samples" -v r="$rate" 'BEGIN { printf "%.3f", t + n / r }')
  turn_windows+=("$side $turn_at $turn_end")
  turn_at=$(awk -v t="$turn_end" -v g="$gap" 'BEGIN { printf "%.3f", t + g }')
  printf '  %-4s %s\n' "$side:" "$text"
done
mic_parts+=("$audio/tail.wav")
far_parts+=("$audio/tail.wav")
sox "${mic_parts[@]}" "$audio/mic-speech.wav"
sox "${far_parts[@]}" "$audio/far.wav"
total_samples=$(soxi -s "$audio/mic-speech.wav")
[ "$total_samples" -eq "$(soxi -s "$audio/far.wav")" ] || fail "the two sides came out of different lengths"
# A real microphone is never digitally silent, and tesk refuses one that is: a very low noise floor.
sox -n -r "$rate" -c 1 -b 16 -e signed "$audio/noise.wav" synth "${total_samples}s" whitenoise vol 0.001
sox -m -v 1 "$audio/mic-speech.wav" -v 1 "$audio/noise.wav" -t raw -r "$rate" -c 1 -b 16 -e signed -L "$audio/mic.raw"
sox "$audio/far.wav" -t raw -r "$rate" -c 1 -b 16 -e signed -L "$audio/far.raw"
seconds=$(awk -v n="$total_samples" -v r="$rate" 'BEGIN { printf "%.1f", n / r }')
echo "  two tracks of $seconds s each (48 kHz mono s16, ${lead_in} s of quiet first)"

# ---- the private server and tesk ----
echo
echo "== a private PulseAudio server in $server_dir"
server_env=$(bash scripts/pulse-server.sh start "$server_dir") || fail "the private PulseAudio server did not start"
server_started=1
eval "$server_env"
export PULSE_SERVER PULSE_COOKIE
unset TESK_AUDIO
pactl list short sources | sed 's/^/  /'

echo
echo "== tesk in a temporary HOME: $demo_home"
echo "\$ tesk-shell --accept-notice"
HOME="$demo_home" TESK_AUDIO=pulse timeout 30 "$bin/tesk-shell" --accept-notice
echo "\$ tesk-cli devices"
cli 30 devices

echo
echo "== the call: far side into the default output, microphone side into the pipe source"
"$bin/tesk-pace-feed" "$server_dir/mic.fifo" raw "$audio/mic.raw" &
feeder_pid=$!
paplay --raw --format=s16le --rate="$rate" --channels=1 "$audio/far.raw" &
player_pid=$!
call_started=$(date +%s.%N)
echo "\$ tesk-cli start"
cli 60 start || fail "tesk-cli start failed"
echo "  (tesk-cli start returned $(awk -v a="$call_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after the call began)"
echo "\$ tesk-cli status"
cli 10 status

# Both sides last $seconds s: the player ends by itself; the feeder would go on with silence, so
# the demo waits for the microphone track's length, stops the recording and then the feeder.
# The player gets at most 20 s more than that.
deadline=$(awk -v a="$call_started" -v s="$seconds" 'BEGIN { printf "%d", a + s + 20 }')
while kill -0 "$player_pid" 2>/dev/null; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "paplay did not finish within $seconds s + 20 s"
  kill -0 "$feeder_pid" 2>/dev/null || fail "tesk-pace-feed stopped feeding the microphone"
  sleep 0.2
done
wait "$player_pid" || fail "paplay failed"
player_pid=""
sleep "$(awk -v a="$call_started" -v s="$seconds" -v now="$(date +%s.%N)" 'BEGIN { d = a + s - now; printf "%.2f", (d > 0 ? d : 0) }')"

echo "\$ tesk-cli stop"
folder=$(cli 120 stop) || fail "tesk-cli stop failed"
echo "$folder"
kill -0 "$feeder_pid" 2>/dev/null || fail "tesk-pace-feed stopped feeding the microphone"
stop_pid "$feeder_pid"
feeder_pid=""
echo "\$ tesk-cli list"
cli 10 list
[ -d "$folder" ] || fail "the recording folder $folder is missing"

echo
echo "== the recording"
echo "\$ ls -l $folder"
ls -l "$folder"
for file in "$folder"/*.wav "$folder"/*.m4a; do
  [ -f "$file" ] || continue
  duration=$(ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 "$file")
  printf '  %-10s %7.2f s\n' "$(basename "$file")" "$duration"
done
for track in mic system; do
  [ -s "$folder/$track.wav" ] || fail "$track.wav is missing or empty"
  rms=$(sox "$folder/$track.wav" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }')
  printf '  %-10s RMS amplitude %s\n' "$track.wav" "$rms"
  awk -v r="$rms" 'BEGIN { exit !(r > 0.005) }' || fail "$track.wav holds no sound (RMS $rms)"
done

# Each turn must be heard in its own track and not in the other: the middle of every turn (0.3 s
# in from both ends, placed on the recording's timeline by its start time in meta.json) is
# measured in both tracks.
started_at=$(sed -n 's/^ *"started_at": *"\(.*\)",$/\1/p' "$folder/meta.json")
recording_began=$(date -d "$started_at" +%s.%N) || fail "meta.json has no readable started_at"
offset=$(awk -v a="$call_started" -v b="$recording_began" 'BEGIN { printf "%.3f", b - a }')
echo "  the recording began $offset s into the call; RMS amplitude in the middle of each turn:"
rms_between() {  # rms_between FILE FROM TO (seconds)
  sox "$1" -n trim "$2" "=$3" stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'
}
i=0
misplaced=0
for window in "${turn_windows[@]}"; do
  i=$((i + 1))
  read -r side from to <<<"$window"
  from=$(awk -v t="$from" -v o="$offset" 'BEGIN { t = t - o + 0.3; printf "%.3f", (t > 0 ? t : 0) }')
  to=$(awk -v t="$to" -v o="$offset" 'BEGIN { printf "%.3f", t - o - 0.3 }')
  mic_rms=$(rms_between "$folder/mic.wav" "$from" "$to")
  system_rms=$(rms_between "$folder/system.wav" "$from" "$to")
  if [ "$side" = mic ]; then speaker=$mic_rms; other=$system_rms; else speaker=$system_rms; other=$mic_rms; fi
  verdict="ok"
  awk -v s="$speaker" -v o="$other" 'BEGIN { exit !(s > 0.01 && o < s / 10) }' || { verdict="WRONG"; misplaced=1; }
  printf '  turn %d (%-3s) %6.2f-%6.2f s   mic.wav %-9s system.wav %-9s %s\n' "$i" "$side" "$from" "$to" "$mic_rms" "$system_rms" "$verdict"
done
[ "$misplaced" -eq 0 ] || fail "some turn is missing from its track or heard in the other one"
echo "\$ cat $folder/meta.json"
cat "$folder/meta.json"; echo

# ---- kept: the recording and a picture of both tracks ----
rm -rf "$result"
mkdir -p "$result"
cp -r "$folder" "$result/recording"
ffmpeg -v error -y -i "$folder/mic.wav" -i "$folder/system.wav" -filter_complex \
  "[0:a]showwavespic=s=1600x260:colors=0x1f77b4[m];[1:a]showwavespic=s=1600x260:colors=0xd9541e[s];color=c=0x808080:s=1600x4[l];[m][l][s]vstack=inputs=3,format=rgb24" \
  -frames:v 1 "$result/tracks.png" || fail "ffmpeg could not draw the tracks"
echo
echo "== kept in $result"
echo "  recording: $result/recording"
echo "  picture:   $result/tracks.png  (top, blue: mic.wav, the user's voice; bottom, orange: system.wav, the far side)"

echo
echo "\$ tesk-cli quit"
cli 45 quit
