#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into build-fuzz/ and fuzzes for
# SECONDS, in three variants at once: the packet reader and dispatcher without a model
# and with a generated minimal model loaded, and the model file check and load over
# damaged copies of that model. Fails on any crash, hang, leak or sanitizer report; the
# input that caused it is left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh SECONDS
#
# Every input under fuzz/regressions/ (fuzz/regressions-model/ for the model load) is
# replayed first. The corpora grow in build-fuzz/corpus-*/ and are kept between runs.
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
cmake --build "$build" -j "$jobs" --target fuzz-worker make-fuzz-seeds fuzz-model-load make-model-fuzz-seeds \
  make-test-model >/dev/null

model="$build/models/minimal.bin"
mkdir -p "$build/models"
"$build/make-test-model" --size minimal --seed 1 -o "$model"
seeds="$build/seeds"
rm -rf "$seeds" && mkdir -p "$seeds"
"$build/make-fuzz-seeds" "$seeds"
model_seeds="$build/seeds-model-load"
rm -rf "$model_seeds" && mkdir -p "$model_seeds"
"$build/make-model-fuzz-seeds" "$model" "$model_seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
regressions=()
while IFS= read -r -d '' f; do regressions+=("$f"); done \
  < <(find "$root/fuzz/regressions" -type f ! -name '*.md' -print0 2>/dev/null | sort -z)
model_regressions=()
while IFS= read -r -d '' f; do model_regressions+=("$f"); done \
  < <(find "$root/fuzz/regressions-model" -type f ! -name '*.md' -print0 2>/dev/null | sort -z)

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

# The model load: each input is an edit script of at most 32 records (fuzz/model_edit.h)
# applied to the model. Accepted files load the 8 MB model and decode 1 s, so a
# gigabyte is already far more than any load the check lets through should take.
run_model_load_variant() {
  local name=model-load
  local corpus="$build/corpus-$name" artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  local flags=(-timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=288
               -artifact_prefix="$artifacts/" -print_final_stats=1)
  : >"$build/fuzz-$name.log"
  if [ "${#model_regressions[@]}" -gt 0 ]; then
    STT_FUZZ_MODEL="$model" "$build/fuzz-model-load" "${flags[@]}" "${model_regressions[@]}" \
      </dev/null >"$build/fuzz-$name.log" 2>&1 || return 1
  fi
  STT_FUZZ_MODEL="$model" "$build/fuzz-model-load" "${flags[@]}" -max_total_time="$seconds" \
    "$corpus" "$model_seeds" </dev/null >>"$build/fuzz-$name.log" 2>&1
}

echo "== fuzzing for ${seconds}s: without a model, with $model, and its load"
status=0
run_variant bare "" & bare_pid=$!
run_variant model "$model" & model_pid=$!
run_model_load_variant & load_pid=$!
wait "$bare_pid" || { status=1; echo "fuzz (no model) failed: see $build/fuzz-bare.log" >&2; }
wait "$model_pid" || { status=1; echo "fuzz (with model) failed: see $build/fuzz-model.log" >&2; }
wait "$load_pid" || { status=1; echo "fuzz (model load) failed: see $build/fuzz-model-load.log" >&2; }
for name in bare model model-load; do
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$name.log" | tail -1 | grep -o '[0-9]*$' || true)"
  cov="$(grep -o 'cov: [0-9]*' "$build/fuzz-$name.log" | tail -1 || true)"
  echo "$name: ${execs:-?} inputs run, ${cov:-cov: ?}, corpus $(ls "$build/corpus-$name" | wc -l) files"
done
if [ "$status" -ne 0 ]; then
  tail -n 60 "$build/fuzz-bare.log" "$build/fuzz-model.log" "$build/fuzz-model-load.log" >&2
  ls -l "$build"/artifacts/*/ >&2 || true
fi
exit "$status"
