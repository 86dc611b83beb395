#!/usr/bin/env bash
# Runs the fuzz targets of a ZQ_FUZZ build from their seed corpora, several
# at a time, and prints a table of what each did. Fails when any target
# found something (a crash, a broken invariant, a sanitizer report, a leak,
# an allocation over the limit, a time-out).
#
#   bash fuzz/run.sh BUILD_DIR [OUT_DIR]
#
#   ZQ_FUZZ_SECONDS  seconds per target (60)
#   ZQ_FUZZ_JOBS     targets run at once (nproc)
#   ZQ_FUZZ_TARGETS  the inputs to fuzz (all: "reply blocks format ...")
#
# Each target works in OUT_DIR/<input>/ (default BUILD_DIR/fuzz-run): the
# inputs it found in corpus/, what it found wrong as crash-*, leak-*,
# timeout-*, oom-*, its output in log.txt. The seeds (fuzz/corpus/<input>/)
# are read, never written. Limits: inputs of up to 64 KiB, 10 s each, no
# single allocation of 11 MiB or more (a reply frame may announce 10 MiB),
# 2 GiB of memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [OUT_DIR]}
out=${2:-$build/fuzz-run}
seconds=${ZQ_FUZZ_SECONDS:-60}
jobs=${ZQ_FUZZ_JOBS:-$(nproc)}
targets=${ZQ_FUZZ_TARGETS:-reply blocks format cache_record catalog config decode}

for input in $targets; do
  if [ ! -x "$build/bin/fuzz_$input" ]; then
    echo "fuzz: $build/bin/fuzz_$input is missing (configure with -DZQ_FUZZ=ON)" >&2
    exit 1
  fi
done

run_one() {  # run_one INPUT
  local input=$1 work=$out/$1
  rm -rf "$work"
  mkdir -p "$work/corpus"
  local TIMEFORMAT='%R %U %S'
  local status=0
  { time "$build/bin/fuzz_$input" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=11 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/corpus" "$root/fuzz/corpus/$input" \
      >"$work/log.txt" 2>&1 || status=$?; } 2>"$work/time.txt"
  echo "$status" >"$work/status.txt"
}

echo "fuzz: $targets, $seconds s each, $jobs at a time"
running=0
for input in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$input" &
  running=$((running + 1))
done
wait

failed=0
summary=$out/summary.md
{
  echo "| target | wall s | CPU s | executions | coverage (edges) | features | corpus (files/bytes) | peak RSS MB | findings |"
  echo "|---|---|---|---|---|---|---|---|---|"
} >"$summary"
for input in $targets; do
  work=$out/$input
  log=$work/log.txt
  read -r wall user sys <"$work/time.txt" || true
  cpu=$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN { printf "%.0f", u + s }')
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  files=$(find "$work/corpus" -type f | wc -l)
  bytes=$(find "$work/corpus" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
  findings=$(find "$work" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  status=$(cat "$work/status.txt")
  if [ "$status" != 0 ] || [ "$findings" != 0 ]; then
    failed=1
    verdict="FOUND ($findings, exit $status)"
  else
    verdict=none
  fi
  printf '| `fuzz_%s` | %.0f | %s | %s | %s | %s | %s / %s | %s | %s |\n' "$input" "${wall:-0}" \
    "$cpu" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$files" "$bytes" "${rss:-?}" "$verdict" >>"$summary"
done
cat "$summary"

if [ "$failed" != 0 ]; then
  for input in $targets; do
    if [ "$(cat "$out/$input/status.txt")" != 0 ]; then
      echo
      echo "=== fuzz_$input: the end of $out/$input/log.txt"
      grep -v -E '^#[0-9]+' "$out/$input/log.txt" | tail -40
      ls "$out/$input"/crash-* "$out/$input"/leak-* "$out/$input"/timeout-* "$out/$input"/oom-* \
        2>/dev/null || true
    fi
  done
  echo "fuzz: a target found a fault; rerun an input with: $build/bin/fuzz_<input> FILE" >&2
  exit 1
fi
