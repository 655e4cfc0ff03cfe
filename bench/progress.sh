#!/usr/bin/env bash
# The cost of reporting progress: POST /api/validate with QC on the 10-minute
# 1080p25 master, with a job token (progress tracked, polled twice a second
# by a client as the interface does) and without, side by side in one
# hyperfine run.
# usage: bench/progress.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corvane="$PWD/$build/corvane"
media=$(bash bench/make_sample.sh "$build")
out="$build/bench"

source bench/start_server.sh

printf '{"path": "%s", "library": ["youtube-1080-sdr-2026"], "qc": true}' "$PWD/$media" > "$state/plain.json"
printf '{"path": "%s", "library": ["youtube-1080-sdr-2026"], "qc": true, "job": "bench"}' "$PWD/$media" > "$state/job.json"
cat > "$state/with_job.sh" <<SH
curl -sf -o /dev/null -H Content-Type:application/json --data-binary @$state/job.json $url/api/validate &
v=\$!
while kill -0 \$v 2>/dev/null; do curl -s -o /dev/null "$url/api/progress?job=bench"; sleep 0.5; done
wait \$v
SH

hyperfine -N --runs 3 --export-json "$out/progress.json" \
  -n "QC validation without job" "curl -sf -o /dev/null -H Content-Type:application/json --data-binary @$state/plain.json $url/api/validate" \
  -n "QC validation with job, polled" "bash $state/with_job.sh"

bench/ratios.py "$out/progress.json" 0
