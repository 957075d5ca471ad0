#!/usr/bin/env bash
# Builds the worker with ggml's CUDA back end, configured as the host ships it
# (cmake/whisper.cmake), into build-cuda/ (STT_CUDA_BUILD_DIR): only stt-worker, as the
# GPU kernels are most of the cost; tests and benchmarks run from the Linux build
# (scripts/test-cuda.sh). Needs the CUDA toolkit: nvcc named by CUDACXX, on PATH, or in
# /usr/local/cuda. Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_CUDA_BUILD_DIR:-$root/build-cuda}"
jobs="${STT_JOBS:-$(nproc)}"

nvcc=""
if [ -n "${CUDACXX:-}" ]; then
  nvcc="$(command -v "$CUDACXX" || true)"
  [ -n "$nvcc" ] || { echo "build-cuda: CUDACXX names no compiler: $CUDACXX" >&2; exit 1; }
elif command -v nvcc >/dev/null 2>&1; then
  nvcc="$(command -v nvcc)"
elif [ -x /usr/local/cuda/bin/nvcc ]; then
  nvcc=/usr/local/cuda/bin/nvcc
else
  echo "build-cuda: no CUDA toolkit: nvcc is not named by CUDACXX, not on PATH and not" \
       "in /usr/local/cuda/bin" >&2
  exit 1
fi

"$root/scripts/setup.sh"
whisper_src="$("$root/scripts/fetch-whisper.sh")"
started=$SECONDS
# GGML_NATIVE=OFF also here: a build directory configured for this machine's CPU before
# would keep that cached choice, and the executable is for the hosts' CPUs.
cmake -S "$root" -B "$build" -DSTT_WHISPER_SOURCE_DIR="$whisper_src" \
  -DCMAKE_CUDA_COMPILER="$nvcc" -DSTT_CUDA=ON -DSTT_BUILD_TESTS=OFF -DSTT_BUILD_BENCH=OFF \
  -DGGML_NATIVE=OFF \
  "$@" >/dev/null
log="$build/build.log"
cmake --build "$build" -j "$jobs" --target stt-worker >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
echo "build-cuda: $build/stt-worker built with $("$nvcc" --version | sed -n 's/.*release \([0-9.]*\).*/CUDA \1/p')" \
     "in $((SECONDS - started)) s" >&2
