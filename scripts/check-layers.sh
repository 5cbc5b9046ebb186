#!/usr/bin/env bash
# Fails when a module includes a header of a module above it. Each module under src/ is a library
# of its own that links only the modules below it; an upward include is the start of a cycle the
# linker may not catch. Tests (*_test.cc, *_test_support.h) may include any module.
#
# usage: check-layers.sh [ROOT]   (ROOT: the directory holding src/, default: this repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

# Lowest first. A module may include itself and the modules listed before it. A new directory
# under src/ needs a line here (and its library one in tesk_check_layers, top-level CMakeLists.txt).
layers=(
  base
  platform
  log
  wav
  data_store
  consent
  core_audio
  capture
  devices
  audio
  system_audio
  mix
  hook
  recorder
  core
  cli
  shell
  testing
)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

failed=0
for dir in "$root"/src/*/; do
  module=$(basename "$dir")
  if [[ -z ${rank[$module]+set} ]]; then
    echo "src/$module: not in the layer table of scripts/check-layers.sh"
    failed=1
    continue
  fi
  while IFS= read -r hit; do
    # hit: path:line:#include "other/..."
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    other=${rest#*\"}
    other=${other%%/*}
    [[ $other == "$module" ]] && continue
    if [[ -z ${rank[$other]+set} ]]; then
      continue  # not one of ours (a system or third-party header written with quotes)
    fi
    if ((rank[$other] > rank[$module])); then
      echo "${file#"$root"/}:$line: $module includes $other/, a module above it"
      failed=1
    fi
  done < <(find "$dir" -type f \( -name '*.h' -o -name '*.cc' \) ! -name '*_test.cc' ! -name '*_test_support.h' \
             -exec grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[A-Za-z0-9_]+/' {} + | sort)
done

if ((failed)); then
  echo "layer check failed: move the code to the module it belongs to, or report through an interface the lower module owns"
  exit 1
fi
echo "layer check passed"
