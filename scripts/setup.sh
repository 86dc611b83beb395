#!/usr/bin/env bash
# Installs what the build, the tests and the tools need on a Debian machine.
# Idempotent: packages already present are left alone; the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev
  sqlite3 curl python3 help2man
  clang libclang-rt-14-dev
)
# The 32-bit Windows build and its tests under wine.
if [ "${ZQ_SKIP_WIN32:-0}" != 1 ]; then
  packages+=(g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32)
fi

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if printf '%s\n' "${missing[@]}" | grep -qx wine32; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
