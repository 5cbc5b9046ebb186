#!/usr/bin/env bash
# Runs the cases that need the machine to themselves (RUN_SERIAL, labelled real_sound or load:
# the ones scripts/test.sh runs alone) ROUNDS times in a row while a build runs beside them at the
# lowest priority, and prints each case's passes. The log of every round with a failure is kept
# in BUILD/soak/.
#
#   bash scripts/soak-serial.sh [ROUNDS, 50] [BUILD, build] [LABELS]
#
# BUILD is a configured and built folder (scripts/test.sh leaves build/ so); LABELS, a ctest
# label regex, picks the cases (default: real_sound|load). The build beside them
# compiles the whole tree from scratch, over and over, without the compiler cache, into a
# temporary folder removed on exit. TESK_SOAK_BESIDE=0 runs the rounds without it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-50}
build=$(cd "${2:-$root/build}" && pwd)
labels=${3:-real_sound|load}
logs="$build/soak"
mkdir -p "$logs"

scratch=$(mktemp -d /tmp/tesk-soak-build.XXXXXX)
beside=""
cleanup() {
  pkill -TERM -P $$ ctest 2>/dev/null || true  # a round cut short
  if [ -n "$beside" ]; then
    pkill -TERM -g "$beside" 2>/dev/null || true
    wait "$beside" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "${TESK_SOAK_BESIDE:-1}" != 0 ]; then
  # Its own session, so the whole build goes with it. A new session is also a new scheduling
  # group where the kernel groups by session (autogroup): the group itself is then set to the
  # lowest priority, or the build would get as much of the CPUs as the cases beside it, whatever
  # its nice value.
  setsid nice -n 19 bash -c '
    if [ -w /proc/self/autogroup ]; then echo 19 >/proc/self/autogroup; fi
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_UNITY_BUILD=ON -DTESK_LINE_TABLES=ON -DTESK_BUILD_BENCH=OFF >/dev/null
    while :; do ninja -C "$2" clean >/dev/null; ninja -C "$2" >/dev/null 2>&1 || true; done' _ "$root" "$scratch" &
  beside=$!
fi

declare -A passed=() failed=()
for round in $(seq "$rounds"); do
  out="$logs/round-$round.log"
  ok=1
  ctest --test-dir "$build" -L "$labels" --output-on-failure >"$out" 2>&1 || ok=0
  while read -r name result; do
    if [ "$result" = Passed ]; then
      passed[$name]=$((${passed[$name]:-0} + 1))
    else
      failed[$name]=$((${failed[$name]:-0} + 1))
    fi
  done < <(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*[ *]*\([A-Za-z]*\).*/\1 \2/p' "$out")
  if [ "$ok" = 0 ]; then
    echo "round $round: failures (log kept: $out)"
    grep -E '^\s+[0-9]+ - ' "$out" || true
  else
    echo "round $round: all passed"
    rm -f "$out"
  fi
done

echo "== $rounds rounds${beside:+ beside a build at nice 19}"
for name in $(printf '%s\n' "${!passed[@]}" "${!failed[@]}" | sort -u); do
  printf '%-80s %3d passed  %3d failed\n' "$name" "${passed[$name]:-0}" "${failed[$name]:-0}"
done
