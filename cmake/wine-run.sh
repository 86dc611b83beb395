#!/bin/sh
# Runs a Windows program of the build under wine: the emulator through which
# CTest runs the test programs and lists their tests (see
# cmake/mingw-w64-i686.cmake).
#
#   wine-run.sh WINE PROGRAM [ARGUMENTS...]
#
# wine 8 now and then dies from a Unix signal (SIGSEGV or SIGKILL, status
# 139 or 137) while it tears a process down, after the program itself has
# finished: one of wine's threads faults in its signal handler as the
# process exits. Such a death is wine's, not the program's, and the program
# is run again, twice at most. Everything else, a Windows exception in the
# program included (it ends with the exception's code, never 137 or 139),
# is the program's result as it stands.
#
# A test listing (--gtest_list_tests) is held back until the last attempt,
# so that its reader never sees a test twice; a test's own output streams.
wine=$1
shift

listing=0
for argument in "$@"; do
  [ "$argument" = "--gtest_list_tests" ] && listing=1
done

attempt=1
while :; do
  if [ "$listing" = 1 ]; then
    output=$("$wine" "$@")
    status=$?
  else
    "$wine" "$@"
    status=$?
  fi
  case $status in
    137 | 139)
      if [ "$attempt" -lt 3 ]; then
        echo "wine-run: wine died with signal $((status - 128)) after $1; running it again" >&2
        attempt=$((attempt + 1))
        continue
      fi
      ;;
  esac
  [ "$listing" = 1 ] && printf '%s\n' "$output"
  exit "$status"
done
