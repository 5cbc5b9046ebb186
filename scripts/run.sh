#!/usr/bin/env bash
# The main job: installs what the project needs and builds tesk-core, tesk-cli and
# tesk-shell into build/bin. Recording from this script arrives with the recording engine
# and the command-line client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh
echo
echo "Built: $(ls build/bin | tr '\n' ' ')"
echo "tesk-core, tesk-cli and tesk-shell are in build/bin. They cannot record yet:"
echo "the data store, log and WAV writer are in place; capture, the recorder and the"
echo "client come next."
