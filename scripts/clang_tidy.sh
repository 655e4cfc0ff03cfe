#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over every source file in src/
# (the headers they include come along), on the build's compilation database.
# Usage: clang_tidy.sh BUILD_DIR. Fails on the first finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: clang_tidy.sh BUILD_DIR}"
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json"; exit 1; }
cd "$root"
# The desktop module needs the GTK headers' flags, which only its own target
# has; it is in the database like the rest.
mapfile -t files < <(find src -name '*.cpp' | sort)
jobs=$(nproc)
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet
