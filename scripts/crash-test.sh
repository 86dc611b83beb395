#!/usr/bin/env bash
# The long crash-safety run: two writer processes store song records into
# one file cache directory while the test kills one of them with SIGKILL at
# random moments, KILLS times (200 unless given); afterwards every record is
# whole (old or new) and PRAGMA integrity_check is ok. CI runs the 20-kill
# version as a ctest test (CrashTest.*).
#
#   bash scripts/crash-test.sh [KILLS]
#
# Environment: ZQ_BUILD_DIR (default build/crash-test), ZQ_CRASH_SEED (the
# seed of the kill moments; the run prints the one it used).
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-200}
dir=${ZQ_BUILD_DIR:-build/crash-test}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target crash_tests crash_writer -j "$jobs"

echo "=== $kills kills"
ZQ_CRASH_KILLS=$kills "$dir/bin/crash_tests"
