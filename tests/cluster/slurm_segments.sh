#!/usr/bin/env bash
# One master's QC split over a real Slurm: a private single-node cluster, the
# segments array job (four tasks, one segment each) and the dependent merge
# and validation from deploy/slurm submitted to it, and the merged record
# held against a single pass of the same file on this machine, the cluster's
# verdicts against a local `corvane validate --qc`. If Slurm cannot start,
# this fails with the daemons' logs; it never skips.
#
# usage: slurm_segments.sh CORVANE_BINARY SOURCE_DIR
# (KEEP=1 keeps the work folder, with the cluster's logs, for a look.)
set -uo pipefail

corvane=$1
source_dir=$2
segments=4
. "$source_dir/tests/cluster/slurm_harness.sh"

slurm_test_begin corvane_slurm_segments
# One CPU a task, so that the four fit on a machine of any size.
export CORVANE_CPUS_PER_TASK=1

# 124 s, cut in four at 31.0, 62.0 and 93.0 s: black from 29.5 to 33 s, the
# picture of 60 s held until 66 s, silence from 90 to 95 s, each astride a
# seam; a keyframe every second, as masters for a cluster have them.
master="$work/master with spaces.mov"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=320x180:r=25:d=124,loop=loop=150:size=1:start=1500,\
setpts=N/25/TB,trim=duration=124,drawbox=t=fill:c=black:enable='between(t,29.5,33)'" \
  -f lavfi -i "sine=f=1000:sample_rate=48000:d=124,volume=enable='between(t,90,95)':volume=0,aformat=channel_layouts=stereo" \
  -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a pcm_s24le "$master" ||
  die "FFmpeg could not make the master"
specs=("$source_dir/specs/prores-422-hq-master.json" "$source_dir/specs/ebu-r128-loudness.json")

# The references: the single pass and the validation on this machine alone.
"$corvane" qc --segments 1 "$master" >"$work/single.json" 2>"$work/single.txt" ||
  { cat "$work/single.txt"; die "corvane qc --segments 1 failed"; }
"$corvane" validate --qc --json "$master" "${specs[@]}" >"$work/local.json" 2>"$work/local.txt"
local_status=$?
[ "$local_status" -le 2 ] && [ -s "$work/local.json" ] || { cat "$work/local.txt"; die "corvane validate --qc ended with $local_status"; }

start=$(date +%s)
slurm_start "$work/slurm" || die "no cluster to run on (see above)"
echo "Slurm is up in $(($(date +%s) - start)) s"

results="$work/results"
submitted=$(bash "$source_dir/deploy/slurm/submit" --segments "$segments" "$results" "$master" "${specs[@]}" 2>&1) ||
  die "submit failed: $submitted"
echo "$submitted"
array=$(sed -n 's/^segments: job \([0-9]*\), merge: job \([0-9]*\)$/\1/p' <<<"$submitted")
merge=$(sed -n 's/^segments: job \([0-9]*\), merge: job \([0-9]*\)$/\2/p' <<<"$submitted")
[ -n "$array" ] && [ -n "$merge" ] || die "submit printed no job ids"

# Both jobs leave the queue when the merge has run (or was cancelled because
# a task failed); a loaded machine may take a while.
slurm_wait_jobs "$array" "$merge" || { slurm_logs; die "the wait for the jobs failed: a Slurm daemon ended, or sbatch could not wait"; }
[ -z "$(squeue -h -j "$array,$merge" -o %i 2>/dev/null)" ] || {
  squeue -j "$array,$merge"
  die "the jobs were still queued after the wait for their end"
}
echo "array and merge done in $(($(date +%s) - start)) s from the start of Slurm"

job_field() { scontrol -o show job "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
states=$(scontrol -o show job "$array" | tr ' ' '\n' | grep -E '^(ArrayTaskId|JobState|ExitCode)=' | paste -sd' ')
check "every array task completed with status 0 ($states)" \
  [ "$(grep -o 'JobState=COMPLETED ExitCode=0:0' <<<"$states" | wc -l)" -eq "$segments" ]
for log in "$results"/corvane-segments-"$array"_*.log; do
  [ -s "$log" ] && { echo "---- $(basename "$log")"; cat "$log"; }
done
merge_state="$(job_field "$merge" JobState) $(job_field "$merge" ExitCode)"
want_state="$([ "$local_status" -eq 0 ] && echo COMPLETED || echo FAILED) $local_status:0"
check "the merge job ran after them and ended with the local validation's $local_status ($merge_state)" \
  [ "$merge_state" = "$want_state" ]
for ((i = 1; i <= segments; i++)); do
  check "task $((i - 1)) wrote segment-$i.json" [ -s "$results/segment-$i.json" ]
done
check "the merge job wrote merged.json and validation.json" \
  test -s "$results/merged.json" -a -s "$results/validation.json"

# One frame is 40 ms; a seam may move an event's edges by less than that.
compare() {
  python3 - "$@" <<'PY'
import json
import sys

merged, single, cluster, local = (json.load(open(p)) for p in sys.argv[1:5])
problems = []
qc = merged.get("qc") or {}
if merged.get("kind") != "corvane-segments-merged" or merged.get("count") != 4:
    problems.append(f"merged record: kind {merged.get('kind')}, count {merged.get('count')}")
for key in ("black_segment_count", "freeze_segment_count", "silence_segment_count", "decode_errors"):
    if qc.get(key) != single.get(key):
        problems.append(f"{key}: merged {qc.get(key)}, single pass {single.get(key)}")
if [single.get(k) for k in ("black_segment_count", "freeze_segment_count", "silence_segment_count")] != [1, 1, 1]:
    problems.append(f"the single pass does not see the black gap, the freeze and the silence: {single}")
events = lambda r: sorted((e["type"], e["start"], e["end"]) for e in r.get("events", []))
a, b = events(qc), events(single)
if len(a) != len(b) or any(x[0] != y[0] or abs(x[1] - y[1]) > 0.04 or abs(x[2] - y[2]) > 0.04 for x, y in zip(a, b)):
    problems.append(f"events: merged {a}, single pass {b}")
loudness, reference = merged.get("loudness") or {}, local["properties"].get("loudness") or {}
for key in ("integrated_lufs", "lra", "true_peak_dbtp"):
    x, y = loudness.get(key), reference.get(key)
    if not isinstance(x, (int, float)) or not isinstance(y, (int, float)) or abs(x - y) > 0.01:
        problems.append(f"loudness {key}: merged {x}, one pass {y}")
verdicts = lambda v: [(r["overall"], [(c["label"], c["status"]) for c in r["results"]]) for r in v["reports"]]
if verdicts(cluster) != verdicts(local):
    problems.append(f"verdicts: cluster {verdicts(cluster)}, local {verdicts(local)}")
print("\n".join(problems))
sys.exit(1 if problems else 0)
PY
}
[ -s "$results/merged.json" ] && [ -s "$results/validation.json" ] &&
  check "the merged record is the single pass's, the cluster's verdicts the local validation's" \
  compare "$results/merged.json" "$work/single.json" "$results/validation.json" "$work/local.json"
cat "$results"/corvane-segments-merge-*.log 2>/dev/null

# Its parts would be merged with the next run's.
again=$(bash "$source_dir/deploy/slurm/submit" --segments "$segments" "$results" "$master" "${specs[@]}" 2>&1)
again_status=$?
check "a second run into the same folder is refused before anything is queued ($again)" \
  test "$again_status" -eq 2 -a -z "$(squeue -h -o %i)"

[ "$failed" -eq 0 ] || slurm_logs
echo "slurm_segments: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
