# bash completion for tesk-cli: its commands and options, and the microphone names after
# `start --mic` and `set-mic`, read from `tesk-cli devices --json`.

# The input device names, one per line, from the JSON answer of `tesk-cli devices --json`.
# Nothing the answer holds is ever evaluated: the names are cut out of the text and unescaped.
_tesk_cli_device_names() {
  local program=$1 answer rest name
  answer=$(timeout 5 "$program" devices --json 2>/dev/null) || return 0
  rest=$answer
  while [[ $rest =~ \"name\":\"(([^\"\\]|\\.)*)\" ]]; do
    name=${BASH_REMATCH[1]}
    rest=${rest#*"${BASH_REMATCH[0]}"}
    name=${name//\\\"/\"}
    name=${name//\\\//\/}
    name=${name//\\\\/\\}
    printf '%s\n' "$name"
  done
}

# COMPREPLY from the lines of $2 that begin with the word being completed ($1), each quoted for
# the shell so that names with spaces or quotes are inserted as one word.
_tesk_cli_reply_names() {
  local cur=$1 line
  local -a matches=()
  # The word as typed may hold backslash escapes or quotes: compare without them.
  cur=${cur//\\/}
  cur=${cur#[\'\"]}
  while IFS= read -r line; do
    [[ -n $line && $line == "$cur"* ]] && matches+=("$(printf '%q' "$line")")
  done <<<"$2"
  COMPREPLY=("${matches[@]}")
}

_tesk_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]}
  [[ -x $program && ! -d $program ]] || program=tesk-cli
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "start stop status list devices set-mic settings set-mixed-file quit mcp" -- "$cur")
    return 0
  fi

  local command=${COMP_WORDS[1]}
  case $command in
    start)
      if [[ $prev == --mic ]]; then
        _tesk_cli_reply_names "$cur" "$(_tesk_cli_device_names "$program")"
      else
        mapfile -t COMPREPLY < <(compgen -W "--mic --json" -- "$cur")
      fi
      ;;
    set-mic)
      if ((COMP_CWORD == 2)); then
        _tesk_cli_reply_names "$cur" "auto"$'\n'"$(_tesk_cli_device_names "$program")"
      else
        mapfile -t COMPREPLY < <(compgen -W "--json" -- "$cur")
      fi
      ;;
    set-mixed-file)
      if ((COMP_CWORD == 2)); then
        mapfile -t COMPREPLY < <(compgen -W "on off" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "--json" -- "$cur")
      fi
      ;;
    list)
      [[ $prev == --limit ]] && return 0
      mapfile -t COMPREPLY < <(compgen -W "--limit --json" -- "$cur")
      ;;
    mcp)
      if ((COMP_CWORD == 2)); then
        mapfile -t COMPREPLY < <(compgen -W "config" -- "$cur")
      elif [[ ${COMP_WORDS[2]} == config ]]; then
        mapfile -t COMPREPLY < <(compgen -W "--json" -- "$cur")
      fi
      ;;
    stop | status | devices | settings | quit)
      mapfile -t COMPREPLY < <(compgen -W "--json" -- "$cur")
      ;;
  esac
  return 0
}

complete -F _tesk_cli tesk-cli
