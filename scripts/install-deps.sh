#!/usr/bin/env bash
# Installs every package tesk needs to build, test, package and benchmark on Debian 12.
# Idempotent: packages already present are left as they are. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  ccache                      # compiler cache outside the clone: a second build on this machine reuses the first's objects
  nlohmann-json3-dev          # JSON values: record writing, wire format, client output
  rapidjson-dev               # fast strict reading of record files (the catalogue reads them all)
  libspdlog-dev libfmt-dev    # log facility
  libpulse-dev                # PulseAudio/PipeWire backend: devices, microphone streams, the output monitor
  libpipewire-0.3-dev         # native PipeWire backend: the graph's nodes, capture streams, the graph's clock
  libicu-dev                  # full Unicode lower-casing of device names (virtual-device patterns)
  ffmpeg                      # the AAC converter for the combined mixed.m4a (run as /usr/bin/ffmpeg)
  sox                         # benchmark reference for the mixdown (bench/)
  socat                       # benchmark reference for tesk-cli: a minimal socket client (bench/)
  libasio-dev                 # the core's socket server: single-threaded asynchronous runtime
  libgtest-dev libgmock-dev   # unit and end-to-end tests
  libbenchmark-dev            # bench/
  clang libclang-rt-14-dev    # fuzz/: libFuzzer and the sanitizer runtimes (scripts/fuzz.sh)
  clang-tidy clang-format     # scripts/lint.sh: naming, bug and performance checks and the layout check
  pulseaudio pulseaudio-utils # a private sound server for the real-sound tests, bench/ and the demo (pactl, paplay, parecord)
  pipewire pipewire-pulse     # a private PipeWire for the PipeWire backend's tests (scripts/pipewire-server.sh)
  pipewire-bin wireplumber    # its tools (pw-play, pw-link, pw-metadata) and session manager
  dbus                        # the private session bus WirePlumber needs
  espeak-ng                   # the demo's synthetic two-voice call (scripts/run.sh)
  dpkg-dev                    # dpkg-shlibdeps: the Debian package's library dependencies (scripts/package.sh)
  man-db                      # man -l: the installed manual pages render without warnings (scripts/check-install.sh)
  lintian                     # the Debian package is checked against Debian's policy (scripts/check-install.sh)
)

# The mcp_sdk test drives tesk-cli with the official MCP TypeScript SDK under Node.js (18 or newer;
# the SDK itself comes from npm through scripts/install-mcp-sdk.sh). Debian's nodejs and npm are
# added only when no node is on PATH, so a Node.js installed some other way is left alone.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
