#!/usr/bin/env bash
# Checks that tesk works once installed, from an existing build (build/ or the folder given):
# installs it with `cmake --install` into a scratch prefix and, where dpkg can, makes the Debian
# package (scripts/package.sh) and unpacks it into a scratch root. From each installed copy:
# the manual pages render without warnings, `tesk-cli status --json` answers, `mcp config`
# names the installed tesk-cli, both backend modules are found in the installed module folder,
# the bash completion offers the microphones, and a short recording on the simulated sound
# system runs through the installed `tesk-cli start` (which launches the installed
# `tesk-shell --background`) and `tesk-cli stop`.
#
# Everything runs in throw-away HOMEs under one temporary folder; every wait is bounded, and
# every process running a program from that folder is stopped on exit, however the script ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

fail() { echo "check-install: $*" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build folder"

work=$(mktemp -d /tmp/tesk-install.XXXXXX)
homes=()

# The processes whose program lies under $work: the installed cores and shells of this check.
our_processes() {
  local link
  for link in /proc/[0-9]*/exe; do
    case $(readlink "$link" 2>/dev/null) in
      "$work"/*) link=${link#/proc/}; echo "${link%/exe}" ;;
    esac
  done
}

cleanup() {
  local status=$? home pid
  trap - EXIT INT TERM
  for home in "${homes[@]}"; do
    if [ -S "$home/tesk/tesk.sock" ] && [ -x "$home/cli" ]; then
      timeout 45 env HOME="$home" "$home/cli" quit >/dev/null 2>&1 || true
    fi
  done
  for _ in $(seq 50); do [ -z "$(our_processes)" ] && break; sleep 0.1; done
  for pid in $(our_processes); do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 30); do [ -z "$(our_processes)" ] && break; sleep 0.1; done
  for pid in $(our_processes); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# until_true SECONDS COMMAND…: runs COMMAND every 0.1 s until it succeeds; fails after SECONDS.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# check_copy NAME PREFIX: the installed tree under PREFIX (bin/, share/, the module folder).
check_copy() {
  local name=$1 prefix=$2
  local bin="$prefix/bin"
  local home="$work/home-$name"
  local scenario="$home/scenario.json"
  echo "== $name: $prefix"
  homes+=("$home")
  mkdir -p "$home"
  for program in tesk-core tesk-cli tesk-shell; do
    [ -x "$bin/$program" ] || fail "$name: $bin/$program is not installed"
  done
  # A link the cleanup can run quit through, also when the check fails half-way.
  ln -s "$bin/tesk-cli" "$home/cli"

  local page warnings
  for page in tesk-cli tesk-core tesk-shell; do
    [ -f "$prefix/share/man/man1/$page.1" ] || fail "$name: the manual page $page.1 is not installed"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man1/$page.1" 2>&1 >/dev/null) ||
      fail "$name: man cannot render $page.1: $warnings"
    [ -z "$warnings" ] || fail "$name: $page.1 renders with warnings: $warnings"
  done
  local desktop="$prefix/share/applications/tesk-shell.desktop"
  if ! grep -qx 'Exec=tesk-shell' "$desktop" || ! grep -qx 'Terminal=true' "$desktop"; then
    fail "$name: the desktop entry is missing or does not run tesk-shell in a terminal"
  fi

  cat >"$scenario" <<'JSON'
{
  "default_input": "Built-in Microphone",
  "default_output": "Built-in Speakers",
  "devices": [
    {"name": "Built-in Microphone", "signal": {"type": "sine", "freq_hz": 440, "amplitude": 0.3}},
    {"name": "USB Mic \"Pro\"", "transport": "usb "},
    {"name": "Built-in Speakers", "input_channels": 0}
  ],
  "tap": {"signal": {"type": "sine", "freq_hz": 220, "amplitude": 0.2}}
}
JSON
  # The installed tesk-cli with a bound, in the throw-away HOME, on the simulated sound system.
  cli() {
    local limit=$1
    shift
    timeout "$limit" env -i HOME="$home" PATH=/usr/bin:/bin TESK_AUDIO="sim:$scenario" "$bin/tesk-cli" "$@"
  }
  local out
  out=$(cli 10 status --json) || fail "$name: tesk-cli status --json failed"
  [[ $out == '{"ok":true,"data":{'*'"core_running":false'* ]] || fail "$name: unexpected status: $out"

  local installed_cli
  installed_cli=$(realpath "$bin/tesk-cli")
  out=$(cli 10 mcp config --json) || fail "$name: tesk-cli mcp config failed"
  [[ $out == *"\"command\":\"$installed_cli\""* ]] || fail "$name: mcp config does not name $installed_cli: $out"

  # Each backend module must load from the installed module folder: with no sound server to reach,
  # the answer is the unreachable server, not a module that could not be loaded.
  local audio
  for audio in pulse pipewire; do
    out=$(timeout 20 env -i HOME="$home" PATH=/usr/bin:/bin TESK_AUDIO="$audio" PULSE_SERVER="unix:$work/no-server" \
      PIPEWIRE_REMOTE="$work/no-server" XDG_RUNTIME_DIR="$work" "$bin/tesk-cli" devices --json 2>&1) && true
    [[ $out == *"sound server cannot be reached"* && $out != *"could not be loaded"* ]] ||
      fail "$name: TESK_AUDIO=$audio: the backend module was not loaded from the installed copy: $out"
  done

  # The completion offers the microphones after `start --mic`, each quoted as one word.
  out=$(
    export HOME="$home" TESK_AUDIO="sim:$scenario"
    # shellcheck source=/dev/null
    source "$prefix/share/bash-completion/completions/tesk-cli"
    COMP_WORDS=("$bin/tesk-cli" start --mic "")
    COMP_CWORD=3
    _tesk_cli
    printf '%s\n' "${COMPREPLY[@]}"
  )
  [ "$out" = $'Built-in\\ Microphone\nUSB\\ Mic\\ \\"Pro\\"' ] || fail "$name: completion of start --mic gave: $out"

  timeout 10 env -i HOME="$home" PATH=/usr/bin:/bin "$bin/tesk-shell" --accept-notice >/dev/null ||
    fail "$name: tesk-shell --accept-notice failed"
  out=$(cli 60 start) || fail "$name: tesk-cli start failed: $out"
  [[ $out == "recording → "* ]] || fail "$name: unexpected start answer: $out"
  local folder=${out#"recording → "}
  # A second of sound in both tracks before the stop.
  recorded_a_second() { [[ $(cli 10 status --json) == *'"elapsed_sec":'[1-9]* ]]; }
  until_true 30 recorded_a_second || fail "$name: the recording did not reach one second"
  out=$(cli 120 stop 2>/dev/null) || fail "$name: tesk-cli stop failed"
  [ "$out" = "$folder" ] || fail "$name: stop named $out, start $folder"
  for file in mic.wav system.wav meta.json; do
    [ -s "$folder/$file" ] || fail "$name: $folder/$file is missing or empty"
  done
  out=$(cli 45 quit) || fail "$name: tesk-cli quit failed"
  socket_gone() { [ ! -e "$home/tesk/tesk.sock" ]; }
  until_true 30 socket_gone || fail "$name: the core did not go away after quit"
  echo "   status, mcp config, both modules, completion, manual pages and a recording: ok"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Moved after installing: the programs find their modules relative to themselves.
mv "$work/prefix" "$work/moved prefix"
check_copy cmake-install "$work/moved prefix"

if command -v dpkg-deb >/dev/null 2>&1 && command -v dpkg-shlibdeps >/dev/null 2>&1; then
  deb=$(TESK_BUILD_DIR="$build" bash "$root/scripts/package.sh" | tail -n 1) || fail "scripts/package.sh failed"
  depends=$(dpkg-deb -f "$deb" Depends)
  for needed in ffmpeg libpulse0 libpipewire-0.3-0 libc6; do
    [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "the package does not depend on $needed: $depends"
  done
  dpkg-deb -x "$deb" "$work/root"
  check_copy package "$work/root/usr"
else
  echo "== package: skipped (dpkg-deb or dpkg-shlibdeps is missing)"
fi
