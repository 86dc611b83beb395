#!/usr/bin/env bash
# Installs what is missing, builds from clean and runs every test: the
# normal build, the AddressSanitizer+UndefinedBehaviorSanitizer build, the
# ThreadSanitizer build and the 32-bit Windows build under wine. Fails on
# any failure. Build trees go to build/check-*.
#
#   bash scripts/check.sh            everything
#   ZQ_SKIP_WIN32=1 bash scripts/check.sh   without the Windows build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

jobs=$(nproc)
ctest_jobs=$jobs
[ "$ctest_jobs" -lt 4 ] && ctest_jobs=4

step() { printf '\n=== %s\n' "$*"; }

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -DZQ_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR [ctest options...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$ctest_jobs" --timeout 300 "$@"
}

step "Release build and tests"
build build/check-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_BENCH=ON
run_tests build/check-release

step "The library exports AfxGetSongCache alone"
exports=$(nm -D --defined-only build/check-release/lib/libZqSongCache.so | awk '{print $3}' | sort -u)
echo "$exports"
if [ "$exports" != "AfxGetSongCache" ]; then
  echo "check: libZqSongCache.so exports more than AfxGetSongCache" >&2
  exit 1
fi

step "Installed package works for a separate program"
prefix=$root/build/check-install
rm -rf "$prefix" build/check-consumer
cmake --install build/check-release --prefix "$prefix"
cmake -S tests/consumer -B build/check-consumer -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build/check-consumer -j "$jobs"
build/check-consumer/consumer
PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs zqsongcache

step "AddressSanitizer + UndefinedBehaviorSanitizer"
build build/check-asan -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build/check-asan

step "ThreadSanitizer"
build build/check-tsan -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=thread
# Some kernels place mappings where ThreadSanitizer's runtime cannot work;
# without address randomisation it always can.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir build/check-tsan --output-on-failure \
  -j "$ctest_jobs" --timeout 600

if [ "${ZQ_SKIP_WIN32:-0}" != 1 ]; then
  step "32-bit Windows build, tests under wine"
  rm -rf build/check-win32
  cmake --preset win32 -B build/check-win32 -DZQ_WERROR=ON
  cmake --build build/check-win32 -j "$jobs"
  run_tests build/check-win32
fi

step "All checks passed"
