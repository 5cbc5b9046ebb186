#!/usr/bin/env bash
# The main job: installs what the project needs and builds tesk-core, tesk-cli and
# tesk-shell into build/bin.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh
echo
echo "Built: $(ls build/bin | tr '\n' ' ')"
echo "Start build/bin/tesk-core (TESK_AUDIO=sim:/abs/scenario.json for simulated hardware) and send"
echo "it {\"cmd\":\"start\"} / {\"cmd\":\"stop\"} lines on \$HOME/tesk/tesk.sock; see README.md."
