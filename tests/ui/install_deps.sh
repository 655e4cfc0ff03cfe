#!/usr/bin/env bash
# Installs the browser tests' npm packages into a directory of the build
# tree, once: a later run finds the same lock file there and does nothing.
set -euo pipefail
src=${1:?usage: install_deps.sh SOURCE_DIR DEST_DIR}
dest=${2:?usage: install_deps.sh SOURCE_DIR DEST_DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)  # the stamp is written after a cd into it
stamp="$dest/node_modules/.corvane-lock.json"
if [ -f "$stamp" ] && cmp -s "$src/package-lock.json" "$stamp"; then
  echo "ui test packages are current"
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
npm ci --no-audit --no-fund
cp package-lock.json "$stamp"
