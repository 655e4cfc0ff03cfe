#!/usr/bin/env bash
# Makes the benchmarks' 10-minute 1080p25 H.264 + AAC master once into
# BUILD_DIR/bench/ and prints its path.
# usage: bench/make_sample.sh BUILD_DIR
set -euo pipefail
media="$1/bench/master_10min.mp4"
mkdir -p "$(dirname "$media")"
if [ ! -s "$media" ]; then
  echo "making the 10-minute sample (once)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=600 \
    -f lavfi -i "sine=f=997:sample_rate=48000:d=600" -c:v libx264 -preset ultrafast -crf 28 -pix_fmt yuv420p \
    -c:a aac -ac 2 -shortest "$media.tmp.mp4"
  mv "$media.tmp.mp4" "$media"
fi
echo "$media"
