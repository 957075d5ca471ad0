#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh), then configures and builds the worker, its
# tools and tests into build/. Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
whisper_src="$("$root/scripts/fetch-whisper.sh")"
build="${STT_BUILD_DIR:-$root/build}"
jobs="${STT_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DSTT_WHISPER_SOURCE_DIR="$whisper_src" "$@" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
