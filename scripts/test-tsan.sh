#!/usr/bin/env bash
# Builds the tests that exercise threads and lock-free hand-over (capture and the simulated
# hardware, the PipeWire backend's data thread, the recorder and the combined file it builds
# beside the recording, the socket server, the core and the shell's request worker) under
# ThreadSanitizer into build-tsan/, only those targets, and runs them: the core's tests beside
# the others, which run one after another.
#
#   bash scripts/test-tsan.sh               # build and run
#   bash scripts/test-tsan.sh --build-only  # (--run-only: the reverse)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
targets=(tesk_audio_tests tesk_system_audio_tests tesk_devices_tests tesk_sim_tests tesk_realtime_tests tesk_recorder_tests
         tesk_mix_tests tesk_ipc_tests tesk_core_tests tesk_shell_tests tesk_pipewire_tests)

do_build=1
do_run=1
case "${1:-}" in
  --build-only) do_run=0 ;;
  --run-only) do_build=0 ;;
esac

if [ "$do_build" = 1 ]; then
  TESK_BUILD_DIR="$build" TESK_BUILD_TARGETS="${targets[*]}" bash "$root/scripts/build.sh" \
    -DTESK_SANITIZE=thread -DTESK_BUILD_BENCH=OFF
fi
[ "$do_run" = 1 ] || exit 0

# Two lanes: the core's tests, which spend most of their minute waiting on deadlines and child
# processes, beside the others one after another. Each lane's output is shown when it ends.
logs=$(mktemp -d /tmp/tesk-tsan.XXXXXX)
trap 'rm -rf "$logs"' EXIT
run_lane() {
  local lane=$1 t
  shift
  for t in "$@"; do
    echo "-- $t"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build/tests/$t" --gtest_brief=1 || return 1
  done >"$logs/$lane.log" 2>&1
}
others=()
for t in "${targets[@]}"; do
  [ "$t" = tesk_core_tests ] || others+=("$t")
done
run_lane core tesk_core_tests &
core_lane=$!
status=0
run_lane others "${others[@]}" || status=1
wait "$core_lane" || status=1
cat "$logs/others.log" "$logs/core.log"
exit "$status"
