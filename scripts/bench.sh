#!/usr/bin/env bash
# Sets up and builds (scripts/build.sh), then runs every benchmark program, each printing
# its own table. Extra arguments go to each benchmark (e.g. --runs 9).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STT_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" -DSTT_BUILD_BENCH=ON

for program in bench-engine; do
  echo "== $program"
  "$build/$program" "$@"
  echo
done

# The worker measured through its binary, one table for all its figures; it takes the
# same --runs N and --model FILE.
echo "== worker through its binary (scripts/bench-pipeline.sh)"
"$root/scripts/bench-pipeline.sh" "$@"
