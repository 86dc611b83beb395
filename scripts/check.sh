#!/usr/bin/env bash
# Installs what is missing, builds from clean and runs every test: the
# normal build, the AddressSanitizer+UndefinedBehaviorSanitizer build, the
# ThreadSanitizer build and the 32-bit Windows build under wine. Fails on
# any failure. Build trees go to build/check-*.
#
#   bash scripts/check.sh            everything
#   ZQ_SKIP_WIN32=1 bash scripts/check.sh   without the Windows build
#   ZQ_JOBS=2 bash scripts/check.sh         with 2 build and fuzz jobs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
bash scripts/check-includes.sh

jobs=${ZQ_JOBS:-$(nproc)}
ctest_jobs=$jobs
[ "$ctest_jobs" -lt 4 ] && ctest_jobs=4

step() { printf '\n=== %s\n' "$*"; }

# Every build is configured through a preset of CMakePresets.json, which
# holds the build types and sanitizers; the sanitizers' runtime options are
# built into the programs (cmake/BuildSettings.cmake).
build() {  # build DIR PRESET [cmake --build options...]
  local dir=$1 preset=$2; shift 2
  rm -rf "$dir"
  cmake --preset "$preset" -B "$dir" -DZQ_WERROR=ON
  cmake --build "$dir" -j "$jobs" "$@"
}

run_tests() {  # run_tests DIR [ctest options...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$ctest_jobs" --timeout 300 "$@"
}

step "Release build and tests, with a fresh HOME that must stay empty"
build build/check-release default
# The tests get a home of their own from ctest; whatever would still reach
# the user's lands here.
fresh_home=$(mktemp -d "${TMPDIR:-/tmp}/zq-check-home.XXXXXX")
env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$fresh_home" \
  ctest --test-dir build/check-release --output-on-failure -j "$ctest_jobs" --timeout 300
left=$(find "$fresh_home" -mindepth 1)
if [ -n "$left" ]; then
  echo "check: the tests wrote into HOME:" >&2
  echo "$left" >&2
  exit 1
fi
rmdir "$fresh_home"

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

step "Installed package: sonames, components, no build paths, a host from the README's snippets"
prefix=$root/build/check-install
rm -rf "$prefix" "$prefix-runtime" "$prefix-uninstall"
cmake --install build/check-release --prefix "$prefix" --strip
# Every shipped shared library under a versioned soname, bound by it.
for lib in ZqSongCache ZqLib ZqLog ZqHttpRequestMgr ZqModConfig ZqMusicCore; do
  soname=$(readelf -d "$prefix/lib/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ "$soname" != "lib$lib.so.1" ]; then
    echo "check: lib$lib.so has the soname '$soname', not lib$lib.so.1" >&2
    exit 1
  fi
done
# Each installed library exports its API alone: no test hooks, nothing of
# the standard library's templates.
for lib in ZqSongCache ZqLib ZqLog ZqHttpRequestMgr ZqModConfig ZqMusicCore; do
  leaked=$(nm -D --defined-only "$prefix/lib/lib$lib.so" | awk '{print $3}' | c++filt |
           grep -E '^(std::|[[:alnum:]_:<>*& ]+ std::|typeinfo|vtable)|ZqFileCache[A-Z]|ZqThread[A-Z]' || true)
  if [ -n "$leaked" ]; then
    echo "check: lib$lib.so exports more than its API:" >&2
    echo "$leaked" >&2
    exit 1
  fi
done
for file in bin/songcache share/man/man1/songcache.1 share/zqsongcache/sample-catalog.txt \
            include/zqsongcache/ZqLogControl.h include/zqsongcache/ZqHttpRequestMgrControl.h \
            lib/pkgconfig/zqsongcache.pc; do
  if [ ! -s "$prefix/$file" ]; then
    echo "check: the install lacks $file" >&2
    exit 1
  fi
done
# Nothing installed names the source or the build tree.
if grep -rl --binary-files=text "$root" "$prefix"; then
  echo "check: installed files hold the path $root" >&2
  exit 1
fi
# The Runtime component: no headers, packages or development links.
cmake --install build/check-release --prefix "$prefix-runtime" --component Runtime
extra=$(cd "$prefix-runtime" && find . \( -name '*.so' -o -name '*.h' -o -name '*.pc' -o -name '*.cmake' \) -print)
if [ -n "$extra" ]; then
  echo "check: the Runtime component installs development files:" $extra >&2
  exit 1
fi
rm -rf "$prefix-runtime"
# Uninstalling removes every file of an install.
cmake --install build/check-release --prefix "$prefix-uninstall"
cmake --build build/check-release --target uninstall >/dev/null
if [ -n "$(find "$prefix-uninstall" -type f -o -type l)" ]; then
  echo "check: uninstall left files in $prefix-uninstall" >&2
  exit 1
fi
rm -rf "$prefix-uninstall"
# A host built from the README's snippets against the moved prefix, and a
# query through it against the moved songcache serve.
bash tests/consumer/run.sh "$prefix" build/check-consumer

step "AddressSanitizer + UndefinedBehaviorSanitizer"
build build/check-asan asan
run_tests build/check-asan

step "ThreadSanitizer"
build build/check-tsan tsan
# Some kernels place mappings where ThreadSanitizer's runtime cannot work;
# without address randomisation it always can.
setarch "$(uname -m)" -R ctest --test-dir build/check-tsan --output-on-failure \
  -j "$ctest_jobs" --timeout 600

step "Fuzzing every outside input: each fuzz_* target ${ZQ_FUZZ_SECONDS:-60} s from its seeds, $jobs at a time"
# clang, so with -Wthread-safety as well (ZQ_THREAD_SAFETY_ANALYSIS).
# The host libraries too: a clang build, so their lock rules are checked
# (-Wthread-safety, with -Werror).
build build/check-fuzz fuzz --target fuzz ZqLib ZqLog ZqHttpRequestMgr ZqModConfig ZqMusicCore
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
