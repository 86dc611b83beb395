# bash completion of songcache: its commands, the cache commands, each
# command's options, and file names where a file is meant.
_songcache() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local globals="--config --server --cache-dir --log-dir --help --version"
  local commands="query cache decode serve gen-catalog log help"
  case $prev in
    --config|--catalog) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --cache-dir|--log-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --server|--timeout|--charset|--bind|--port|--records-per-frame|--count|--seed|--first|--threads|--lines|-n)
      return ;;
  esac
  # The command: the first word that is neither an option nor an option's value.
  local i command="" sub=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --config|--server|--cache-dir|--log-dir) ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=${words[i]}
        elif [[ $command == cache && -z $sub ]]; then
          sub=${words[i]}
        fi ;;
    esac
  done
  local options=""
  case $command in
    "") COMPREPLY=($(compgen -W "$globals $commands" -- "$cur")); return ;;
    query) options="--skip-cache --json --timeout --charset --help" ;;
    cache)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "get list stats verify clear fill rm export import vacuum --help" -- "$cur"))
        return
      fi
      case $sub in
        get) options="--raw --json --charset" ;;
        list|stats|verify) options="--json" ;;
        fill) options="--count --seed --first --threads" ;;
        import) COMPREPLY=($(compgen -f -- "$cur")); return ;;
      esac ;;
    decode) options="--json --charset --help"; [[ $cur != -* ]] && { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
    serve) options="--catalog --bind --port --records-per-frame --help" ;;
    gen-catalog) options="--count --seed --first --help" ;;
    log) options="--library --host --lines --raw --json --help" ;;
    help) COMPREPLY=($(compgen -W "--all $commands" -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _songcache songcache
