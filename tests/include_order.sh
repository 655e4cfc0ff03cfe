#!/usr/bin/env bash
# Every `#include "folder/..."` under SRC_DIR runs down the layers:
#   core < media, sources < specs_and_rules < history < validation < batch < app
# A file may include its own folder or a lower one; media and sources are
# peers and neither includes the other; main.cpp stands above every folder.
# Prints one line per offending include (file:line, the include and the rule)
# and exits 1 when there is any.
#
#   include_order.sh SRC_DIR
set -uo pipefail
src=${1:?usage: include_order.sh SRC_DIR}
cd "$src" || exit 2

declare -A rank=([core]=0 [media]=1 [sources]=1 [specs_and_rules]=2 [history]=3 [validation]=4 [batch]=5 [app]=6)
order="core < media, sources < specs_and_rules < history < validation < batch < app"

bad=0
while IFS= read -r -d '' file; do
  file=${file#./}
  from=${file%%/*}
  if [[ $file == */* ]]; then
    # A folder the order does not know has no place to check against: it is
    # an error of its own, or it would pass unseen.
    if [[ -z ${rank[$from]+x} ]]; then
      echo "$file: the folder '$from' has no place in the layer order ($order)"
      bad=1
      continue
    fi
    mine=${rank[$from]}
  else
    mine=99  # main.cpp and its kind, above everything
  fi
  line=0
  while IFS= read -r text; do
    line=$((line + 1))
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^/\"]+)/[^\"]*\" ]] || continue
    to=${BASH_REMATCH[1]}
    [[ -z ${rank[$to]+x} || $to == "$from" ]] && continue
    if ((rank[$to] > mine)); then
      echo "$file:$line: $text: $from may not include the higher layer $to ($order)"
      bad=1
    elif ((rank[$to] == mine)); then
      echo "$file:$line: $text: $from and $to are peers and may not include each other ($order)"
      bad=1
    fi
  done <"$file"
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
exit $bad
