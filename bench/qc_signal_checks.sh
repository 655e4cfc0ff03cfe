#!/usr/bin/env bash
# What the signal analyses cost the QC pass: `corvane qc --checks all`
# (levels and gamut, flashing and patterns, interlace, bars, the sound
# checks) against `corvane qc` (today's pass), run in turn round after round
# (which goes first alternating) on the 10-minute 1080p25 H.264 + AAC
# master and the 2-minute UHD HEVC 10-bit one, on all the cores and pinned
# to 4 with taskset. Prints the median wall times, the median of the
# per-round ratios (checks / today) and each command's CPU use, user + sys
# over wall time (of the command and all its children).
#
# usage: bench/qc_signal_checks.sh [BUILD_DIR] [ROUNDS] [CORES...]   (defaults: build, 3, all 4)
# The masters are made once into $CORVANE_BENCH_CACHE (default
# /tmp/corvane-bench) by bench/long_masters.sh; that takes minutes.
# goal: a ratio of at most 1.15.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-3}
shift $(($# > 2 ? 2 : $#))
cores=("$@")
[ ${#cores[@]} -gt 0 ] || cores=(all 4)
corvane=$(cd "$build" && pwd)/corvane
source bench/long_masters.sh

python3 - "$rounds" "$corvane" "$hd" "$uhd" -- "${cores[@]}" <<'PY'
import os
import statistics
import sys
import time

rounds, corvane = int(sys.argv[1]), sys.argv[2]
split = sys.argv.index("--")
masters, core_counts = sys.argv[3:split], sys.argv[split + 1:]


def run(argv, cpus):
    """Wall time and user+sys seconds of the command and all its children."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            if cpus:
                os.sched_setaffinity(0, cpus)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.execv(argv[0], argv)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed with status {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime


for count in core_counts:
    cpus = None if count == "all" else set(range(int(count)))
    label = f"{os.cpu_count()} cores" if cpus is None else f"{count} cores"
    for master in masters:
        today = [corvane, "qc", master]
        checks = [corvane, "qc", "--checks", "all", master]
        run(today, cpus)  # warm the cache
        walls = {"checks": [], "today": []}
        cpu = {"checks": [], "today": []}
        ratios = []
        for i in range(rounds):
            order = [("checks", checks), ("today", today)] if i % 2 == 0 else [("today", today), ("checks", checks)]
            got = {}
            for name, argv in order:
                wall, used = run(argv, cpus)
                walls[name].append(wall)
                cpu[name].append(used / wall)
                got[name] = wall
            ratios.append(got["checks"] / got["today"])
        print(f"{label}, {os.path.basename(master)}: checks {statistics.median(walls['checks']):.2f} s "
              f"(CPU {statistics.median(cpu['checks']):.2f} cores), today {statistics.median(walls['today']):.2f} s "
              f"(CPU {statistics.median(cpu['today']):.2f} cores), checks/today {statistics.median(ratios):.3f}",
              flush=True)
PY
