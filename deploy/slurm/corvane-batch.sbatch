#!/bin/bash
# One shard of a batch validation, as one task of a Slurm job array. Slurm
# gives each task SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT, and
# `corvane batch` takes its share of the sorted input list from them, so every
# task lists the same inputs and each validates a different part of them.
#
#   sbatch --array=0-N-1 corvane-batch.sbatch RESULTS_DIR [BATCH OPTIONS] INPUT...
#
# RESULTS_DIR must be reachable from every node (a shared file system). Task
# I writes RESULTS_DIR/results-I.jsonl; `corvane-merge.sbatch` joins them.
# The shards file nothing into a history database (SQLite is not safe over
# network file systems); the merge can, on the machine that owns the history.
# A task that is run again (a requeue after a node failure) resumes its own
# file instead of starting over.
#
# Verdicts are results, not failures: a task that validated its share (even
# with FAIL verdicts or files that could not be analysed) ends with 0, so a
# merge waiting with --dependency=afterok runs. Any other status (bad
# options, a missing input, an interruption) fails the task and the merge
# never starts.
#SBATCH --job-name=corvane-batch
#SBATCH --cpus-per-task=2
#SBATCH --output=corvane-batch-%A_%a.log
set -uo pipefail

results=${1:?usage: sbatch --array=0-N-1 corvane-batch.sbatch RESULTS_DIR [BATCH OPTIONS] INPUT...}
shift
corvane=${CORVANE:-corvane}
mkdir -p "$results" || exit 1

"$corvane" batch --no-record --resume -j "${SLURM_CPUS_PER_TASK:-2}" \
  --out "$results/results-%i.jsonl" "$@"
status=$?
# 0 PASS, 1 WARN, 2 FAIL, 3 some file could not be analysed: all validated.
[ "$status" -le 3 ] && exit 0
exit "$status"
