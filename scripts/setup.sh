#!/usr/bin/env bash
# Installs what building and testing the worker needs on a Debian machine, then
# fetches the pinned whisper.cpp source. Quick and silent when all is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

packages=(build-essential cmake pkg-config nlohmann-json3-dev libgtest-dev libgmock-dev
          libbenchmark-dev espeak-ng sox
          clang libclang-rt-14-dev libomp-dev  # clang, libFuzzer, OpenMP: scripts/fuzz.sh
          libopenblas-openmp-dev)  # ggml's BLAS back end; OpenMP, as ggml's own threads
# npm fetches the whisper.cpp source; a Node.js from elsewhere that brings its own npm serves.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/fetch-whisper.sh" >/dev/null
