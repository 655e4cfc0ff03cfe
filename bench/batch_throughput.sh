#!/usr/bin/env bash
# Does a batch use the machine? `corvane batch -j 2` over 200 generated
# 2-second files, validated for format and loudness, against a shell loop of
# the bare tools that work needs, one file after the other: the three
# ffprobe runs of the metadata probe and the loudnorm decode. Both run side
# by side with hyperfine, in rounds; the median of the per-round ratios is
# printed (goal: at most 0.6).
#
# usage: bench/batch_throughput.sh [BUILD_DIR]   (default: build)
#        FILES=N (default 200), ROUNDS=N (default 3), JOBS=N (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out="$build/bench/batch_throughput"
files=${FILES:-200}
media="$(realpath -m "$build/bench")/batch_${files}"
mkdir -p "$out" "$media"
for i in $(seq -w 1 "$files"); do
  f="$media/file_$i.mp4"
  [ -s "$f" ] && continue
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=640x360:r=25:d=2" -f lavfi -i "sine=f=$((300 + 10#$i)):d=2" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 -shortest "$f.tmp.mp4"
  mv "$f.tmp.mp4" "$f"
done

export CORVANE_HISTORY_DB="$out/history.db"
loop=$(cat <<'SH'
for f in "$0"/*.mp4; do
  ffprobe -v error -show_streams -show_format -print_format json "file:$f" >/dev/null
  ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_frames -show_entries frame=side_data_list -print_format json "file:$f" >/dev/null
  ffprobe -v error -select_streams v:0 -read_intervals %+#300 -show_entries packet=pts,dts -print_format csv=p=0 "file:$f" >/dev/null
  ffmpeg -nostdin -hide_banner -nostats -i "file:$f" -vn -af loudnorm=print_format=json -f null - 2>/dev/null
done
SH
)
rm -f "$out"/round_*.json
for round in $(seq 1 "${ROUNDS:-3}"); do
  hyperfine -N -i --style none --runs 1 --export-json "$out/round_$round.json" \
    -n "corvane batch -j ${JOBS:-2}" \
    "$build/corvane batch $media --spec specs/web-1080p25.json --spec specs/ebu-r128-loudness.json -j ${JOBS:-2} --no-record --out $out/out.jsonl" \
    -n "shell loop of the bare tools" "bash -c '$loop' $media" >/dev/null || true
done
python3 - "$out"/round_*.json <<'PY'
import json, statistics, sys
rounds = [json.load(open(f))["results"] for f in sys.argv[1:]]
for i in range(2):
    print(f'{rounds[0][i]["command"]:<40} median {statistics.median(r[i]["median"] for r in rounds):8.2f} s')
print(f'median ratio batch / loop over {len(rounds)} rounds: '
      f'{statistics.median(r[0]["median"] / r[1]["median"] for r in rounds):.3f}')
PY
