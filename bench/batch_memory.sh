#!/usr/bin/env bash
# Resident memory of a long batch: `corvane batch` over 2,000 tiny files
# (probe only, --no-loudness, results streamed to a JSON Lines file), its
# VmRSS sampled from /proc every 100 ms. Prints the peak and the RSS at each
# tenth of the run: the goal is under 60 MB, and flat, since results go to
# disk and are not held.
#
# usage: bench/batch_memory.sh [BUILD_DIR]   (default: build)
#        FILES=N (default 2000), JOBS=N (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out="$build/bench/batch_memory"
files=${FILES:-2000}
media="$(realpath -m "$build/bench")/batch_tiny_${files}"
mkdir -p "$out" "$media"
seed="$media/seed.mp4.tmp"
[ -s "$seed" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=64x64:r=25:d=1" -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -f mp4 "$seed"
for i in $(seq -w 1 "$files"); do [ -s "$media/tiny_$i.mp4" ] || cp "$seed" "$media/tiny_$i.mp4"; done

export CORVANE_HISTORY_DB="$out/history.db"
"$build/corvane" batch "$media" --spec specs/web-1080p25.json --no-loudness -j "${JOBS:-2}" --no-record \
  --out "$out/out.jsonl" >/dev/null 2>&1 &
pid=$!
: > "$out/samples.txt"
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$rss" ] && echo "$(cat "$out/out.jsonl" 2>/dev/null | wc -l) $rss" >> "$out/samples.txt"
  sleep 0.1
done
wait "$pid" || true
python3 - "$out/samples.txt" "$files" <<'PY'
import sys
samples = [tuple(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
total = int(sys.argv[2])
print(f'{len(samples)} samples; peak VmRSS {max(s[1] for s in samples) / 1024:.1f} MB')
for tenth in range(1, 11):
    done = [s for s in samples if s[0] <= total * tenth / 10]
    if done:
        print(f'  by {tenth * 10:3d}% of the files: {done[-1][1] / 1024:6.1f} MB')
PY
