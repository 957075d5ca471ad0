#!/usr/bin/env bash
# Cross-builds the worker for 64-bit Windows with mingw-w64 into build-windows/
# (STT_WINDOWS_BUILD_DIR): stt-worker.exe, and start-without-stdin.exe for the Windows
# suite. The tests themselves build and run on the Linux side (scripts/test-windows.sh).
# Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
whisper_src="$("$root/scripts/fetch-whisper.sh")"
build="${STT_WINDOWS_BUILD_DIR:-$root/build-windows}"
jobs="${STT_JOBS:-$(nproc)}"

# nlohmann json is header-only, so the host's copy serves, but its CMake package puts
# all of /usr/include on the include path, whose C headers would shadow mingw's. A
# prefix of its own holds just the json headers and a copy of the package files.
json_prefix="$build/json-prefix"
mkdir -p "$json_prefix/include" "$json_prefix/share/cmake"
ln -sfn /usr/include/nlohmann "$json_prefix/include/nlohmann"
rm -rf "$json_prefix/share/cmake/nlohmann_json"
cp -r /usr/share/cmake/nlohmann_json "$json_prefix/share/cmake/"

# No -march=native: the .exe runs on other machines. AVX2, FMA and F16C are what ggml's
# CPU kernels are tuned for. ggml's own thread pool in place of OpenMP keeps the .exe
# free of libgomp.
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DSTT_WHISPER_SOURCE_DIR="$whisper_src" \
  -Dnlohmann_json_DIR="$json_prefix/share/cmake/nlohmann_json" \
  -DSTT_BUILD_TESTS=OFF -DSTT_BUILD_BENCH=OFF \
  -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF \
  -DGGML_SSE42=ON -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON \
  "$@" >/dev/null
# Only the worker and the suite's helper: the tools run on the Linux side.
log="$build/build.log"
cmake --build "$build" -j "$jobs" --target stt-worker start-without-stdin >"$log" 2>&1 || {
  cat "$log" >&2; exit 1; }
