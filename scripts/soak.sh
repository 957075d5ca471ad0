#!/usr/bin/env bash
# Soak run: builds the worker (scripts/build.sh), speaks a few sentences with espeak-ng,
# and streams MINUTES of audio on each of 8 tracks in 2 sessions (speech and silence,
# alternating) through the worker with the generated minimal model, as fast as it takes
# them. tools/stt_soak.cpp checks that every utterance gets its final, that every line
# is a message with the keys of its type, and that resident memory stays flat after
# warm-up; it prints the figures. Exits non-zero when a check fails.
#
#   scripts/soak.sh MINUTES      (e.g. 0.5 for CI, 7.5 for an hour of audio in all)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: soak.sh MINUTES" >&2; exit 2; }
minutes="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"

"$root/scripts/build.sh"
speech="$build/soak"
mkdir -p "$speech"
sentences=("The quick brown fox jumps over the lazy dog."
           "Please call me back when you have a moment."
           "It is raining again this afternoon."
           "We will meet at the station at nine."
           "Numbers like forty two are easy to say."
           "Thank you, that is all for today.")
voices=(en en-us en-gb en en-us en-gb)
wavs=()
for i in "${!sentences[@]}"; do
  wav="$speech/speech-$i.wav"
  [ -s "$wav" ] || "$root/scripts/speak.sh" "${sentences[$i]}" "$wav" -v "${voices[$i]}" -s $((150 + 10 * i))
  wavs+=("$wav")
done

exec "$build/stt-soak" --worker "$build/stt-worker" --model "$build/models/minimal.bin" \
  --audio-minutes "$minutes" --tracks 8 --sessions 2 "${wavs[@]}"
