#!/usr/bin/env bash
# The main job: installs what tesk needs, builds it, and makes one recording end to end with the
# simulated hardware (a 440 Hz tone on the microphone, 220 Hz on the system side) in a throw-away
# HOME: accept the notice, `tesk-cli start` (which launches tesk-shell and tesk-core), record a
# few seconds, stop, list, show the files, quit. The user's own $HOME/tesk is never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh -DTESK_BUILD_BENCH=OFF

bin="$root/build/bin"
demo_home=$(mktemp -d /tmp/tesk-demo.XXXXXX)
cli() { HOME="$demo_home" TESK_AUDIO="sim:$demo_home/scenario.json" "$bin/tesk-cli" "$@"; }
# Whatever happens, the demo's core is asked to quit and the temporary HOME goes away.
cleanup() {
  cli quit >/dev/null 2>&1 || true
  for _ in $(seq 50); do [ -e "$demo_home/tesk/tesk.sock" ] || break; sleep 0.1; done
  rm -rf "$demo_home"
}
trap cleanup EXIT

cat > "$demo_home/scenario.json" <<JSON
{
  "default_input": "Built-in Microphone",
  "default_output": "Built-in Speakers",
  "devices": [
    {"name": "Built-in Microphone", "transport": "bltn", "input_channels": 1, "sample_rate": 48000,
     "signal": {"type": "sine", "freq_hz": 440, "amplitude": 0.3}},
    {"name": "Built-in Speakers", "transport": "bltn", "input_channels": 0}
  ],
  "tap": {"sample_rate": 48000, "channels": 2, "signal": {"type": "sine", "freq_hz": 220, "amplitude": 0.2}}
}
JSON

echo
echo "== demo in a temporary HOME: $demo_home (simulated hardware)"
echo "\$ tesk-shell --accept-notice"
HOME="$demo_home" TESK_AUDIO="sim:$demo_home/scenario.json" "$bin/tesk-shell" --accept-notice
echo "\$ tesk-cli start"
cli start
sleep 4
echo "\$ tesk-cli status"
cli status
echo "\$ tesk-cli stop"
cli stop
echo "\$ tesk-cli list"
cli list
folder=$(readlink -f "$demo_home/tesk/recordings/latest")
echo "\$ ls -l $folder"
ls -l "$folder"
echo "\$ cat $folder/meta.json"
cat "$folder/meta.json"; echo
echo "\$ tesk-cli quit"
cli quit
