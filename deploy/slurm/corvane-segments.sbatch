#!/bin/bash
# One master's QC spread over a cluster. As a task of a Slurm job array,
# each task decodes one segment of the file's timeline (task I of N takes
# segment I+1/N) and writes its part to RESULTS_DIR/segment-I+1.json.
# Submitted once more without an array, after them, it merges the parts
# into the whole file's QC and loudness record, RESULTS_DIR/merged.json,
# and validates the master against SPEC... with it, without decoding again:
#
#   deploy/slurm/submit --segments N RESULTS_DIR MEDIA SPEC...
#
# which submits, by hand:
#
#   sbatch --array=0-N-1 corvane-segments.sbatch RESULTS_DIR MEDIA
#   sbatch --dependency=afterok:JOB --kill-on-invalid-dep=yes --cpus-per-task=1 \
#     corvane-segments.sbatch RESULTS_DIR MEDIA SPEC...
#
# RESULTS_DIR and MEDIA must be reachable from every node (a shared file
# system); each part names the file it was made from (size, signature,
# contents), so the merge refuses parts of another file or another N, and a part
# missing. N is at most the master's length over 10 s.
#
# Options through the environment (sbatch passes it on): CORVANE, the
# program (default: corvane on the PATH); CORVANE_VALIDATE_OPTIONS, more
# options for the validation (e.g. --no-loudness); CORVANE_QC_CHECKS, the
# signal analyses every part runs (`corvane qc --checks`, e.g. all or
# levels,pse), since the parts are decoded before the targets are read.
#
# A task ends with 0 once its part is written, anything else fails it and
# the merge is cancelled. The merge leaves RESULTS_DIR/validation.json (the
# validation's JSON) and ends with the worst verdict as its status (0 PASS,
# 1 WARN, 2 FAIL), which `sacct` shows; no SPEC, or parts that do not make
# one whole file, end it with 3 and the reason in its log, before any
# validation.
#SBATCH --job-name=corvane-segments
#SBATCH --cpus-per-task=4
#SBATCH --output=corvane-segments-%A_%a.log
set -uo pipefail

usage="usage: sbatch [--array=0-N-1] corvane-segments.sbatch RESULTS_DIR MEDIA [SPEC...]"
results=${1:?$usage}
media=${2:?$usage}
shift 2
corvane=${CORVANE:-corvane}

if [ -n "${SLURM_ARRAY_TASK_ID:-}" ]; then
  mkdir -p "$results" || exit 1
  checks=()
  [ -n "${CORVANE_QC_CHECKS:-}" ] && checks=(--checks "$CORVANE_QC_CHECKS")
  exec "$corvane" qc --segment "$((SLURM_ARRAY_TASK_ID + 1))/${SLURM_ARRAY_TASK_COUNT:?not an array task}" \
    "${checks[@]}" --out "$results/segment-%i.json" "$media"
fi

[ $# -gt 0 ] || { echo "$usage: the merge validates against at least one SPEC" >&2; exit 3; }
shopt -s nullglob
parts=("$results"/segment-*.json)
[ ${#parts[@]} -gt 0 ] || { echo "no segment-*.json in $results" >&2; exit 3; }
"$corvane" qc merge --out "$results/merged.json" "${parts[@]}" || exit 3
# shellcheck disable=SC2086 # the options are words on purpose
"$corvane" validate --qc-from "$results/merged.json" --json ${CORVANE_VALIDATE_OPTIONS:-} "$media" "$@" \
  >"$results/validation.json"
status=$?
echo "corvane validate ended with $status"
exit "$status"
