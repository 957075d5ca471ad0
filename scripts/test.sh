#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux suite, the same suite built with
# AddressSanitizer and UBSan, a one-minute fuzz run of the packet reader and dispatcher,
# a short soak, the Windows suite under Wine, then the suite against the CUDA build without
# a driver. Exits non-zero when any of them fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
echo "== Linux test suite"
ctest --test-dir "$build" --output-on-failure -j "${STT_JOBS:-$(nproc)}"
"$root/scripts/test-sanitized.sh"
echo "== fuzzing, ${STT_FUZZ_SECONDS:-60} s for each variant"
"$root/scripts/fuzz.sh" "${STT_FUZZ_SECONDS:-60}"
echo "== soak, short"
"$root/scripts/soak.sh" 0.15
"$root/scripts/test-windows.sh"
"$root/scripts/test-cuda.sh"
