#!/usr/bin/env bash
# Builds the libFuzzer target (fuzz/) with clang into build-fuzz/ and fuzzes the packet
# reader and dispatcher for SECONDS, in two variants at once: without a model, and with
# a generated minimal model loaded. Fails on any crash, hang, leak or sanitizer report;
# the input that caused it is left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh SECONDS
#
# Every input under fuzz/regressions/ is replayed first. The corpora grow in
# build-fuzz/corpus-*/ and are kept between runs.
set -euo pipefail
[ $# -eq 1 ] && [ "$1" -gt 0 ] 2>/dev/null || { echo "usage: fuzz.sh SECONDS" >&2; exit 2; }
seconds="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${STT_JOBS:-$(nproc)}"

"$root/scripts/setup.sh"
whisper_src="$("$root/scripts/fetch-whisper.sh")"
# ggml with OpenMP (clang's libomp) as in the worker's own build: its thread pool without
# OpenMP starts threads for every graph, which is several times slower under ASan.
cmake -S "$root" -B "$build" -DSTT_WHISPER_SOURCE_DIR="$whisper_src" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTT_FUZZ=ON -DSTT_BUILD_TESTS=OFF -DSTT_BUILD_BENCH=OFF -DGGML_OPENMP=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz-worker make-fuzz-seeds make-test-model >/dev/null

model="$build/models/minimal.bin"
mkdir -p "$build/models"
"$build/make-test-model" --size minimal --seed 1 -o "$model"
seeds="$build/seeds"
rm -rf "$seeds" && mkdir -p "$seeds"
"$build/make-fuzz-seeds" "$seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
regressions=()
while IFS= read -r -d '' f; do regressions+=("$f"); done \
  < <(find "$root/fuzz/regressions" -type f ! -name '*.md' -print0 2>/dev/null | sort -z)

# The with-model variant gets the model's path; each input may use up to 160 kB, enough
# for an utterance long enough to be transcribed.
run_variant() {
  local name="$1" model_path="$2"
  local corpus="$build/corpus-$name" artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  local flags=(-timeout=30 -rss_limit_mb=4096 -max_len=163840 -dict="$root/fuzz/worker.dict"
               -artifact_prefix="$artifacts/" -print_final_stats=1)
  if [ "${#regressions[@]}" -gt 0 ]; then
    STT_FUZZ_MODEL="$model_path" "$build/fuzz-worker" "${flags[@]}" "${regressions[@]}" \
      </dev/null >"$build/fuzz-$name.log" 2>&1 || return 1
  fi
  STT_FUZZ_MODEL="$model_path" "$build/fuzz-worker" "${flags[@]}" -max_total_time="$seconds" \
    "$corpus" "$seeds" </dev/null >>"$build/fuzz-$name.log" 2>&1
}

echo "== fuzzing for ${seconds}s: without a model and with $model"
status=0
run_variant bare "" & bare_pid=$!
run_variant model "$model" & model_pid=$!
wait "$bare_pid" || { status=1; echo "fuzz (no model) failed: see $build/fuzz-bare.log" >&2; }
wait "$model_pid" || { status=1; echo "fuzz (with model) failed: see $build/fuzz-model.log" >&2; }
for name in bare model; do
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$name.log" | tail -1 | grep -o '[0-9]*$' || true)"
  cov="$(grep -o 'cov: [0-9]*' "$build/fuzz-$name.log" | tail -1 || true)"
  echo "$name: ${execs:-?} inputs run, ${cov:-cov: ?}, corpus $(ls "$build/corpus-$name" | wc -l) files"
done
if [ "$status" -ne 0 ]; then
  tail -n 60 "$build/fuzz-bare.log" "$build/fuzz-model.log" >&2
  ls -l "$build"/artifacts/*/ >&2 || true
fi
exit "$status"
