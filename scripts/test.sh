#!/usr/bin/env bash
# The test command: installs what the project needs, checks the sources' layout, builds, and runs
# the whole suite, checks the installed programs (scripts/check-install.sh), then runs the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer (scripts/test-tsan.sh), and finally every fuzz target for a bounded time
# (scripts/fuzz.sh, 30 s each unless TESK_FUZZ_SECONDS says). It ends with a table of its stages
# and their wall times, however it ends (also written to build/stages.txt).
#
# Its builds are made to build fast: one compilation per batch of sources (CMake's unity build),
# line tables only for debug information, no benchmarks, and only the threaded tests' targets
# under ThreadSanitizer; ccache keeps every compilation for the next run on this machine. The
# sanitizer and fuzzing builds compile beside the suite before them, at the lowest priority.
# TESK_SKIP_SANITIZERS=1 runs the plain suite only; TESK_SKIP_FUZZ=1 leaves out just the fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mkdir -p build
export TESK_STAGE_TABLE="$root/build/stages.txt"
source scripts/lib/stages.sh

jobs=$(nproc)
export TESK_CMAKE_ARGS="-DCMAKE_UNITY_BUILD=ON -DTESK_LINE_TABLES=ON -DTESK_BUILD_BENCH=OFF"
asan_env=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

deps() {
  bash scripts/install-deps.sh
  bash scripts/install-mcp-sdk.sh
}
# The cases that need the machine to themselves (RUN_SERIAL, labelled real_sound or load): run
# in a stage of their own, with nothing beside them.
alone='real_sound|load'
# ctest_run DIR PART [ENV...]: PART "alone" runs those cases one at a time; "rest" runs every
# other case of the suite in DIR, beside each other.
ctest_run() {
  local dir=$1 part=$2
  shift 2
  if [ "$part" = alone ]; then
    env "$@" ctest --test-dir "$dir" --output-on-failure -L "$alone"
  else
    env "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE "$alone"
  fi
}

# Builds that come later compile beside the suites run before them, at the lowest CPU priority:
# a suite's cases spend most of their time waiting on real time (sound played and recorded,
# processes started and stopped). The cases that need the machine to themselves run first, with
# nothing beside them: a build beside them, even at nice 19, cost the disk-load harness 12 ms of
# its microphone and made the test PipeWire graph skip a cycle.

stage "dependencies (apt-get, MCP SDK)" deps
stage "lint (clang-format --dry-run)" env TESK_LINT_TIDY=0 bash scripts/lint.sh
stage "build: plain (build/)" env TESK_BUILD_DIR="$root/build" bash scripts/build.sh -DTESK_SANITIZE=
sanitizers=1
[ "${TESK_SKIP_SANITIZERS:-0}" != 1 ] || sanitizers=0
fuzz=$sanitizers
[ "${TESK_SKIP_FUZZ:-0}" != 1 ] || fuzz=0

stage "ctest: plain, the cases that run alone (real sound, load)" ctest_run build alone
asan_build="build: ASan+UBSan (build-asan/), beside the plain suite"
[ "$sanitizers" = 0 ] ||
  stage_start "$asan_build" env TESK_BUILD_DIR="$root/build-asan" bash scripts/build.sh -DTESK_SANITIZE=address
stage "ctest: plain, the rest" ctest_run build rest
stage "installed copies (scripts/check-install.sh)" bash scripts/check-install.sh build

if [ "$sanitizers" = 1 ]; then
  stage_finish "$asan_build"
  stage "ctest: ASan+UBSan, the cases that run alone" ctest_run build-asan alone "${asan_env[@]}"
  tsan_build="build: TSan, threaded tests only (build-tsan/), beside the ASan suite"
  stage_start "$tsan_build" bash scripts/test-tsan.sh --build-only
  stage "ctest: ASan+UBSan, the rest" ctest_run build-asan rest "${asan_env[@]}"
  stage_finish "$tsan_build"
  fuzz_build="build: fuzz targets (build-fuzz/), beside the TSan tests"
  [ "$fuzz" = 0 ] || stage_start "$fuzz_build" bash scripts/fuzz.sh --build-only
  stage "tests: TSan (scripts/test-tsan.sh)" bash scripts/test-tsan.sh --run-only
else
  stage_skip "ASan+UBSan and TSan" "TESK_SKIP_SANITIZERS=1"
fi

if [ "$fuzz" = 1 ]; then
  stage_finish "$fuzz_build"
  stage "fuzz: every target, ${TESK_FUZZ_SECONDS:-30} s each, $jobs at once" bash scripts/fuzz.sh --run-only
else
  stage_skip "fuzz" "TESK_SKIP_SANITIZERS=1 or TESK_SKIP_FUZZ=1"
fi
