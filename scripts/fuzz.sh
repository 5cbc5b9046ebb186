#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into build-fuzz/ and runs each for a bounded
# time on a scratch copy of its seed corpus, so the repository is never modified. The targets
# run side by side, one per core: each is a single process on one thread.
#
#   bash scripts/fuzz.sh                  # every target, 30 s each
#   bash scripts/fuzz.sh ipc_request      # only the named targets
#   bash scripts/fuzz.sh --build-only     # build them, run nothing (--run-only: the reverse)
#   TESK_FUZZ_SECONDS=600 bash scripts/fuzz.sh
#
# Environment: TESK_FUZZ_SECONDS (run time per target, default 30), TESK_FUZZ_JOBS (targets run
# at once, default the number of cores), TESK_FUZZ_TIMEOUT (seconds one input may take before it
# counts as a hang, default 10), TESK_FUZZ_RSS_MB (memory limit, default 2048),
# TESK_FUZZ_BUILD_DIR (default build-fuzz), TESK_FUZZ_ARTIFACTS (where failing inputs are kept,
# default <build dir>/fuzz-artifacts). The build goes through scripts/build.sh, so
# TESK_CMAKE_ARGS and the compiler cache apply to it as to the other builds.
#
# Fails (exit 1) on any crash, leak, timeout, memory blow-up or sanitizer report, and prints the
# path of the input that caused it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${TESK_FUZZ_SECONDS:-30}
jobs=${TESK_FUZZ_JOBS:-$(nproc)}
timeout=${TESK_FUZZ_TIMEOUT:-10}
rss_mb=${TESK_FUZZ_RSS_MB:-2048}
build=${TESK_FUZZ_BUILD_DIR:-$root/build-fuzz}
artifacts=${TESK_FUZZ_ARTIFACTS:-$build/fuzz-artifacts}

do_build=1
do_run=1
case "${1:-}" in
  --build-only) do_run=0; shift ;;
  --run-only) do_build=0; shift ;;
esac

all_targets=(ipc_request settings_record state_record meta_record notice_record track_reader sim_scenario mcp_line)
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=("${all_targets[@]}")
fi
for t in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$t" ]; then
    echo "fuzz: unknown target '$t' (one of: ${all_targets[*]})" >&2
    exit 2
  fi
done

if [ "$do_build" = 1 ]; then
  echo "== build fuzz targets ($build)"
  CC=clang CXX=clang++ TESK_BUILD_DIR="$build" TESK_BUILD_TARGETS=fuzz_targets bash scripts/build.sh \
    -DTESK_FUZZ=ON -DTESK_BUILD_TESTS=OFF -DTESK_BUILD_BENCH=OFF
fi
[ "$do_run" = 1 ] || exit 0
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/${t}_fuzz" ] || { echo "fuzz: $build/fuzz/${t}_fuzz is not built (run without --run-only)" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tesk-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"

# A crash stops the run at once; leaks are checked after every input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz_one TARGET: one bounded run; its exit status goes to $scratch/TARGET.status.
fuzz_one() {
  local t=$1 status
  local corpus="$scratch/$t"
  mkdir -p "$corpus" "$artifacts/$t"
  cp -r "fuzz/corpus/$t/." "$corpus/"
  set +e
  "$build/fuzz/${t}_fuzz" "$corpus" \
    -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb" \
    -artifact_prefix="$artifacts/$t/" -print_final_stats=1 >"$scratch/$t.log" 2>&1
  status=$?
  set -e
  echo "$status" >"$scratch/$t.status"
}

echo "== fuzz ${targets[*]} (${seconds} s each, ${jobs} at once)"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=()
summary=()
for t in "${targets[@]}"; do
  log="$scratch/$t.log"
  status=$(cat "$scratch/$t.status" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  # A sanitizer that reported and carried on would still leave its summary in the log.
  if [ "$status" != 0 ] || grep -qE '^SUMMARY: |runtime error:' "$log"; then
    failed+=("$t")
    echo "== fuzz $t: the end of its log"
    tail -n 60 "$log"
    inputs=$(sed -n "s/.*Test unit written to \(.*\)$/\1/p" "$log")
    echo "fuzz: $t FAILED (exit $status); failing input: ${inputs:-none written, see the log above}"
    summary+=("$(printf '%-16s %12s executions  %8s/s  FAILED' "$t" "${runs:-?}" "${speed:-?}")")
  else
    summary+=("$(printf '%-16s %12s executions  %8s/s  ok' "$t" "${runs:-?}" "${speed:-?}")")
  fi
done

echo "== fuzz summary (${seconds} s per target)"
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}; inputs kept in $artifacts" >&2
  exit 1
fi
