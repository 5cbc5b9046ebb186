#!/usr/bin/env bash
# Builds the tests that exercise threads and lock-free hand-over (capture and the simulated
# hardware, the PipeWire backend's data thread, the recorder and the combined file it builds
# beside the recording, the socket server, the core and the shell's request worker) under ThreadSanitizer and runs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
targets=(tesk_audio_tests tesk_system_audio_tests tesk_devices_tests tesk_sim_tests tesk_realtime_tests tesk_recorder_tests
         tesk_mix_tests tesk_ipc_tests tesk_core_tests tesk_shell_tests tesk_pipewire_tests)

cmake -S "$root" -B "$build" -G Ninja -DTESK_SANITIZE=thread -DTESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"
for t in "${targets[@]}"; do
  echo "-- $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build/tests/$t" --gtest_brief=1
done
