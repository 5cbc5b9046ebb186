#!/usr/bin/env bash
# Checks that tesk works once installed, from an existing build (build/ or the folder given):
# installs it with `cmake --install` into a scratch prefix and, where dpkg can, makes the Debian
# package (scripts/package.sh), checks it with lintian and its control files (no maintainer
# scripts, the changelog's version) and unpacks it into a scratch root. From each installed copy:
# the compressed manual pages render without warnings, `tesk-cli status --json` answers,
# `mcp config` names the installed tesk-cli, both backend modules are found in the installed
# module folder, the bash completion gives the commands, options and microphones (quoted for the
# quote the user opened), and a short recording on the simulated sound system runs through the
# installed `tesk-cli start` (which launches the installed `tesk-shell --background`) and
# `tesk-cli stop`.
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
    [ -f "$prefix/share/man/man1/$page.1.gz" ] || fail "$name: the manual page $page.1.gz is not installed"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null) ||
      fail "$name: man cannot render $page.1.gz: $warnings"
    [ -z "$warnings" ] || fail "$name: $page.1.gz renders with warnings: $warnings"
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
    {"name": "Bob's Headset"},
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

  # The completion as bash runs it: the words typed after the program, the last one being
  # completed; its replies one per line. Microphone names come from the installed tesk-cli.
  completion_replies() {
    (
      export HOME="$home" TESK_AUDIO="sim:$scenario"
      # shellcheck source=/dev/null
      source "$prefix/share/bash-completion/completions/tesk-cli"
      COMP_WORDS=("$bin/tesk-cli" "$@")
      COMP_CWORD=$#
      _tesk_cli
      printf '%s\n' "${COMPREPLY[@]}"
    )
  }
  # WORDS -> REPLIES, each list split at "|" (the last word may be empty; "(none)": no reply).
  # A reply replaces the text after a quote left open, else the whole word: backslash-escaped
  # with no quote open, else written for the open quote, and closing it where the name ends in
  # that quote character (readline closes it after any other single match).
  local row words replies
  local -a typed
  while IFS= read -r row; do
    words=${row%% -> *}
    replies=${row#* -> }
    [ "$replies" != "(none)" ] || replies=""
    IFS='|' read -r -a typed <<<"$words|"
    out=$(completion_replies "${typed[@]}")
    [ "$out" = "${replies//|/$'\n'}" ] || fail "$name: completing ${typed[*]@Q} gave ${out@Q}, not ${replies@Q}"
  done <<'CASES'
start|--mic| -> Built-in\ Microphone|USB\ Mic\ \"Pro\"|Bob\'s\ Headset
start|--mic|B -> Built-in\ Microphone|Bob\'s\ Headset
set-mic|Built-in\ M -> Built-in\ Microphone
set-mic|a -> auto
set-mic|x -> (none)
set-mic|"U -> USB Mic \"Pro\""
set-mic|'U -> USB Mic "Pro"
start|--mic|"Bu -> Built-in Microphone
start|--mic|'Bu -> Built-in Microphone
start|--mic|"Bo -> Bob's Headset
start|--mic|'Bo -> Bob'\''s Headset
set-mic|"USB Mic \"P -> USB Mic \"Pro\""
set-mic|Built-in\ "M -> Microphone
set-mic|'Bob'\''s H -> s Headset
-- -> --help|--version
st -> start|stop|status
stop|-- -> --json|--help
start|--m -> --mic
set-mic|- -> --help
CASES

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
  command -v lintian >/dev/null 2>&1 || fail "lintian is missing (scripts/install-deps.sh installs it)"
  deb=$(TESK_BUILD_DIR="$build" bash "$root/scripts/package.sh" | tail -n 1) || fail "scripts/package.sh failed"
  echo "== Debian package: $deb"
  depends=$(dpkg-deb -f "$deb" Depends)
  for needed in ffmpeg libpulse0 libpipewire-0.3-0 libc6; do
    [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "the package does not depend on $needed: $depends"
  done
  [[ ", $(dpkg-deb -f "$deb" Suggests)," == *", bash-completion,"* ]] || fail "the package does not suggest bash-completion"
  # The backend modules are plugins in a private folder: nothing for ldconfig, so no maintainer
  # script and no trigger.
  dpkg-deb -e "$deb" "$work/control"
  for script in preinst postinst prerm postrm triggers shlibs; do
    [ ! -e "$work/control/$script" ] || fail "the package has a $script file: $(cat "$work/control/$script")"
  done
  lintian_start=$SECONDS
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian finds errors or warnings in the package:
$report"
  echo "   lintian: no error or warning ($((SECONDS - lintian_start)) s)"
  dpkg-deb -x "$deb" "$work/root"
  # The changelog's latest entry is the package's version: a new version needs its entry.
  gzip -dc "$work/root/usr/share/doc/tesk/changelog.Debian.gz" >"$work/changelog"
  version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
  [ "$version" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "the changelog's latest entry is $version, the package $(dpkg-deb -f "$deb" Version): add an entry to dist/debian/changelog.in"
  check_copy package "$work/root/usr"
else
  echo "== package: skipped (dpkg-deb or dpkg-shlibdeps is missing)"
fi
