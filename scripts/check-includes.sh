#!/usr/bin/env bash
# Fails on an #include "..." that runs against the library's layering.
#
# The library's folders, from the top down:
#   src/service   the service behind AfxGetSongCache
#   src/job       the query job and its steps
#   src/protocol  the search server: URL, fetch, reply frames and blocks
#   src/record    the record texts and format descriptors
#   src/common    names, the rid item and the text scanner that several
#                 folders share (a leaf: it includes no header of its own)
#   src/host, include/
#                 the host's interfaces and the headers the host compiles
#                 against, included by their bare names
# A folder includes only headers of folders below it, never of one above
# and never of its sibling (protocol and record know nothing of each other).
# src/codec/SongCacheCodec.h gathers the reply and record readers for
# programs that are no host: the tools reach the library's internals only
# through it.
#
#   bash scripts/check-includes.sh     exit 0: none found; 1: some, listed
#                                      on stderr; 2: usage mistake
set -euo pipefail

if [ $# -gt 0 ]; then
  case "$1" in
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
      exit 0 ;;
    *) echo "check-includes: no arguments expected: $1" >&2; exit 2 ;;
  esac
fi
cd "$(dirname "$0")/.."

# The rank of a folder; 0 for a bare name (src/host, include/).
rank() {
  case "$1" in
    host) echo 0 ;;
    common) echo 1 ;;
    protocol | record) echo 2 ;;
    job | codec) echo 3 ;;
    service) echo 4 ;;
    *) echo -1 ;;
  esac
}

faults=0
fault() {  # fault FILE:LINE MESSAGE
  echo "check-includes: $1: $2" >&2
  faults=$((faults + 1))
}

# Every quoted include as FILE:LINE:TARGET.
includes() {  # includes PATH...
  grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$@" |
    sed -E 's/^([^:]*:[0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1:\2/'
}

while IFS= read -r entry; do
  where=${entry%:*}
  target=${entry##*:}
  file=${where%:*}
  case "$file" in
    src/*/*) from=${file#src/}; from=${from%%/*} ;;
    include/*) from=host ;;
    *) continue ;;
  esac
  if [[ "$target" == */* ]]; then
    to=${target%%/*}
  else
    to=host
  fi
  from_rank=$(rank "$from")
  to_rank=$(rank "$to")
  if [ "$to_rank" -lt 0 ]; then
    fault "$where" "\"$target\" is in no folder of the library"
  elif [ "$from" = host ] && [ ! -f "src/host/$target" ] &&
    ! { [[ "$file" == include/* ]] && [ -f "include/$target" ]; }; then
    fault "$where" "a host interface or public header includes \"$target\", which is no host interface"
  elif [ "$from" = codec ] && [ "$to" = codec ]; then
    continue
  elif [ "$to" = codec ]; then
    fault "$where" "\"$target\": the codec header is for programs outside src/"
  elif [ "$from" = "$to" ]; then
    continue
  elif [ "$from" = common ]; then
    fault "$where" "src/common is a leaf and includes \"$target\""
  elif [ "$from_rank" -le "$to_rank" ]; then
    fault "$where" "src/$from includes \"$target\", which is not below it"
  fi
done < <(includes src include)

# The tools: of the library's folders only the codec header.
while IFS= read -r entry; do
  where=${entry%:*}
  target=${entry##*:}
  case "$target" in
    codec/*) ;;
    service/* | job/* | protocol/* | record/* | common/*)
      fault "$where" "\"$target\": the tools include codec/SongCacheCodec.h instead" ;;
  esac
done < <(includes tools)

if [ "$faults" -gt 0 ]; then
  echo "check-includes: $faults include(s) against the library's layering" >&2
  exit 1
fi
echo "check-includes: the library's includes run one way"
