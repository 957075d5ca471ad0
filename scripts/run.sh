#!/usr/bin/env bash
# The worker's main job, end to end: set up and build, take a model (a generated one
# unless --model names a real whisper.cpp model file), speak a few sentences with
# espeak-ng (unless --wav names a 16 kHz mono 16-bit WAV file), stream them through
# the worker as a host would, and print every line the worker writes.
#
#   scripts/run.sh [--model FILE] [--wav FILE] [--text TEXT] [--realtime]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"

model="" wav="" realtime=()
text='<speak>Hello world.<break time="1200ms"/>The worker buffers live audio and answers with transcripts.<break time="1200ms"/>Goodbye.</speak>'
while [ $# -gt 0 ]; do
  case "$1" in
    --model) model="$2"; shift 2 ;;
    --wav) wav="$2"; shift 2 ;;
    --text) text="$2"; shift 2 ;;
    --realtime) realtime=(--realtime); shift ;;
    *) echo "usage: run.sh [--model FILE] [--wav FILE] [--text TEXT] [--realtime]" >&2; exit 2 ;;
  esac
done

"$root/scripts/build.sh"
[ -n "$model" ] || model="$build/models/minimal.bin"
if [ -z "$wav" ]; then
  wav="$build/run/speech.wav"
  mkdir -p "$(dirname "$wav")"
  "$root/scripts/speak.sh" "$text" "$wav" -m
fi
echo "streaming $wav through the worker with the model $model" >&2
exec "$build/stt-host" --worker "$build/stt-worker" --model "$model" --silence-ms 1000 \
  "${realtime[@]}" "$wav"
