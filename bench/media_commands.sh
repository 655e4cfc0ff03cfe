#!/usr/bin/env bash
# Our own overhead on the media commands: `corvane probe|loudness|qc` against
# the bare FFmpeg command lines they run, side by side in one hyperfine run on
# a 10-minute 1080p25 H.264 + AAC file, plus the peak memory of corvane
# itself (its VmHWM, sampled from /proc while it runs; the tools' memory is
# not ours).
#
# usage: bench/media_commands.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corvane="$build/corvane"
media=$(bash bench/make_sample.sh "$build")
out="$build/bench"

ffprobe=$(command -v ffprobe)
ffmpeg=$(command -v ffmpeg)
in="file:$media"
vf="blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.001:d=2.0"
af="silencedetect=n=-60dB:d=2.0,astats=metadata=1:reset=0"

hyperfine -N --warmup 2 --runs 20 --export-json "$out/probe.json" \
  -n "corvane probe" "$corvane probe $media" \
  -n "ffprobe metadata + HDR side data" \
  "bash -c '$ffprobe -v error -show_streams -show_format -print_format json $in >/dev/null; $ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_frames -show_entries frame=side_data_list -print_format json $in >/dev/null'" \
  -n "ffprobe metadata only" "$ffprobe -v error -show_streams -show_format -print_format json $in"

hyperfine -N --runs 3 --export-json "$out/loudness.json" \
  -n "corvane loudness" "$corvane loudness $media" \
  -n "ffmpeg loudnorm" "$ffmpeg -nostats -hide_banner -i $in -vn -af loudnorm=print_format=json -f null -"

hyperfine -N --runs 2 --export-json "$out/qc.json" \
  -n "corvane qc" "$corvane qc $media" \
  -n "ffmpeg QC pass" "$ffmpeg -hide_banner -stats_period 0.02 -i $in -vf $vf -af $af -f null -"

for f in probe loudness qc; do bench/ratios.py "$out/$f.json"; done

peak() {  # peak resident memory of corvane itself while it runs the command
  "$corvane" "$@" >/dev/null & local pid=$! hwm=0 v
  while v=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null) && [ -n "$v" ]; do hwm=$v; sleep 0.01; done
  wait $pid
  echo "peak memory of corvane $1: ${hwm} kB"
}
peak probe "$media"
peak loudness "$media"
peak qc "$media"
