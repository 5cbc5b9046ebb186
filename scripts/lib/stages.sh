# Sourced by scripts/test.sh: runs its stages one after another, keeps each one's wall time and
# result, and prints them as a table when the command ends, however it ends.
#
#   stage NAME COMMAND...   runs COMMAND (with `set -e` in force inside it); a failure is kept
#                           and stops the test command after the table is printed
#   stage_skip NAME WHY     a stage left out, listed as such
#   stage_table             the table (printed on exit by the trap this file sets)
#
# TESK_STAGE_TABLE, when set, names a file the table is also written to.

stage_names=()
stage_seconds=()
stage_results=()
stage_started=$EPOCHREALTIME

stage() {
  local name=$1 status start
  shift
  echo "== $name"
  start=$EPOCHREALTIME
  set +e
  (set -e; "$@")
  status=$?
  set -e
  stage_names+=("$name")
  stage_seconds+=("$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')")
  if [ "$status" -eq 0 ]; then
    stage_results+=(ok)
  else
    stage_results+=("FAILED (exit $status)")
    echo "== $name FAILED (exit $status)" >&2
    exit "$status"
  fi
}

stage_skip() {
  stage_names+=("$1")
  stage_seconds+=("-")
  stage_results+=("skipped: $2")
}

stage_table() {
  local i total
  total=$(awk -v a="$stage_started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
  printf '\n== stages (wall time)\n'
  printf '%-58s %8s  %s\n' "stage" "seconds" "result"
  for i in "${!stage_names[@]}"; do
    printf '%-58s %8s  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_results[$i]}"
  done
  printf '%-58s %8s  %s\n' "total" "$total" "$(printf '%d:%02d' $((total / 60)) $((total % 60)))"
}

stage_on_exit() {
  local status=$?
  if [ -n "${TESK_STAGE_TABLE:-}" ]; then
    stage_table | tee "$TESK_STAGE_TABLE"
  else
    stage_table
  fi
  exit "$status"
}
trap stage_on_exit EXIT
