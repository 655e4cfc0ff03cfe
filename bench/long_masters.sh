#!/usr/bin/env bash
# The two long masters the QC benchmarks share, made once into
# $CORVANE_BENCH_CACHE (default /tmp/corvane-bench), both at once (that takes
# minutes): a 10-minute 1080p25 H.264 + AAC master and a 2-minute UHD HEVC
# 10-bit one. Sourced; sets $hd and $uhd to their paths.
cache=${CORVANE_BENCH_CACHE:-/tmp/corvane-bench}
mkdir -p "$cache"

# Made under a temporary name and renamed, so an interrupted run leaves no
# half master for the next to take.
make_master() {
  local out=$1
  shift
  [ -s "$out" ] && return 0
  echo "making $(basename "$out") (once)..." >&2
  nice -n 19 "$(command -v ffmpeg)" -nostdin -v error -y "$@" -f mp4 "$out.part"
  mv "$out.part" "$out"
}
hd="$cache/hd_10min_1080p25_h264.mp4"
uhd="$cache/uhd_2min_hevc10.mp4"
make_master "$hd" -f lavfi -i testsrc2=s=1920x1080:r=25:d=600 -f lavfi -i "sine=f=997:sample_rate=48000:d=600" \
  -c:v libx264 -preset ultrafast -crf 28 -pix_fmt yuv420p -c:a aac -ac 2 -shortest &
making_hd=$!
make_master "$uhd" -f lavfi -i testsrc2=s=3840x2160:r=25:d=120 -f lavfi -i "sine=f=440:sample_rate=48000:d=120" \
  -c:v libx265 -preset ultrafast -crf 30 -pix_fmt yuv420p10le -x265-params log-level=error \
  -c:a aac -ac 2 -shortest &
wait "$making_hd" && wait $!
