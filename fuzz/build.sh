#!/usr/bin/env bash
# Configures and builds every fuzz target with clang into DIR (kept, so a
# second run only rebuilds what changed). Builds only: no fuzzing run.
set -euo pipefail
dir=${1:?usage: fuzz/build.sh DIR}
src=$(cd "$(dirname "$0")/.." && pwd)
command -v clang++ >/dev/null || { echo "clang++ not found: scripts/setup installs it" >&2; exit 1; }
[ -f "$dir/build.ninja" ] ||
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
targets=$(sed -n 's/^add_executable(\([a-z_]*\) .*/\1/p' "$src/fuzz/CMakeLists.txt")
# shellcheck disable=SC2086
cmake --build "$dir" --target $targets -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
