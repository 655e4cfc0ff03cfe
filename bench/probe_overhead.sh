#!/usr/bin/env bash
# What running tools costs `corvane probe` beyond the tools themselves:
# `corvane probe FILE` against the three bare ffprobe runs it makes (the
# metadata probe, the first-frame side-data probe and the bounded packet read
# for the frame-rate mode), side by side with hyperfine on a generated 30 s
# 1080p25 file, and the median ratio of corvane to the three runs one after
# the other. corvane runs them at the same time, so its ratio can fall below
# 1; the ratio to the slowest single run is the floor of that. `corvane --version` is timed too: the program's own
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

media="$(realpath "$build/bench")/probe_1080p_30s.mp4"
if [ ! -s "$media" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=30 -f lavfi -i sine=f=997:d=30 \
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
    -n "ffprobe packet read" \
    "$ffprobe -v error -select_streams v:0 -read_intervals %+#300 -show_entries packet=pts,dts -print_format csv=p=0 $in" \
    -n "start-up: $build/corvane --version" "$build/corvane --version" \
    "${args[@]}" >/dev/null
done

python3 - "$out"/round_*.json <<'PY'
import json, statistics, sys
rounds = [json.load(open(f))["results"] for f in sys.argv[1:]]
def median(values): return statistics.median(values)
bare = [r[0]["median"] + r[1]["median"] + r[2]["median"] for r in rounds]
slowest = [max(r[0]["median"], r[1]["median"], r[2]["median"]) for r in rounds]
print(f'{len(rounds)} rounds; medians over all runs, and the median of the per-round ratios to the bare runs')
print(f'{"the three bare ffprobe runs, one after the other":<55} {median(bare) * 1000:8.1f} ms')
print(f'{"the slowest bare ffprobe run alone":<55} {median(slowest) * 1000:8.1f} ms')
for i, first in enumerate(rounds[0][3:], start=3):
    times = [t for r in rounds for t in r[i]["times"]]
    ratio = median([r[i]["median"] / b for r, b in zip(rounds, bare)])
    floor = median([r[i]["median"] / b for r, b in zip(rounds, slowest)])
    print(f'{first["command"][:55]:<55} {median(times) * 1000:8.1f} ms   ratio {ratio:6.3f}'
          f'   (to the slowest run {floor:6.3f})')
PY
