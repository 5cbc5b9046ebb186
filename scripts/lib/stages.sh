# Sourced by scripts/test.sh: runs its stages one after another, keeps each one's wall time and
# result, and prints them as a table when the command ends, however it ends.
#
#   stage NAME COMMAND...   runs COMMAND (with `set -e` in force inside it); a failure is kept
#                           and stops the test command after the table is printed
#   stage_start NAME COMMAND...
#                           starts COMMAND in the background at the lowest CPU priority (nice
#                           19), beside the stages that follow; its output goes to
#                           build/stage-logs/, and is shown when it fails
#   stage_finish NAME       waits for it; its wall time runs from its start to its end
#   stage_skip NAME WHY     a stage left out, listed as such
#   stage_table             the table (printed on exit by the trap this file sets)
#
# TESK_STAGE_TABLE, when set, names a file the table is also written to.

stage_names=()
stage_seconds=()
stage_results=()
stage_started=$EPOCHREALTIME

# stage_elapsed START END: whole seconds between two $EPOCHREALTIME readings.
stage_elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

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
  stage_seconds+=("$(stage_elapsed "$start" "$EPOCHREALTIME")")
  if [ "$status" -eq 0 ]; then
    stage_results+=(ok)
  else
    stage_results+=("FAILED (exit $status)")
    echo "== $name FAILED (exit $status)" >&2
    exit "$status"
  fi
}

stage_logs=build/stage-logs
declare -A stage_pids=()
# stage_slot NAME: the path, without extension, of a background stage's files.
stage_slot() { printf '%s/%s' "$stage_logs" "$(printf '%s' "$1" | tr -c 'A-Za-z0-9' '_')"; }

stage_start() {
  local name=$1 slot
  shift
  slot=$(stage_slot "$name")
  mkdir -p "$stage_logs"
  rm -f "$slot".status "$slot".end
  echo "== $name (in the background: $slot.log)"
  {
    set +e
    echo "$EPOCHREALTIME" >"$slot.start"
    (set -e; renice -n 19 -p "$BASHPID" >/dev/null; "$@") >"$slot.log" 2>&1
    echo $? >"$slot.status"
    echo "$EPOCHREALTIME" >"$slot.end"
  } &
  stage_pids[$name]=$!
}

stage_finish() {
  local name=$1 slot status
  slot=$(stage_slot "$name")
  wait "${stage_pids[$name]}" || true
  status=$(cat "$slot.status" 2>/dev/null || echo 1)
  stage_names+=("$name")
  stage_seconds+=("$(stage_elapsed "$(cat "$slot.start")" "$(cat "$slot.end" 2>/dev/null || echo "$EPOCHREALTIME")")")
  if [ "$status" -eq 0 ]; then
    stage_results+=(ok)
    echo "== $name: done"
  else
    stage_results+=("FAILED (exit $status)")
    echo "== $name FAILED (exit $status); the end of its log ($slot.log):" >&2
    tail -n 80 "$slot.log" >&2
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
  total=$(stage_elapsed "$stage_started" "$EPOCHREALTIME")
  printf '\n== stages (wall time)\n'
  printf '%-58s %8s  %s\n' "stage" "seconds" "result"
  for i in "${!stage_names[@]}"; do
    printf '%-58s %8s  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_results[$i]}"
  done
  printf '%-58s %8s  %s\n' "total" "$total" "$(printf '%d:%02d' $((total / 60)) $((total % 60)))"
}

stage_kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    stage_kill_tree "$child"
  done
  kill "$1" 2>/dev/null || true
}

stage_on_exit() {
  local status=$? pid
  # A background stage still running when the command fails ends with it, children and all.
  for pid in "${stage_pids[@]}"; do
    stage_kill_tree "$pid"
  done
  if [ -n "${TESK_STAGE_TABLE:-}" ]; then
    stage_table | tee "$TESK_STAGE_TABLE"
  else
    stage_table
  fi
  exit "$status"
}
trap stage_on_exit EXIT
