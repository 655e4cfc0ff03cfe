#!/usr/bin/env bash
# The whole loudness analysis (every track, the programme and the series)
# against today's single loudnorm decode of the first track, side by side in
# one hyperfine run each:
#   - a 10-minute 1080p25 H.264 master with a 5.1 AC-3 and a stereo AAC track
#     (goal: median ratio <= 1.10);
#   - the benchmarks' usual 10-minute master with one stereo AAC track
#     (goal: median ratio <= 1.03).
#
# usage: bench/loudness_tracks.sh [BUILD_DIR] [RUNS]   (default: build, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
corvane="$build/corvane"
stereo=$(bash bench/make_sample.sh "$build")
out="$build/bench"
two="$out/master_10min_51_stereo.mkv"
ffmpeg=$(command -v ffmpeg)

if [ ! -s "$two" ]; then
  echo "making the 10-minute 5.1 + stereo sample (once)..." >&2
  # The picture is copied from the usual sample; the two tracks are new.
  ffmpeg -nostdin -v error -y -i "$stereo" \
    -f lavfi -i "sine=f=440:sample_rate=48000:d=600,volume=-12dB" -f lavfi -i "sine=f=997:sample_rate=48000:d=600" \
    -filter_complex "[1:a]asplit=6[a][b][c][d][e][f];[a][b][c][d][e][f]join=inputs=6:channel_layout=5.1[s]" \
    -map 0:v -map "[s]" -map 2:a -c:v copy -c:a:0 ac3 -b:a:0 448k -c:a:1 aac -ac:a:1 2 "$two.tmp.mkv"
  mv "$two.tmp.mkv" "$two"
fi

hyperfine -N --runs "$runs" --export-json "$out/loudness_tracks.json" \
  -n "corvane loudness (5.1 + stereo: all tracks + series)" "$corvane loudness $two" \
  -n "ffmpeg loudnorm (first track)" \
  "$ffmpeg -nostats -hide_banner -i file:$two -map 0:a:0 -af loudnorm=print_format=json -f null -"

hyperfine -N --runs "$runs" --export-json "$out/loudness_stereo.json" \
  -n "corvane loudness (one stereo track)" "$corvane loudness $stereo" \
  -n "ffmpeg loudnorm (one stereo track)" \
  "$ffmpeg -nostats -hide_banner -i file:$stereo -vn -af loudnorm=print_format=json -f null -"

bench/ratios.py "$out/loudness_tracks.json"
bench/ratios.py "$out/loudness_stereo.json"
