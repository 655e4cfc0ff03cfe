#!/usr/bin/env bash
# The source tree's includes run down the layers, and the checker that says
# so is able to say otherwise: each planted include below is one it must
# name, by file:line and rule, and each allowed one it must let pass.
#
#   include_order_test.sh SOURCE_DIR
set -uo pipefail
here=$(dirname "$0")
. "$here/checks.sh"
checker="$here/include_order.sh"
source_dir=${1:?usage: include_order_test.sh SOURCE_DIR}

report=$(bash "$checker" "$source_dir/src" 2>&1)
check "src/ includes only its own or lower layers${report:+:
$report}" test -z "$report"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# FILE|INCLUDED FOLDER|the words the failure must hold ("" when it passes)
cases=(
  "batch/runner.cpp|app|batch may not include the higher layer app"
  "validation/gather.cpp|batch|validation may not include the higher layer batch"
  "core/json.cpp|media|core may not include the higher layer media"
  "media/probe.cpp|sources|media and sources are peers"
  "sources/presets.cpp|media|sources and media are peers"
  "history/history.cpp|validation|history may not include the higher layer validation"
  "specs_and_rules/engine.h|history|specs_and_rules may not include the higher layer history"
  "extra/tool.cpp|core|the folder 'extra' has no place in the layer order"
  "app/server.cpp|validation|"
  "batch/runner.cpp|batch|"
  "validation/request.cpp|specs_and_rules|"
  "history/history.cpp|media|"
  "main.cpp|app|"
)
n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file to words <<<"$entry"
  n=$((n + 1))
  tree="$scratch/$n"
  mkdir -p "$tree/$(dirname "$file")"
  # The include on line 3, after lines the checker must not stop at.
  printf '// a file\n#include <vector>\n#include "%s/thing.h"\n' "$to" >"$tree/$file"
  out=$(bash "$checker" "$tree" 2>&1)
  rc=$?
  if [ -z "$words" ]; then
    check "$file may include $to/" test "$rc" -eq 0 -a -z "$out"
  elif [[ $file == extra/* ]]; then
    check "$file in an unknown folder is named ($out)" test "$rc" -eq 1 -a -n "$(grep -F "$file: $words" <<<"$out")"
  else
    check "$file including $to/ fails at $file:3 ($out)" \
      test "$rc" -eq 1 -a -n "$(grep -F "$file:3: #include \"$to/thing.h\": $words" <<<"$out")"
  fi
done

echo "include order: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
