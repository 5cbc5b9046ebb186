# Sourced by the scripts that start background players, feeders and recorders.
# stop_pid PID: SIGTERM, then SIGKILL after 2 s, and reap it; nothing for an empty PID.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
