#!/usr/bin/env bash
# The long load runs: concurrent ASYN_QuerySong calls of ten rids each
# through the real host services and the local search server, half of the
# rids stored in the file cache beforehand (LoadTest.* in tests/load; CI
# runs it with 100 queries in every build).
#
#   bash scripts/load-test.sh [release] [tsan] [valgrind]    (default: all three)
#
#   release   1000 queries (ZQ_LOAD_QUERIES) in a RelWithDebInfo build
#   tsan      1000 queries (ZQ_LOAD_TSAN_QUERIES) under ThreadSanitizer
#   valgrind  1000 queries (ZQ_LOAD_VALGRIND_QUERIES) of the release build
#             under valgrind memcheck --leak-check=full: fails on any error
#             and on any byte definitely or indirectly lost
#
# Build trees: build/load-test and build/load-test-tsan (ZQ_BUILD_DIR and
# ZQ_TSAN_BUILD_DIR). Each run prints the test's figures: elapsed time,
# peak threads, VmHWM.
set -euo pipefail
cd "$(dirname "$0")/.."
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(release tsan valgrind)
release_dir=${ZQ_BUILD_DIR:-build/load-test}
tsan_dir=${ZQ_TSAN_BUILD_DIR:-build/load-test-tsan}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
targets=(load_tests load_cache_tests songcache)

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" --target "${targets[@]}" -j "$jobs"
}

for stage in "${stages[@]}"; do
  case "$stage" in
    release)
      build "$release_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      echo "=== release: ${ZQ_LOAD_QUERIES:-1000} queries"
      ZQ_LOAD_QUERIES=${ZQ_LOAD_QUERIES:-1000} "$release_dir/bin/load_tests"
      "$release_dir/bin/load_cache_tests"
      ;;
    tsan)
      build "$tsan_dir" -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=thread
      echo "=== ThreadSanitizer: ${ZQ_LOAD_TSAN_QUERIES:-1000} queries"
      # Without address randomisation ThreadSanitizer's runtime always finds
      # its mappings (see scripts/check.sh).
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ZQ_LOAD_QUERIES=${ZQ_LOAD_TSAN_QUERIES:-1000} \
        ZQ_LOAD_WAIT_S=600 ZQ_LOAD_MAX_RSS_MB=16384 \
        setarch "$(uname -m)" -R "$tsan_dir/bin/load_tests"
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        setarch "$(uname -m)" -R "$tsan_dir/bin/load_cache_tests"
      ;;
    valgrind)
      if ! command -v valgrind >/dev/null; then
        sudo=""; [ "$(id -u)" != 0 ] && sudo=sudo
        $sudo apt-get install -y -q --no-install-recommends valgrind
      fi
      build "$release_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      queries=${ZQ_LOAD_VALGRIND_QUERIES:-1000}
      echo "=== valgrind memcheck: $queries queries"
      # The search server (a child process) runs natively. Memory that the
      # host libraries keep on purpose until exit (singletons that query
      # threads may still use) is "still reachable", not lost.
      ZQ_LOAD_QUERIES=$queries ZQ_LOAD_WAIT_S=900 ZQ_LOAD_MAX_RSS_MB=16384 \
        valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
        --max-threads=$((queries + 100)) --fair-sched=yes \
        "$release_dir/bin/load_tests" --gtest_filter='LoadTest.Concurrent*'
      ;;
    *)
      echo "load-test: unknown stage $stage (release, tsan, valgrind)" >&2
      exit 2
      ;;
  esac
done
