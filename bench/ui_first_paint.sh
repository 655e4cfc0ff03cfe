#!/usr/bin/env bash
# The interface's own speed, before and after a change of ui/: first paint of
# the Validate view, and one keystroke in the library filter (from keydown to
# the list updated, and to the next frame), over 250 library rows (200 of
# them hosted).
# The same corvane binary serves two copies of the interface side by side:
# ui/ as it is in BASE_REF and ui/ as it is in the working tree (the program
# finds ui/ in share/corvane beside its bin/). Rounds alternate between the
# two; the medians and their ratio are printed.
# usage: bench/ui_first_paint.sh [BUILD_DIR [BASE_REF [ROUNDS]]]   (default: build main 15)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
base=${2:-main}
rounds=${3:-15}
deps="$build/ui-tests"
[ -d "$deps/node_modules/playwright-core" ] || bash tests/ui/install_deps.sh tests/ui "$deps"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Two install trees over one binary: only the interface differs.
for side in before after; do
  mkdir -p "$work/$side/bin" "$work/$side/share/corvane"
  cp "$build/corvane" "$work/$side/bin/corvane"
  cp -r specs "$work/$side/share/corvane/specs"
done
git archive "$base" ui | tar -x -C "$work/before/share/corvane"
cp -r ui "$work/after/share/corvane/ui"

# A feed cache fetched a minute ago, which the server takes as fresh.
python3 - "$work/cache.json" <<'PY'
import datetime, json, sys
cats = ["SOCIAL", "YOUTUBE_WEB", "PROFESSIONAL_MASTER", "BROADCAST", "THEATRICAL", "OTT_STREAMING", "AUDIO", "EXPERIMENTAL"]
specs = [{"id": f"feed-target-{i:03d}-2026", "name": f"Feed target {i}", "category": cats[i % len(cats)],
          "delivery_type": "WEB", "status": "BASELINE", "description": "Hosted test target.",
          "checks": [{"field": "video.width", "label": "Width", "rule": "exact", "value": 1920, "unit": "px", "severity": "HARD"}]}
         for i in range(200)]
fetched = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)).isoformat()
json.dump({"feed": {"version": "2026-12", "updated": "2026-12-01", "specs": specs}, "fetched_at": fetched}, open(sys.argv[1], "w"))
PY

urls=()
for side in before after; do
  state="$work/$side/state"
  mkdir -p "$state"
  cp "$work/cache.json" "$state/cache.json"
  CORVANE_HISTORY_DB="$state/history.db" CORVANE_SPEC_CACHE="$state/cache.json" XDG_DATA_HOME="$state/data" \
    CORVANE_SPEC_FEED_URL="https://127.0.0.1:9/specs.json" CORVANE_UPDATE_FEED_URL="https://127.0.0.1:9/latest.json" \
    "$work/$side/bin/corvane" serve 0 > "$state/serve.out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q running "$state/serve.out" 2>/dev/null && break; sleep 0.05; done
  urls+=("$(sed -n 's/.*running at  //p' "$state/serve.out")")
done

CORVANE_UI_DEPS="$deps" node bench/ui_first_paint.mjs "$rounds" "${urls[0]}" "${urls[1]}"
