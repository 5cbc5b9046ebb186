#!/usr/bin/env bash
# Configures and builds tesk into build/ (or $TESK_BUILD_DIR). Extra arguments go to cmake.
# TESK_BUILD_TARGETS, when set, names the targets to build (space-separated) instead of everything:
# scripts/run.sh and scripts/package.sh build only the programs, not the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESK_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
targets=()
read -r -a targets <<<"${TESK_BUILD_TARGETS:-}"
if [ "${#targets[@]}" -gt 0 ]; then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
