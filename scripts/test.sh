#!/usr/bin/env bash
# The test command: installs what the project needs, checks the sources' layout, builds, and runs
# the whole suite, checks the installed programs (scripts/check-install.sh), then runs the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and finally runs every fuzz target
# for a bounded time (scripts/fuzz.sh, 30 s each unless TESK_FUZZ_SECONDS says).
# TESK_SKIP_SANITIZERS=1 runs the plain suite only; TESK_SKIP_FUZZ=1 leaves out just the fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/install-mcp-sdk.sh

jobs=$(nproc)

echo "== source layout (clang-format --dry-run)"
TESK_LINT_TIDY=0 bash scripts/lint.sh

echo "== build and test (build/)"
TESK_BUILD_DIR="$root/build" bash scripts/build.sh -DTESK_SANITIZE=
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== installed copies: cmake --install and the Debian package (scripts/check-install.sh)"
bash scripts/check-install.sh build

if [ "${TESK_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== build and test under ASan+UBSan (build-asan/)"
  TESK_BUILD_DIR="$root/build-asan" bash scripts/build.sh -DTESK_SANITIZE=address -DTESK_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

  echo "== capture and threading tests under ThreadSanitizer (build-tsan/)"
  bash scripts/test-tsan.sh
fi

if [ "${TESK_SKIP_SANITIZERS:-0}" != 1 ] && [ "${TESK_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz targets, bounded runs (build-fuzz/)"
  bash scripts/fuzz.sh
fi
