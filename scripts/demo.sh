#!/usr/bin/env bash
# The README's first command. On a new machine: installs what is missing,
# builds (Release, build-demo, no tests), starts the local search server with
# the sample catalog on the library's default port, runs one query twice with
# a fresh cache and log directory (the first answered by the server, the
# second by the file cache) and prints the records, then stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo needs no Windows cross compiler.
ZQ_SKIP_WIN32=${ZQ_SKIP_WIN32:-1} bash scripts/setup.sh

build=build-demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
songcache=$PWD/$build/bin/songcache

work=$(mktemp -d "${TMPDIR:-/tmp}/songcache-demo.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  exec 3<&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

step() { printf '\n=== %s\n' "$*"; }
requests() { grep -c '^request GET /r.s ' "$work/server.log" || true; }

step "Starting the search server with data/sample-catalog.txt"
mkfifo "$work/ready"
"$songcache" serve --catalog data/sample-catalog.txt >"$work/ready" 2>"$work/server.log" &
server_pid=$!
exec 3<"$work/ready"
if ! read -r -t 30 listening <&3; then
  echo "demo: the search server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "$listening"

# No --server: the library's built-in search URL points at this server.
query() {
  "$songcache" --cache-dir "$work/cache" --log-dir "$work/log" query "$@" \
    MUSIC_1001 MUSIC_1003 MUSIC_1012
}

step "First query: the file cache is empty, the server answers"
query
echo
echo "search requests the server has answered: $(requests)"

step "Second query: the file cache answers"
query
echo
echo "search requests the server has answered: $(requests) (no new request)"

step "The server's request log"
cat "$work/server.log"

step "The file cache"
"$songcache" --cache-dir "$work/cache" cache stats

step "The library's log, SongCacheLog.txt (GBK, shown as UTF-8)"
iconv -f GBK -t UTF-8 "$work/log/SongCacheLog.txt" 2>/dev/null || cat "$work/log/SongCacheLog.txt"

step "Stopping the search server"
kill -TERM "$server_pid"
wait "$server_pid"
server_pid=""
echo "done"
