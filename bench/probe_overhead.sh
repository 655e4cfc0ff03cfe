#!/usr/bin/env bash
# What running tools costs `corvane probe` beyond the tools themselves:
# `corvane probe FILE` against the two bare ffprobe runs it makes (the
# metadata probe and the first-frame side-data probe), side by side with
# hyperfine on a small generated file, and the median ratio of corvane to the
# two runs together. `corvane --version` is timed too: the program's own
# start-up is part of the difference. Further corvane binaries (an older
# build, say) join the same runs and get their own ratio.
#
# The commands take tens of milliseconds each, so a change in the machine's
# load would bias whichever command hyperfine happened to be timing: the
# benchmark runs in short rounds, takes the ratio within each round and
# prints the median of the rounds' ratios.
#
# usage: bench/probe_overhead.sh [BUILD_DIR [OTHER_CORVANE...]]   (default: build)
#        ROUNDS=N (default 10) and RUNS=N per round (default 5) from the environment
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
out="$build/bench/probe_overhead"
mkdir -p "$out"

media="$(realpath "$build/bench")/probe_small.mp4"
if [ ! -s "$media" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=25:d=2 -f lavfi -i sine=f=997:d=2 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$media.tmp.mp4"
  mv "$media.tmp.mp4" "$media"
fi

ffprobe=$(command -v ffprobe)
in="file:$media"
corvanes=("$build/corvane" "$@")
args=()
for c in "${corvanes[@]}"; do args+=(-n "probe: $c" "$c probe $media"); done
rm -f "$out"/round_*.json
for round in $(seq 1 "${ROUNDS:-10}"); do
  hyperfine -N --style none --warmup 1 --runs "${RUNS:-5}" --export-json "$out/round_$round.json" \
    -n "ffprobe metadata" "$ffprobe -v error -show_streams -show_format -print_format json $in" \
    -n "ffprobe first frame" \
    "$ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_frames -show_entries frame=side_data_list -print_format json $in" \
    -n "start-up: $build/corvane --version" "$build/corvane --version" \
    "${args[@]}" >/dev/null
done

python3 - "$out"/round_*.json <<'PY'
import json, statistics, sys
rounds = [json.load(open(f))["results"] for f in sys.argv[1:]]
def median(values): return statistics.median(values)
bare = [r[0]["median"] + r[1]["median"] for r in rounds]
print(f'{len(rounds)} rounds; medians over all runs, and the median of the per-round ratios to the bare pair')
print(f'{"the two bare ffprobe runs":<55} {median(bare) * 1000:8.1f} ms')
for i, first in enumerate(rounds[0][2:], start=2):
    times = [t for r in rounds for t in r[i]["times"]]
    ratio = median([r[i]["median"] / b for r, b in zip(rounds, bare)])
    print(f'{first["command"][:55]:<55} {median(times) * 1000:8.1f} ms   ratio {ratio:6.3f}')
PY
