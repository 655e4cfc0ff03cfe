#!/usr/bin/env bash
# A mistyped spec name on a 10-minute master: `corvane validate` must refuse
# the name before it starts any tool, so the time to the error is the cost of
# starting the program, not of decoding the file. Measured side by side with
# `corvane --version`; the goal is a median ratio of at most 3.
#   bash bench/bad_spec_name.sh [path/to/corvane] [BUILD_DIR]
set -euo pipefail
corvane=${1:-build/corvane}
media=$(bash "$(dirname "$0")/make_sample.sh" "${2:-build}")
export="$(mktemp --suffix=.json)"
trap 'rm -f "$export"' EXIT
# The command fails (exit 1) by design: -i ignores its status.
hyperfine --warmup 5 --runs 50 --shell=none -i --export-json "$export" \
  "$corvane validate $media ebu-r128-2062" \
  "$corvane --version"
python3 "$(dirname "$0")/ratios.py" "$export" 1
