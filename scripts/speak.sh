#!/usr/bin/env bash
# Speaks a text with espeak-ng into a WAV file the worker takes: 16 kHz, mono, 16-bit.
#   scripts/speak.sh "Some words." out.wav [espeak-ng options...]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: speak.sh TEXT OUT.wav [espeak-ng options]" >&2; exit 2; }
text="$1"; out="$2"; shift 2
raw="$(mktemp --suffix=.wav)"
trap 'rm -f "$raw"' EXIT
espeak-ng "$@" -w "$raw" -- "$text"
sox -q "$raw" -r 16000 -c 1 -b 16 -e signed-integer "$out"
