#!/usr/bin/env bash
# `corvane specs` and `corvane specs ID` as whole processes (start-up, the
# catalogue built once, the output written), beside `corvane --version` as
# the cost of starting the program at all.
#   bash bench/specs_command.sh [path/to/corvane]
set -euo pipefail
corvane=${1:-build/corvane}
hyperfine --warmup 5 --runs 50 --shell=none \
  "$corvane --version" \
  "$corvane specs" \
  "$corvane specs youtube-4k-hdr-2026"
