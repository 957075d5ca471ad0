#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux suite, then the Windows suite under
# Wine (scripts/test-windows.sh). Exits non-zero when any test fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
echo "== Linux test suite"
ctest --test-dir "$build" --output-on-failure -j "${STT_JOBS:-$(nproc)}"
"$root/scripts/test-windows.sh"
