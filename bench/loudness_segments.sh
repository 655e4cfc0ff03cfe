#!/usr/bin/env bash
# The whole loudness analysis of a 10-minute master with a 5.1 AC-3 and a
# stereo AAC track, in one pass and in as many segments as cores, pinned to
# 2, 4, 8 and 15 cores with taskset; the medians side by side with their
# ratio (segmented / single).
#
# usage: bench/loudness_segments.sh [BUILD_DIR] [RUNS]   (default: build, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
out="$build/bench/loudness_segments"
mkdir -p "$out"
ninja -C "$build" -j4 loudness_segments_bench >/dev/null
media="$build/bench/audio_10min_51_stereo.mkv"
if [ ! -s "$media" ]; then
  echo "making the 10-minute 5.1 + stereo sample (once)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=320x180:r=25:d=600" \
    -f lavfi -i "sine=f=440:sample_rate=48000:d=600,volume=-12dB" \
    -f lavfi -i "anoisesrc=c=pink:a=0.2:r=48000:d=600:seed=1" \
    -filter_complex "[1:a]asplit=6[a][b][c][d][e][f];[a][b][c][d][e][f]join=inputs=6:channel_layout=5.1[s]" \
    -map 0:v -map "[s]" -map 2:a -c:v libx264 -preset ultrafast -crf 30 -pix_fmt yuv420p \
    -c:a:0 ac3 -b:a:0 448k -c:a:1 aac -ac:a:1 2 "$media.tmp.mkv"
  mv "$media.tmp.mkv" "$media"
fi
export CORVANE_BENCH_MEDIA="$media"
for cores in 2 4 8 15; do
  if [ "$cores" -gt "$(nproc)" ]; then
    echo "only $(nproc) cores: $cores skipped" >&2
    continue
  fi
  taskset -c "0-$((cores - 1))" "$build/bench/loudness_segments_bench" \
    --benchmark_filter="BM_LoudnessSegments/segments:(1|$cores)/" --benchmark_repetitions="$runs" \
    --benchmark_format=json >"$out/cores_$cores.json"
done
python3 - "$out" <<'PY'
import glob, json, os, statistics, sys
print(f'{"cores":>5} {"single (s)":>11} {"segmented (s)":>14} {"ratio":>7}')
for path in sorted(glob.glob(os.path.join(sys.argv[1], 'cores_*.json')), key=lambda p: int(p.split('_')[-1][:-5])):
    runs = {}
    for b in json.load(open(path))['benchmarks']:
        if b.get('run_type') == 'iteration':
            runs.setdefault(int(b['name'].split(':')[1].split('/')[0]), []).append(b['real_time'])
    cores = int(path.split('_')[-1][:-5])
    single, cut = statistics.median(runs[1]), statistics.median(runs[cores])
    print(f'{cores:>5} {single:>11.3f} {cut:>14.3f} {cut / single:>7.3f}')
PY
