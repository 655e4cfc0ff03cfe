#!/usr/bin/env bash
# The local server's figures, side by side in one run on a 10-minute 1080p25
# H.264 + AAC master (made once into BUILD_DIR/bench/):
#   1. `corvane validate` (loudness on) against the bare loudnorm command:
#      the probe runs under the loudness decode, so the ratio is near 1;
#   2. POST /api/validate with QC against the bare QC command: the probe and
#      the loudness decode run under the QC decode;
#   3. wrk: GET /api/version, 50 connections, 10 s;
#   4. wrk: p99 latency of GET /api/history/projects over 1,000 runs while a
#      QC validation runs;
#   5. resident memory of `corvane serve`: idle, after 100,000 requests and
#      after 100,000 more.
# usage: bench/server.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corvane="$PWD/$build/corvane"
media=$(bash bench/make_sample.sh "$build")
out="$build/bench"
ffmpeg=$(command -v ffmpeg)
in="file:$media"
vf="blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.001:d=2.0"
af="silencedetect=n=-60dB:d=2.0,astats=metadata=1:reset=0"

source bench/start_server.sh

hyperfine -N -i --runs 5 --export-json "$out/validate.json" \
  -n "corvane validate (exit status is the verdict)" "$corvane validate --no-color $media specs/web-1080p25.json" \
  -n "ffmpeg loudnorm" "$ffmpeg -nostats -hide_banner -i $in -vn -af loudnorm=print_format=json -f null -"

body="{\"path\": \"$PWD/$media\", \"library\": [\"youtube-1080-sdr-2026\"], \"qc\": true}"
echo "$body" > "$state/qc.json"
hyperfine -N --runs 2 --export-json "$out/validate_qc.json" \
  -n "POST /api/validate with QC" "curl -sf -o /dev/null -H Content-Type:application/json --data-binary @$state/qc.json $url/api/validate" \
  -n "ffmpeg QC pass" "$ffmpeg -hide_banner -stats_period 0.02 -i $in -vf $vf -af $af -f null -"

for f in validate validate_qc; do bench/ratios.py "$out/$f.json"; done

echo "--- GET /api/version, 50 connections, 10 s"
wrk -t2 -c50 -d10s "$url/api/version" | grep -E 'Requests/sec|Latency|requests in|errors'

echo "--- 1,000 runs into the history"
small="$PWD/$build/fixtures/video_only.mp4"
[ -s "$small" ] || bash tests/fixtures/make_fixtures.sh "$build/fixtures" >/dev/null
seq 1000 | xargs -P4 -I{} curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"path\": \"$small\", \"library\": [\"website-h264-2026\"], \"loudness\": false}" "$url/api/validate"
echo "projects: $(curl -sf "$url/api/history/projects" | head -c 120)"

echo "--- GET /api/history/projects while a QC validation runs"
sed 's/}$/, "job": "latency"}/' "$state/qc.json" > "$state/qc_job.json"
curl -s -o /dev/null -H Content-Type:application/json --data-binary @"$state/qc_job.json" "$url/api/validate" &
qc=$!
sleep 2
wrk -t2 -c10 -d10s --latency "$url/api/history/projects" | grep -E 'Requests/sec|99%|50%|requests in'
curl -s -o /dev/null -H Content-Type:application/json -d '{"job": "latency"}' "$url/api/cancel"
wait $qc || true

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$server/status"; }
sleep 1
echo "--- resident memory of corvane serve"
echo "idle: $(rss)"
for round in 1 2; do
  wrk -t2 -c20 -d25s "$url/api/version" | grep -E 'requests in'
  echo "after round $round: $(rss)"
done
