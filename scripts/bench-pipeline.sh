#!/usr/bin/env bash
# Measures the worker through its binary and prints one Markdown table: ingest, its own
# share of the wall time, memory, latency, decode against whisper_full, keeping up with
# tracks that speak at once, and the decode of three ggml builds. Builds what it needs:
# the worker, its tools and the bench programs in the build directory (the default
# build), and two more builds of ggml beside it: DIR-generic, and DIR-native (no BLAS)
# or DIR-blas, whichever the default is not.
#
#   scripts/bench-pipeline.sh [--runs N] [--model FILE] [--quick]
#
# --runs N: repeats of each figure (default 5); the table shows medians. --model FILE: a
# whisper.cpp model file in place of the generated tiny-dimension one (all but ingest).
# --quick: one short run of each figure without the other builds, to see that all works.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"
jobs="${STT_JOBS:-$(nproc)}"

runs=5 quick=0 model=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --model) model="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    *) echo "usage: bench-pipeline.sh [--runs N] [--model FILE] [--quick]" >&2; exit 2 ;;
  esac
done
started=$SECONDS

"$root/scripts/setup.sh"
whisper_src="$("$root/scripts/fetch-whisper.sh")"
build_for_bench() {  # DIR [cmake -D options...]
  local dir="$1"; shift
  echo "bench: building $dir $*" >&2
  cmake -S "$root" -B "$dir" -DSTT_WHISPER_SOURCE_DIR="$whisper_src" -DSTT_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target stt-worker make-test-model bench-worker bench-decode >/dev/null
}
ggml_choice() {  # DIR: the build's ggml options, as its CMake cache holds them
  sed -n 's/^\(GGML_NATIVE\|GGML_BLAS\|GGML_AVX2\):BOOL=\(.*\)/\1=\2/p' "$1/CMakeCache.txt" | paste -sd ' '
}

# The build directory is the default build; the comparison adds the native build it is
# not (with or without BLAS) and a generic x86-64 one.
build_for_bench "$build"
variants=()
if [ "$quick" -eq 0 ]; then
  if grep -q '^GGML_BLAS:BOOL=ON' "$build/CMakeCache.txt"; then
    build_for_bench "$build-native" -DGGML_NATIVE=ON -DGGML_BLAS=OFF
    variants+=(--worker "native, no BLAS ($(ggml_choice "$build-native"))=$build-native/stt-worker")
  else
    build_for_bench "$build-blas" -DGGML_NATIVE=ON -DGGML_BLAS=ON -DGGML_BLAS_VENDOR=OpenBLAS
    variants+=(--worker "native + OpenBLAS ($(ggml_choice "$build-blas"))=$build-blas/stt-worker")
  fi
  if [ "$(uname -m)" = x86_64 ]; then
    build_for_bench "$build-generic" -DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON \
      -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BLAS=OFF
    variants+=(--worker "generic x86-64 AVX2/FMA/F16C ($(ggml_choice "$build-generic"))=$build-generic/stt-worker")
  fi
fi

data="$build/bench-data"
mkdir -p "$data"
tiny="${model:-$build/models/tiny.bin}"  # the generated one: made by the bench build
minimal="$data/minimal.bin"
[ -f "$minimal" ] || "$build/make-test-model" --size minimal --seed 1 -o "$minimal"
speech="$data/speech.wav"
[ -f "$speech" ] || "$root/scripts/speak.sh" '<speak>The worker buffers live audio from many tracks.<break time="1200ms"/>It decides by energy and timing when to transcribe.<break time="1200ms"/>Partial transcripts come while a speaker talks.<break time="1200ms"/>A final one follows a short silence.<break time="1200ms"/>Every line carries word timings and confidences.</speak>' "$speech" -m

packets=200000
if [ "$quick" -eq 1 ]; then runs=1 packets=20000; fi
worker="$build/stt-worker"

echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
     "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory;" \
     "medians of $runs runs; model: ${model:-generated, tiny-dimension} (ingest: generated, minimal)."
echo
echo "| # | figure | measured | reference | ratio | goal |"
echo "|---|---|---|---|---|---|"
"$build/bench-worker" ingest --worker "$worker" --model "$minimal" --data-dir "$data" \
  --packets "$packets" --runs "$runs"
"$build/bench-worker" overhead --worker "$worker" --model "$tiny" --wav "$speech" \
  --data-dir "$data" --runs "$runs"
"$build/bench-worker" memory --worker "$worker" --model "$tiny" --runs "$runs"
"$build/bench-worker" latency --worker "$worker" --model "$tiny" --wav "$speech"
"$build/bench-decode" --worker "$worker" --model "$tiny" --runs "$runs"
"$build/bench-worker" keepup --worker "$worker" --model "$tiny"
if [ "${#variants[@]}" -gt 0 ]; then
  "$build/bench-worker" builds --model "$tiny" --runs "$runs" \
    --worker "default ($(ggml_choice "$build"))=$worker" "${variants[@]}" \
    --worker "default again: the noise floor=$worker"
fi
echo
echo "bench-pipeline: $((SECONDS - started)) s" >&2
