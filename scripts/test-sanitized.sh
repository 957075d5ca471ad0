#!/usr/bin/env bash
# Builds the worker, its tools and tests with AddressSanitizer and UBSan into
# build-asan/ (whisper.cpp and ggml uninstrumented) and runs the whole test suite.
# The tests start build-asan/stt-worker as their child, so a report from the worker
# lands on its standard error, which every protocol test requires to be empty.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_ASAN_BUILD_DIR:-$root/build-asan}"
STT_BUILD_DIR="$build" "$root/scripts/build.sh" -DSTT_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
echo "== Linux test suite, sanitized"
ctest --test-dir "$build" --output-on-failure -j "${STT_JOBS:-$(nproc)}"
