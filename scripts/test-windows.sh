#!/usr/bin/env bash
# The Windows suite: cross-builds stt-worker.exe (scripts/build-windows.sh) and runs the
# Linux-built test programs against it under Wine, every output line checked to end in
# CR LF. Needs no display. Exits non-zero when any test fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"
windows_build="${STT_WINDOWS_BUILD_DIR:-$root/build-windows}"
started=$SECONDS

"$root/scripts/setup.sh" g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
"$root/scripts/build.sh"
"$root/scripts/build-windows.sh"

built=$SECONDS
worker_exe="$windows_build/stt-worker.exe"
case "$worker_exe" in
  *[[:space:]]*) echo "test-windows: the worker's path must hold no blank: $worker_exe" >&2; exit 1 ;;
esac

# -all: no debug channel of Wine writes to the worker's standard error, and Debian's
# wine wrapper keeps quiet about the missing 32-bit half. The overrides skip the Mono
# and Gecko install prompts and the desktop menu entries a new prefix would make.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/stt-wine.XXXXXX")"
export WINEPREFIX
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

# One prefix and one server for the whole run: the server stays up between the tests
# (-p) so each start of the worker takes a fraction of a second. Nothing of Wine's
# may hold the test's pipes or the caller's output open, hence the redirections.
wineserver -p </dev/null >/dev/null 2>&1
if ! wineboot --init </dev/null >"$windows_build/wineboot.log" 2>&1; then
  cat "$windows_build/wineboot.log" >&2
  exit 1
fi

export STT_WORKER_COMMAND="wine $worker_exe"
export STT_WORKER_LINE_END=crlf
export STT_WORKER_WITHOUT_STDIN_COMMAND="wine $windows_build/start-without-stdin.exe $worker_exe"

echo "== Windows test suite (Wine)"
passed=0 failed=0 skipped=0 status=0 programs=0
for program in shell_tests engine_tests streams_tests streams_end_to_end_tests hardening_tests; do
  [ -x "$build/tests/$program" ] || continue
  programs=$((programs + 1))
  log="$windows_build/$program.log"
  program_status=0
  # A worker that hangs under Wine must not take the whole CI run with it.
  timeout --kill-after=10 "${STT_WINDOWS_TEST_TIMEOUT:-1200}" \
    "$build/tests/$program" --gtest_brief=1 </dev/null >"$log" 2>&1 || program_status=$?
  # Failed cases and the summary; a program that ended without one counts as a failure.
  grep -v '^Running main() from' "$log" || true
  # The brief summary gives the cases run, passed and skipped; the rest failed.
  ran="$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$log")"
  p="$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$log")"
  s="$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?[.,].*/\1/p' "$log")"
  if [ -z "$ran" ]; then
    echo "test-windows: $program ended with status $program_status and no summary" >&2
    ran=1 p=0 s=0
  fi
  passed=$((passed + ${p:-0})) skipped=$((skipped + ${s:-0}))
  failed=$((failed + ran - ${p:-0} - ${s:-0}))
  [ "$program_status" -eq 0 ] || status=1
done

if [ "$programs" -eq 0 ]; then
  echo "test-windows: no test program in $build/tests" >&2
  status=1
fi
echo "Windows suite took $((SECONDS - started)) s: $((built - started)) s to build, $((SECONDS - built)) s under Wine"
echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
