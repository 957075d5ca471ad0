#!/usr/bin/env bash
# The CUDA suite: builds the worker with ggml's CUDA back end (scripts/build-cuda.sh) and
# runs the Linux-built protocol test programs against it where no NVIDIA driver can be
# loaded, as on a host machine without a GPU: every reply must say "cpu" and nothing may
# reach standard error. Fails before any test when the binary needs the driver or NCCL,
# or when a driver library is within the loader's reach (the run would then test another
# case). Exits non-zero when any test fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"
cuda_build="${STT_CUDA_BUILD_DIR:-$root/build-cuda}"
started=$SECONDS

"$root/scripts/build.sh"
"$root/scripts/build-cuda.sh"
built=$SECONDS
worker="$cuda_build/stt-worker"
case "$worker$build" in
  *[[:space:]\"\\]*) echo "test-cuda: the build paths must hold no blank, quote or backslash: $worker $build" >&2; exit 1 ;;
esac
fail() { echo "test-cuda: $*" >&2; exit 1; }

# The binary: the CUDA runtime and cuBLAS, but neither the driver nor NCCL.
needed="$(readelf -d "$worker" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
if grep -Eq '^lib(cuda|nccl)\.so' <<<"$needed"; then
  fail "$worker needs $(grep -E '^lib(cuda|nccl)\.so' <<<"$needed" | paste -sd ' ')"
fi
grep -q '^libcudart\.so' <<<"$needed" && grep -q '^libcublas\.so' <<<"$needed" ||
  fail "$worker is not a CUDA build (needs: $(paste -sd ' ' <<<"$needed"))"

# No driver within reach: not in the loader's cache, not on LD_LIBRARY_PATH or the
# binary's run path (the toolkit's stubs directory holds a libcuda.so), not in the
# default directories.
# Read whole first: grep -q stopping early would end ldconfig by SIGPIPE, and pipefail
# would then take the pipeline for no match.
ldconfig="$(command -v ldconfig || echo /sbin/ldconfig)"
[ -x "$ldconfig" ] || fail "no ldconfig to read the loader's cache"
cache="$("$ldconfig" -p)"
if grep -Eq '(^|[[:space:]/])libcuda\.so' <<<"$cache"; then
  fail "the loader's cache holds a driver library: $(grep -E '(^|[[:space:]/])libcuda\.so' <<<"$cache" | head -1)"
fi
run_path="$(readelf -d "$worker" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')"
IFS=: read -ra search_dirs <<<"${LD_LIBRARY_PATH:-}:$run_path"
for dir in "${search_dirs[@]}" /lib64 /usr/lib64 /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib /usr/lib; do
  [ -n "$dir" ] || continue
  case "$dir" in */stubs|*/stubs/) fail "the loader's search path holds the toolkit's stubs directory $dir" ;; esac
  for lib in "$dir"/libcuda.so "$dir"/libcuda.so.1; do
    [ ! -e "$lib" ] || fail "a driver library is within the loader's reach: $lib"
  done
done

# The runtime and cuBLAS come from the toolkit; its lib directory (never stubs) joins the
# search path only when the loader's cache does not already know them.
if ldd "$worker" | grep -q 'not found'; then
  nvcc="$(sed -n 's/^CMAKE_CUDA_COMPILER:[A-Z]*=//p' "$cuda_build/CMakeCache.txt")"
  toolkit_lib="$(cd "$(dirname "$nvcc")/.." && pwd)/lib64"
  [ -d "$toolkit_lib" ] || toolkit_lib="$(dirname "$toolkit_lib")/lib"
  export LD_LIBRARY_PATH="$toolkit_lib"
  ! ldd "$worker" | grep 'not found' || fail "libraries of $worker not found, even in $toolkit_lib"
fi

# One run with the loader's trace: the CUDA runtime looks for the driver and finds none,
# the worker stays on the CPU and writes nothing to standard error.
packet() {  # JSON text: a packet without payload
  local LC_ALL=C  # the length in bytes
  local n=${#1}
  printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8)))\\x00\\x00\\x00\\x00\\x00\\x00%s" "$1"
}
probe="$cuda_build/probe"
mkdir -p "$probe"
rm -f "$probe"/ld.*
{ packet '{"type":"load_model","model":{"path":"'"$build/models/minimal.bin"'","id":"probe"}}'
  packet '{"type":"shutdown"}'; } >"$probe/input"
LD_DEBUG=libs LD_DEBUG_OUTPUT="$probe/ld" "$worker" <"$probe/input" >"$probe/out" 2>"$probe/err" ||
  fail "the worker ended with status $?: $(cat "$probe/out" "$probe/err")"
[ ! -s "$probe/err" ] || fail "the worker wrote to standard error: $(cat "$probe/err")"
grep -qx '{"backend":"cpu","protocol_version":1,"type":"ready"}' "$probe/out" &&
  grep -qx '{"backend":"cpu","model_id":"probe","type":"model_loaded"}' "$probe/out" ||
  fail "the worker did not load the model on the CPU: $(cat "$probe/out")"
compgen -G "$probe/ld.*" >/dev/null || fail "the loader wrote no trace of the worker's start"
trace="$(cat "$probe"/ld.*)"
grep -q 'find library=libcuda\.so' <<<"$trace" ||
  fail "the CUDA runtime never looked for the driver: the run would not test its absence"
if grep -Eq 'calling init: .*/libcuda\.so' <<<"$trace"; then
  fail "the worker loaded a driver: $(grep -E 'calling init: .*/libcuda\.so' <<<"$trace" | head -1)"
fi
echo "test-cuda: no driver within reach; runtime from" \
     "$(sed -n 's/.*calling init: \(.*libcudart\.so[^ ]*\).*/\1/p' <<<"$trace" | head -1)"

export STT_WORKER_COMMAND="$worker"
echo "== CUDA-built worker, no driver"
"$root/scripts/run-protocol-suites.sh" cuda "$cuda_build" \
  "CUDA suite: $((built - started)) s to build,"
