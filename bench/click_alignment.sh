#!/usr/bin/env bash
# How well the two tracks line up on each sound server while the machine is busy: the real-sound
# click case (a microphone that hears the speakers straight from their monitor, 7 clicks a run)
# repeated on PulseAudio and on PipeWire while busy loops compete for the CPUs. Prints, per
# server, how many runs passed and the worst offset of a click between mic.wav and system.wav.
#
#   bash bench/click_alignment.sh                       # 30 runs per server, 4 busy loops
#   TESK_CLICK_RUNS=10 TESK_CLICK_LOOPS=0 bash bench/click_alignment.sh
#
# Uses build/tests/tesk_real_sound_tests and the programs it drives (bash scripts/build.sh);
# each run starts its own private server in a temporary folder, never the user's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${TESK_CLICK_RUNS:-30}
loops=${TESK_CLICK_LOOPS:-4}
tests="$root/build/tests/tesk_real_sound_tests"

fail() { echo "click_alignment: $*" >&2; exit 1; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || fail "TESK_CLICK_RUNS must be a positive whole number, not \"$runs\""
[[ "$loops" =~ ^[0-9]+$ ]] || fail "TESK_CLICK_LOOPS must be a whole number, not \"$loops\""
[ -x "$tests" ] || fail "$tests is missing (bash scripts/build.sh builds it)"

work=$(mktemp -d /tmp/tesk-clicks.XXXXXX)
load_pids=()
cleanup() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq "$loops"); do
  (while :; do :; done) &
  load_pids+=($!)
done

echo "click alignment: $runs runs per server under $loops busy loops"
for server in PulseAudio PipeWire; do
  log="$work/$server.log"
  "$tests" --gtest_filter="*ClicksAlignAcrossTracks/$server" --gtest_repeat="$runs" >"$log" 2>&1 || true
  passed=$(grep -c '^\[       OK \]' "$log" || true)
  skipped=$(grep -c '^\[  SKIPPED \]' "$log" || true)
  failed=$(grep -c '^\[  FAILED  \] Servers' "$log" || true)
  if [ "$skipped" -gt 0 ] && [ "$passed" -eq 0 ]; then
    echo "$server: skipped ($(grep -m1 'skipped:' "$log" || echo 'no reason given'))"
    continue
  fi
  # "click offsets mic - system (ms): a b c …", one line per run that measured all clicks.
  worst=$(grep 'click offsets mic - system (ms):' "$log" | sed 's/.*(ms): //' | tr ' ' '\n' |
    awk 'NF { v = $1 < 0 ? -$1 : $1; if (v > w) w = v; n++ } END { if (n) printf "%.2f ms over %d clicks", w, n; else print "no clicks measured" }')
  echo "$server: $passed passed, $failed failed of $runs; worst offset $worst"
done
