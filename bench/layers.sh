#!/usr/bin/env bash
# What the program's structure costs a user: `corvane --version`, a
# `validate --no-loudness` of a 3-second 1080p25 file and a 200-file
# `batch --no-loudness`, each run by two builds in alternating rounds (say,
# the program before and after a change of structure); each side's median and
# the median of the per-round ratios (the first build over the second). The
# two builds must answer alike: the validate report and every exit status are
# compared before anything is timed.
#
# usage: bench/layers.sh OTHER_CORVANE [BUILD_DIR] [ROUNDS]   (defaults: build, 15)
# goal: every ratio within 0.98-1.02.
set -euo pipefail
cd "$(dirname "$0")/.."
other=$(realpath "$1")
build=${2:-build}
rounds=${3:-15}
media="$(realpath -m "$build/bench")/layers"
mkdir -p "$media/batch"
three="$media/three.mp4"
[ -s "$three" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=3 -f lavfi -i sine=f=440:d=3 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 -ar 48000 -shortest "$three"
for i in $(seq -w 1 200); do
  f="$media/batch/file_$i.mp4"
  [ -s "$f" ] && continue
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=320x180:r=25:d=1" -f lavfi -i "sine=f=$((300 + 10#$i)):d=1" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 -shortest "$f.tmp.mp4"
  mv "$f.tmp.mp4" "$f"
done
export CORVANE_HISTORY_DB="$media/history.db"
python3 - "$other" "$(realpath "$build/corvane")" "$three" "$media" "$rounds" <<'PY'
import os, statistics, subprocess, sys, time

other, ours, three, media, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
spec = os.path.realpath('specs/web-1080p25.json')

def commands(binary, side):
    out = f'{media}/batch_{side}.jsonl'
    return [('--version', [binary, '--version'], 1),
            ('validate --no-loudness (3 s)', [binary, 'validate', '--no-loudness', three, spec], 1),
            ('batch --no-loudness (200)', [binary, 'batch', f'{media}/batch', '--spec', spec, '--no-loudness',
                                           '--no-record', '--out', out], 3)]

def run(argv):
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.returncode, done.stdout

a_side, b_side = commands(other, 'a'), commands(ours, 'b')
for (name, a, _), (_, b, _) in zip(a_side, b_side):
    _, a_status, a_out = run(a)
    _, b_status, b_out = run(b)
    if a_status != b_status or (name.startswith('validate') and a_out != b_out):
        sys.exit(f'{name}: the two builds answer differently (exit {a_status} and {b_status})')
print(f'{"":<30} {"first":>10} {"second":>10} {"ratio":>7}')
for (name, a, weight), (_, b, _) in zip(a_side, b_side):
    n = max(5, rounds // weight)
    for _ in range(2):  # warm the caches
        run(a), run(b)
    ta, tb = [], []
    for i in range(n):
        # Which goes first alternates too, so neither always runs after the other.
        if i % 2:
            tb.append(run(b)[0]); ta.append(run(a)[0])
        else:
            ta.append(run(a)[0]); tb.append(run(b)[0])
    ratio = statistics.median(x / y for x, y in zip(ta, tb))
    print(f'{name:<30} {statistics.median(ta) * 1000:8.1f} ms {statistics.median(tb) * 1000:8.1f} ms {ratio:7.3f}'
          f'   ({n} rounds)')
PY
