#!/usr/bin/env bash
# What reading FFmpeg's own level of every log line and each stream's final
# counts costs the QC pass, on the 10-minute 1080p25 H.264 + AAC master:
# the pass as `corvane qc` runs it (level-tagged verbose log, the picture and
# the sound mapped by index) against the pass as it ran before (plain log,
# the tool's own stream choice), the bare ffmpeg command lines side by side
# in alternating rounds; then `corvane qc` itself (probe, pass and the
# reading of its log) against the earlier bare pass.
#
# usage: bench/qc_levels.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
# goal: a median ratio of at most 1.02 for the pass itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
media=$(bash bench/make_sample.sh "$build")
ffmpeg=$(command -v ffmpeg)
in="file:$media"
vf="blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.001:d=2.0"
af="silencedetect=n=-60dB:d=2.0,astats=metadata=1:reset=0"
before="$ffmpeg -hide_banner -stats_period 0.02 -i $in -vf $vf -af $af -f null -"
now="$ffmpeg -hide_banner -loglevel level+verbose -stats -stats_period 0.02 -i $in -map 0:V:0 -vf $vf -map 0:1 -af $af -f null -"
echo "== the QC pass: level-tagged, mapped by stream / as before"
python3 bench/alternate.py "$rounds" "tagged pass" "$now" "earlier pass" "$before"
echo "== corvane qc / the earlier bare pass"
python3 bench/alternate.py "$rounds" "corvane qc" "$build/corvane qc $media" "earlier pass" "$before"
