#!/usr/bin/env bash
# Builds a real host against an installed package after moving it, from the
# README's own snippets, and runs a query through it against the moved
# package's `songcache serve` on a free port of 127.0.0.1.
#
#   bash tests/consumer/run.sh PREFIX WORKDIR
#
# PREFIX is moved to WORKDIR/moved-prefix; main.cpp is built twice, once by
# the README's CMake snippet (find_package) and once by its pkg-config
# snippet. Everything is written under WORKDIR, HOME included.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
prefix=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
moved=$work/moved-prefix
mv "$prefix" "$moved"

export HOME=$work/home XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state
export XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"

# The fenced block after the line "<!-- NAME -->" in README.md.
snippet() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$root/README.md"
}

echo "consumer: CMake, find_package, from the README"
mkdir -p "$work/cmake-host"
snippet consumer-cmake >"$work/cmake-host/CMakeLists.txt"
cp "$here/main.cpp" "$work/cmake-host/main.cpp"
cat "$work/cmake-host/CMakeLists.txt"
cmake -S "$work/cmake-host" -B "$work/cmake-host/build" -DCMAKE_PREFIX_PATH="$moved" >/dev/null
cmake --build "$work/cmake-host/build" >/dev/null

echo "consumer: pkg-config, from the README"
mkdir -p "$work/pc-host"
cp "$here/main.cpp" "$work/pc-host/main.cpp"
snippet consumer-pkg-config >"$work/pc-host/build.sh"
cat "$work/pc-host/build.sh"
(cd "$work/pc-host" && PKG_CONFIG_PATH=$moved/lib/pkgconfig bash -eu build.sh)

"$moved/bin/songcache" serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
port=
for _ in $(seq 300); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "consumer: songcache serve did not start" >&2
  cat "$work/serve.err" >&2
  exit 1
fi
base="http://127.0.0.1:$port/r.s?stype=musicinfo&itemset=music_2014&ids="

for host in cmake-host/build/myhost pc-host/myhost; do
  name=${host%%/*}
  echo "consumer: $host against 127.0.0.1:$port"
  "$work/$host" "$base" "$work/$name-cache" "$work/$name-log" MUSIC_1001 MUSIC_1012
done
echo "consumer: the moved songcache against its own server"
"$moved/bin/songcache" --server "http://127.0.0.1:$port" --cache-dir "$work/tool-cache" \
  --log-dir "$work/tool-log" query MUSIC_1003 >"$work/tool.out"
head -n 1 "$work/tool.out"
echo "consumer: every host answered"
