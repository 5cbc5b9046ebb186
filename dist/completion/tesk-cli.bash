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

# Reads the word being completed as the shell will once the line is run: sets _tesk_cli_text to
# the word without its quoting, _tesk_cli_quote to the quote left open at its end (' or ", empty
# when none) and _tesk_cli_before to the length of the text in front of that open quote.
# Readline replaces only what follows an open quote, so a reply must start there.
_tesk_cli_dequote() {
  local word=$1 text="" quote="" before=0 c i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    case $quote in
      \')
        if [[ $c == "'" ]]; then quote=""; else text+=$c; fi
        ;;
      \")
        if [[ $c == '"' ]]; then
          quote=""
        elif [[ $c == \\ && ${word:i+1:1} == [\$\`\"\\] ]]; then
          text+=${word:i+1:1}
          i=$((i + 1))
        else
          text+=$c
        fi
        ;;
      *)
        if [[ $c == "'" || $c == '"' ]]; then
          quote=$c
          before=${#text}
        elif [[ $c == \\ ]]; then
          text+=${word:i+1:1}
          i=$((i + 1))
        else
          text+=$c
        fi
        ;;
    esac
  done
  _tesk_cli_text=$text
  _tesk_cli_quote=$quote
  _tesk_cli_before=$before
}

# COMPREPLY from the lines of $2 that begin with the word being completed ($1), each written so
# that it becomes that one name on the command line: backslash-escaped where no quote is open;
# inside an open double quote with \ before " $ ` and \; inside an open single quote as is, a
# single quote in the name written '\'' (close, escaped quote, reopen). Readline closes the
# quote after a single match unless the reply already ends in that quote character: a name
# ending in the quote character gets its closing quote here.
_tesk_cli_reply_names() {
  local line reply
  local -a matches=()
  local _tesk_cli_text _tesk_cli_quote _tesk_cli_before
  _tesk_cli_dequote "$1"
  while IFS= read -r line; do
    [[ -n $line && $line == "$_tesk_cli_text"* ]] || continue
    case $_tesk_cli_quote in
      \")
        reply=${line:_tesk_cli_before}
        reply=${reply//\\/\\\\}
        reply=${reply//\"/\\\"}
        reply=${reply//\$/\\\$}
        reply=${reply//\`/\\\`}
        ;;
      \')
        reply=${line:_tesk_cli_before}
        reply=${reply//\'/\'\\\'\'}
        ;;
      *) reply=$(printf '%q' "$line") ;;
    esac
    [[ -n $_tesk_cli_quote && $reply == *"$_tesk_cli_quote" ]] && reply+=$_tesk_cli_quote
    matches+=("$reply")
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
    mapfile -t COMPREPLY < <(compgen -W "start stop status list devices set-mic settings set-mixed-file quit mcp
      --help --version" -- "$cur")
    return 0
  fi

  # After a command word every command takes --help; where a name is expected it is offered
  # only once the word begins with "-".
  local command=${COMP_WORDS[1]}
  case $command in
    start)
      if [[ $prev == --mic && $cur != -* ]]; then
        _tesk_cli_reply_names "$cur" "$(_tesk_cli_device_names "$program")"
      else
        mapfile -t COMPREPLY < <(compgen -W "--mic --json --help" -- "$cur")
      fi
      ;;
    set-mic)
      if ((COMP_CWORD == 2)) && [[ $cur != -* ]]; then
        _tesk_cli_reply_names "$cur" "auto"$'\n'"$(_tesk_cli_device_names "$program")"
      elif ((COMP_CWORD == 2)); then
        mapfile -t COMPREPLY < <(compgen -W "--help" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
      fi
      ;;
    set-mixed-file)
      if ((COMP_CWORD == 2)); then
        mapfile -t COMPREPLY < <(compgen -W "on off --help" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
      fi
      ;;
    list)
      [[ $prev == --limit ]] && return 0
      mapfile -t COMPREPLY < <(compgen -W "--limit --json --help" -- "$cur")
      ;;
    mcp)
      if ((COMP_CWORD == 2)); then
        mapfile -t COMPREPLY < <(compgen -W "config --help" -- "$cur")
      elif [[ ${COMP_WORDS[2]} == config ]]; then
        mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
      fi
      ;;
    stop | status | devices | settings | quit)
      mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
      ;;
  esac
  return 0
}

complete -F _tesk_cli tesk-cli
