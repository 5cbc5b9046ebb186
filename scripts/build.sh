#!/usr/bin/env bash
# Configures and builds tesk into build/ (or $TESK_BUILD_DIR). Extra arguments go to cmake, after
# those of $TESK_CMAKE_ARGS (space-separated; scripts/test.sh sets its builds' flags there).
# TESK_BUILD_TARGETS, when set, names the targets to build (space-separated) instead of everything:
# scripts/run.sh and scripts/package.sh build only the programs, not the test suite.
#
# Where ccache is installed (scripts/install-deps.sh installs it) it caches every compilation in
# its own folder outside the clone (~/.cache/ccache unless CCACHE_DIR says), so a second build of
# the same sources on this machine reuses the first's objects: in any clone for a build file by
# file, in a clone at the same path for a unity build (its batches name their sources by
# absolute path).
# TESK_CCACHE=0 leaves it out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESK_BUILD_DIR:-$root/build}

args=()
read -r -a args <<<"${TESK_CMAKE_ARGS:-}"
if [ "${TESK_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths under the clone count relative to it on the command line, so a clone elsewhere hits
  # the same entries where the sources themselves are compiled.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi
cmake -S "$root" -B "$build" -G Ninja "${args[@]}" "$@" >/dev/null
targets=()
read -r -a targets <<<"${TESK_BUILD_TARGETS:-}"
if [ "${#targets[@]}" -gt 0 ]; then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
