#!/usr/bin/env bash
# Walking a delivery folder: `corvane batch --list` over a tree of 20,000
# entries (200 folders of 99 entries, two in three of them media files)
# against `find` over the same tree, run in turn round after round (the
# machine's load changes by more than the difference). The goal is at most 2x
# find's time.
#
# usage: bench/batch_walk.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out="$build/bench/batch_walk"
tree="$(realpath -m "$build/bench")/walk_20000"
mkdir -p "$out"
if [ ! -e "$tree/done" ]; then
  rm -rf "$tree"
  for d in $(seq -w 1 200); do
    mkdir -p "$tree/reel_$d"
    (cd "$tree/reel_$d" && for f in $(seq -w 1 33); do : > "a_$f.mov"; : > "b_$f.MP4"; : > "c_$f.txt"; done)
  done
  : > "$tree/done"
fi
python3 bench/alternate.py "${RUNS:-60}" "corvane batch --list" "$(realpath "$build")/corvane batch --list $tree" \
  find "$(command -v find) $tree -type f" | tee "$out/walk.txt"
