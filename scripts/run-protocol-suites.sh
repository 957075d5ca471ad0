#!/usr/bin/env bash
# Runs the Linux-built protocol test programs (shell, engine, streams, end to end,
# hardening) against the worker that STT_WORKER_COMMAND names, as the Windows and CUDA
# suites do, and ends with one line "LABEL: N passed, N failed, N skipped". Each
# program's log goes to LOG_DIR; its failed cases and summary are shown. Exits non-zero
# when any case fails or a program ends without a summary.
#
#   scripts/run-protocol-suites.sh LABEL LOG_DIR TIMING_TEXT
#
# TIMING_TEXT is printed before the closing line, with " N s to test" added.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: run-protocol-suites.sh LABEL LOG_DIR TIMING_TEXT" >&2; exit 2; }
label="$1" logs="$2" timing="$3"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"
started=$SECONDS
mkdir -p "$logs"

passed=0 failed=0 skipped=0 status=0 programs=0
for program in shell_tests engine_tests streams_tests streams_end_to_end_tests hardening_tests; do
  [ -x "$build/tests/$program" ] || continue
  programs=$((programs + 1))
  log="$logs/$program.log"
  program_status=0
  # A worker that hangs must not take the whole CI run with it.
  timeout --kill-after=10 "${STT_SUITE_TEST_TIMEOUT:-1200}" \
    "$build/tests/$program" --gtest_brief=1 </dev/null >"$log" 2>&1 || program_status=$?
  # Failed cases and the summary; a program that ended without one counts as a failure.
  grep -v '^Running main() from' "$log" || true
  # The brief summary gives the cases run, passed and skipped; the rest failed.
  ran="$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$log")"
  p="$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$log")"
  s="$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?[.,].*/\1/p' "$log")"
  if [ -z "$ran" ]; then
    echo "$label: $program ended with status $program_status and no summary" >&2
    ran=1 p=0 s=0
  fi
  passed=$((passed + ${p:-0})) skipped=$((skipped + ${s:-0}))
  failed=$((failed + ran - ${p:-0} - ${s:-0}))
  [ "$program_status" -eq 0 ] || status=1
done

if [ "$programs" -eq 0 ]; then
  echo "$label: no test program in $build/tests" >&2
  status=1
fi
echo "$timing $((SECONDS - started)) s to test"
echo "$label: $passed passed, $failed failed, $skipped skipped"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
