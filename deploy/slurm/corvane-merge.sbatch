#!/bin/bash
# Joins the shards of a batch validation once every array task has ended
# well: submit it with --dependency=afterok:ARRAY_JOB_ID.
#
#   sbatch --dependency=afterok:JOB corvane-merge.sbatch RESULTS_DIR [MERGE OPTIONS]
#
# The merge checks that every input file is there exactly once and that all
# shards checked the same targets over the same input list. It leaves
# RESULTS_DIR/summary.csv and RESULTS_DIR/junit.xml, prints the summary table
# into this job's log, and ends with the worst verdict as its status (0 PASS,
# 1 WARN, 2 FAIL, 3 a file could not be analysed), which `sacct` shows.
#SBATCH --job-name=corvane-merge
#SBATCH --output=corvane-merge-%j.log
set -uo pipefail

results=${1:?usage: sbatch --dependency=afterok:JOB corvane-merge.sbatch RESULTS_DIR [MERGE OPTIONS]}
shift
corvane=${CORVANE:-corvane}

shopt -s nullglob
shards=("$results"/results-*.jsonl)
[ ${#shards[@]} -gt 0 ] || { echo "no results-*.jsonl in $results" >&2; exit 1; }
exec "$corvane" batch merge --csv "$results/summary.csv" --junit "$results/junit.xml" "$@" "${shards[@]}"
