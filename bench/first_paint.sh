#!/usr/bin/env bash
# First paint of the Validate view with the choices read from the server
# (/api/prefs) against the store that read localStorage alone (main's
# ui/store.js before the route), on one server, alternating, medians.
# Needs the browser tests' packages (ctest -R ui_deps).
# usage: bench/first_paint.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corvane="$PWD/$build/corvane"
source bench/start_server.sh
old=$(mktemp)
trap 'rm -f "$old"; kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$state"' EXIT
git show "$(git log --format=%H -1 -- src/app/prefs_route.cpp)^:ui/store.js" >"$old"
CORVANE_UI_DEPS="$PWD/$build/ui-tests" node bench/first_paint.mjs "$url" "$old" "${2:-15}"
