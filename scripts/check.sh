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
bash scripts/check-includes.sh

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
build build/check-release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build/check-release

step "Benchmarks, each once with a short minimum time (they must run; no timing is checked)"
build/check-release/bin/bench_decompress --benchmark_min_time=0.01 >/dev/null
build/check-release/bin/bench_filecache --benchmark_min_time=0.01 >/dev/null
build/check-release/bin/bench_http --benchmark_min_time=0.01 >/dev/null
build/check-release/bin/bench_decode --benchmark_min_time=0.01 >/dev/null
ZQ_BENCH_BUILD_DIR=build/check-release ZQ_BENCH_SKIP_BUILD=1 bench/run --quick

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

step "Fuzzing every outside input: each fuzz_* target ${ZQ_FUZZ_SECONDS:-60} s from its seeds, $jobs at a time"
rm -rf build/check-fuzz
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B build/check-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZQ_FUZZ=ON -DZQ_BUILD_TESTS=OFF -DZQ_WERROR=ON
cmake --build build/check-fuzz --target fuzz -j "$jobs"
# Fails on any finding; what was found stays in build/check-fuzz/fuzz-run.
ZQ_FUZZ_SECONDS=${ZQ_FUZZ_SECONDS:-60} ZQ_FUZZ_JOBS=$jobs bash fuzz/run.sh build/check-fuzz

if [ "${ZQ_SKIP_WIN32:-0}" != 1 ]; then
  step "32-bit Windows build, tests under wine"
  win=build/check-win32
  rm -rf "$win"
  cmake --preset win32 -B "$win" -DZQ_WERROR=ON
  # The build also creates the wine prefix ($win/wineprefix), once.
  cmake --build "$win" -j "$jobs"

  step "ZqSongCache.dll: PE32 for i386, AfxGetSongCache alone, shared C++ runtime"
  dll=$win/lib/ZqSongCache.dll
  objdump=i686-w64-mingw32-objdump
  dll_header=$($objdump -f "$dll")
  dll_table=$($objdump -p "$dll")
  if [[ "$dll_header" != *"file format pei-i386"* ]]; then
    echo "check: $dll is not a PE32 image for i386" >&2
    exit 1
  fi
  # The names of the export table, as objdump -p lists them.
  dll_exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dll_table" |
    awk '/^\t\[/ {print $NF}')
  echo "exports: $dll_exports"
  if [ "$dll_exports" != "AfxGetSongCache" ]; then
    echo "check: ZqSongCache.dll must export AfxGetSongCache alone, undecorated" >&2
    exit 1
  fi
  dll_imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dll_table" | sort)
  echo "imports:" $dll_imports
  for import in $dll_imports; do
    case "$import" in
      kernel32.dll | msvcrt.dll) ;;                                  # system
      libstdc++-6.dll | libgcc_s_dw2-1.dll | libwinpthread-1.dll) ;; # C++ runtime
      zqlib.dll | zqlog.dll | zqhttprequestmgr.dll | zqmodconfig.dll | zqmusiccore.dll) ;;
      *) echo "check: ZqSongCache.dll imports $import" >&2; exit 1 ;;
    esac
  done
  for import in libstdc++-6.dll libgcc_s_dw2-1.dll; do
    if [[ $'\n'"$dll_imports"$'\n' != *$'\n'"$import"$'\n'* ]]; then
      echo "check: ZqSongCache.dll does not use the shared $import" >&2
      exit 1
    fi
  done

  step "Windows tests under wine"
  # One wine session for the whole run: a persistent wine server, and wine's
  # own background processes started here with their output on /dev/null.
  # Otherwise the first test program of each session starts them, they
  # inherit its output and ctest waits for them (a few seconds per test).
  export WINEPREFIX=$root/$win/wineprefix WINEDEBUG=-all
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wineserver -p
  wine wineboot </dev/null >/dev/null 2>&1
  run_tests "$win"
  wineserver -k 2>/dev/null || true
  trap - EXIT
  unset WINEPREFIX WINEDEBUG
fi

step "All checks passed"
