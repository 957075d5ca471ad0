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
"$root/scripts/run-protocol-suites.sh" windows "$windows_build" \
  "Windows suite: $((built - started)) s to build,"
