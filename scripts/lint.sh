#!/usr/bin/env bash
# Checks sources against the project's .clang-tidy (names, bug and performance checks) and
# .clang-format, without changing any file. The test command runs its clang-format half
# (TESK_LINT_TIDY=0); clang-tidy is for developers.
#
#   bash scripts/lint.sh                        # every source file
#   bash scripts/lint.sh src/wav src/mix/mix.cc # only these files or directories
#   TESK_LINT_FORMAT=0 bash scripts/lint.sh     # clang-tidy only (TESK_LINT_TIDY=0: clang-format only)
#
# clang-tidy needs the compile commands of a configured build: build/compile_commands.json, or
# $TESK_BUILD_DIR (scripts/build.sh writes it). Files of the fuzz targets are only in a fuzzing
# build's compile commands (TESK_BUILD_DIR=build-fuzz); clang-tidy skips files a build does not
# compile. TESK_LINT_JOBS sets how many clang-tidy processes run at once (default: all cores).
#
# Exit status 1 when any finding was reported, 2 on a usage or setup error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=${TESK_BUILD_DIR:-$root/build}
jobs=${TESK_LINT_JOBS:-$(nproc)}
clang_tidy=${CLANG_TIDY:-clang-tidy}
clang_format=${CLANG_FORMAT:-clang-format}

# The C++ sources named on the command line (files or directories), or all of them.
paths=("$@")
if [ "${#paths[@]}" -eq 0 ]; then
  paths=(src bench fuzz tests)
fi
# tests/layer_check holds fixtures for the layer check, laid out as the case needs.
mapfile -t sources < <(find "${paths[@]}" -type f \( -name '*.cc' -o -name '*.h' \) -not -path '*/layer_check/*' | sort)
if [ "${#sources[@]}" -eq 0 ]; then
  echo "lint: no C++ sources in ${paths[*]}" >&2
  exit 2
fi

failed=0

if [ "${TESK_LINT_FORMAT:-1}" != 0 ]; then
  command -v "$clang_format" >/dev/null || { echo "lint: $clang_format not found (scripts/install-deps.sh)" >&2; exit 2; }
  echo "== clang-format (${#sources[@]} files)"
  if ! "$clang_format" --dry-run -Werror "${sources[@]}"; then
    failed=1
  fi
fi

if [ "${TESK_LINT_TIDY:-1}" != 0 ]; then
  command -v "$clang_tidy" >/dev/null || { echo "lint: $clang_tidy not found (scripts/install-deps.sh)" >&2; exit 2; }
  if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json missing; configure a build first (scripts/build.sh)" >&2
    exit 2
  fi
  # clang-tidy runs on translation units: the .cc files the build compiles. Headers are checked
  # through them (HeaderFilterRegex in .clang-tidy). clang 14 cannot parse the socket server's
  # coroutines (Asio's awaitable with libstdc++), so units that reach core/ipc/asio_includes.h
  # are left out and named.
  mapfile -t units < <(
    python3 - "$build/compile_commands.json" "${sources[@]}" <<'PY'
import json, os, re, sys
compiled = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
reaches = {}
def uses_coroutines(path):
    if path not in reaches:
        reaches[path] = False
        try:
            text = open(path, encoding="utf-8").read()
        except OSError:
            return False
        for name in include.findall(text):
            if name == "core/ipc/asio_includes.h" or uses_coroutines(os.path.join("src", name)):
                reaches[path] = True
                break
    return reaches[path]
for s in sys.argv[2:]:
    if s.endswith(".cc") and os.path.realpath(s) in compiled:
        print(("skip " if uses_coroutines(s) else "unit ") + s)
PY
  )
  skipped=()
  checked=()
  for u in "${units[@]}"; do
    case "$u" in
      skip\ *) skipped+=("${u#skip }") ;;
      *) checked+=("${u#unit }") ;;
    esac
  done
  if [ "${#skipped[@]}" -gt 0 ]; then
    echo "lint: not checked by clang-tidy (Asio coroutines, beyond clang 14): ${skipped[*]}"
  fi
  units=("${checked[@]}")
  # clang refuses options only GCC knows (src/mix's vectoriser settings): clang-tidy reads a copy
  # of the compile commands without them.
  commands=$(mktemp -d)
  trap 'rm -rf "$commands"' EXIT
  python3 - "$build/compile_commands.json" "$commands/compile_commands.json" <<'PY'
import json, re, sys
gcc_only = re.compile(r"\s-fvect-cost-model=\S+")
entries = json.load(open(sys.argv[1]))
for e in entries:
    if "command" in e:
        e["command"] = gcc_only.sub("", e["command"])
    if "arguments" in e:
        e["arguments"] = [a for a in e["arguments"] if not a.startswith("-fvect-cost-model=")]
json.dump(entries, open(sys.argv[2], "w"))
PY
  echo "== clang-tidy (${#units[@]} translation units, $jobs at a time)"
  if [ "${#units[@]}" -gt 0 ]; then
    if ! printf '%s\0' "${units[@]}" |
        xargs -0 -n 1 -P "$jobs" "$clang_tidy" -p "$commands" --quiet --warnings-as-errors='*'; then
      failed=1
    fi
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "lint: findings reported above" >&2
  exit 1
fi
echo "lint: clean"
