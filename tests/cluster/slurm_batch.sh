#!/usr/bin/env bash
# A batch split over a real Slurm: a private single-node cluster started from
# a generated configuration, the array job and the dependent merge from
# deploy/slurm submitted to it, and the merged result held against a
# single-machine `corvane batch` of the same folder. If Slurm cannot start,
# this fails with the daemons' logs; it never skips.
#
# usage: slurm_batch.sh CORVANE_BINARY SOURCE_DIR
# (KEEP=1 keeps the work folder, with the cluster's logs, for a look.)
set -uo pipefail

corvane=$1
source_dir=$2
shards=3
. "$source_dir/tests/cluster/slurm_harness.sh"

slurm_test_begin corvane_slurm

# A delivery with every verdict and an unreadable master, in subfolders,
# under names with spaces and an upper-case extension; a hidden file and a
# text file that no batch may take.
delivery="$work/delivery"
mkdir -p "$delivery/Episode 2" "$delivery/extras"
ff() { ffmpeg -nostdin -v error -y "$@"; }
tone() { echo "aevalsrc=exprs='pow(10,$2/20)*sin(2*PI*1000*t)|pow(10,$2/20)*sin(2*PI*1000*t)':s=$3:d=$1"; }
ff -f lavfi -i "$(tone 3 -23 48000)" -c:a pcm_s16le "$delivery/ep01 on target.wav" &&
  ff -f lavfi -i "$(tone 2 -33 48000)" -c:a pcm_s16le "$delivery/ep01 too quiet.wav" &&
  ff -f lavfi -i "$(tone 4 -23 44100)" -c:a flac "$delivery/Episode 2/ep02 44k.FLAC" &&
  ff -f lavfi -i "$(tone 1 -10 48000)" -c:a pcm_s16le "$delivery/Episode 2/ep02 loud.wav" &&
  ff -f lavfi -i testsrc2=s=160x90:r=25:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
    "$delivery/extras/picture only.mp4" &&
  ff -f lavfi -i testsrc2=s=160x90:r=25:d=2 -f lavfi -i "$(tone 2 -23 48000)" -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p -c:a aac "$work/whole.mp4" ||
  die "FFmpeg could not make the fixtures"
# The first half of an MP4 whose index sits at its end: no tool can read it.
head -c $(($(stat -c %s "$work/whole.mp4") / 2)) "$work/whole.mp4" >"$delivery/extras/cut short.mp4"
ff -f lavfi -i "$(tone 1 -23 48000)" "$delivery/.hidden.wav"
echo "notes" >"$delivery/notes.txt"
media_count=6

spec="$source_dir/specs/ebu-r128-loudness.json"

# The reference: the same folder on this machine alone.
"$corvane" batch --no-record -j 2 --out "$work/single.jsonl" --spec "$spec" "$delivery" >"$work/single.txt" 2>&1
single_status=$?
[ "$single_status" -le 3 ] || { cat "$work/single.txt"; die "corvane batch ended with $single_status"; }

start=$(date +%s)
slurm_start "$work/slurm" || die "no cluster to run on (see above)"
echo "Slurm is up in $(($(date +%s) - start)) s"

results="$work/results"
submitted=$(bash "$source_dir/deploy/slurm/submit" "$shards" "$results" --spec "$spec" "$delivery" 2>&1) ||
  die "submit failed: $submitted"
echo "$submitted"
array=$(sed -n 's/^shards: job \([0-9]*\), merge: job \([0-9]*\)$/\1/p' <<<"$submitted")
merge=$(sed -n 's/^shards: job \([0-9]*\), merge: job \([0-9]*\)$/\2/p' <<<"$submitted")
[ -n "$array" ] && [ -n "$merge" ] || die "submit printed no job ids"

# Both jobs leave the queue when the merge has run (or was cancelled because
# a shard failed); a loaded machine may take a while.
slurm_wait_jobs "$array" "$merge" || { slurm_logs; die "the wait for the jobs failed: a Slurm daemon ended, or sbatch could not wait"; }
[ -z "$(squeue -h -j "$array,$merge" -o %i 2>/dev/null)" ] || {
  squeue -j "$array,$merge"
  die "the jobs were still queued after the wait for their end"
}
echo "array and merge done in $(($(date +%s) - start)) s from the start of Slurm"

# Job records stay in the controller for a few minutes after the end.
job_field() { scontrol -o show job "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
states=$(scontrol -o show job "$array" | tr ' ' '\n' | grep -E '^(ArrayTaskId|JobState|ExitCode)=' | paste -sd' ')
check "every array task completed with status 0 ($states)" \
  [ "$(grep -o 'JobState=COMPLETED ExitCode=0:0' <<<"$states" | wc -l)" -eq "$shards" ]
for log in "$results"/corvane-batch-*.log; do
  [ -s "$log" ] && { echo "---- $(basename "$log")"; cat "$log"; }
done
# Slurm calls a job that ends with a status other than 0 failed.
merge_state="$(job_field "$merge" JobState) $(job_field "$merge" ExitCode)"
want_state="$([ "$single_status" -eq 0 ] && echo COMPLETED || echo FAILED) $single_status:0"
check "the merge job ran after them and ended with the single batch's $single_status ($merge_state)" \
  [ "$merge_state" = "$want_state" ]
cat "$results"/corvane-merge-*.log 2>/dev/null

for ((i = 0; i < shards; i++)); do
  check "task $i wrote results-$i.jsonl" [ -s "$results/results-$i.jsonl" ]
done
for file in summary.csv junit.xml; do
  check "the merge job wrote $file" [ -s "$results/$file" ]
done

[ -s "$results/summary.csv" ] &&
  check "the shards hold every file once, with the verdicts of the single-machine batch" \
  python3 "$source_dir/tests/cluster/compare_results.py" "$media_count" "$work/single.jsonl" \
  "$results/summary.csv" "$results/junit.xml" "$results"/results-*.jsonl

[ "$failed" -eq 0 ] || slurm_logs
echo "slurm_batch: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
