#!/usr/bin/env bash
# What cutting a master's QC into segments decoded at once gains, on 2, 4, 8
# and 15 cores (the process pinned with taskset, so that the segments by
# cores see that many): `corvane qc --segments 1` (the single pass), `corvane
# qc` (segments by cores) and the floor, FFmpeg decoding the file and
# nothing else, run in turn round after round (the order rotating) on a
# 10-minute 1080p25 H.264 + AAC master and a 2-minute UHD HEVC 10-bit one.
# Prints median wall times, the ratios segments/single and segments/floor
# (medians of the per-round ratios) and the peak memory of each command: of
# the whole process tree (the sum of the RSS of the command and all its
# children, sampled every 100 ms from /proc) and of its largest single
# process (what /usr/bin/time reports).
#
# usage: bench/qc_segments.sh [BUILD_DIR] [ROUNDS] [CORES...]   (defaults: build, 2, 2 4 8 15)
# The masters are made once into $CORVANE_BENCH_CACHE (default
# /tmp/corvane-bench); that takes minutes.
# goals: segments/single at most 0.35 on 15 cores and 0.65 on 4;
# segments at most 1.3 times the floor.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-2}
shift $(($# > 2 ? 2 : $#))
cores=("$@")
[ ${#cores[@]} -gt 0 ] || cores=(2 4 8 15)
corvane=$(cd "$build" && pwd)/corvane
ffmpeg=$(command -v ffmpeg)
source bench/long_masters.sh

python3 - "$rounds" "$corvane" "$ffmpeg" "$hd" "$uhd" -- "${cores[@]}" <<'PY'
import os
import statistics
import sys
import threading
import time

rounds, corvane, ffmpeg = int(sys.argv[1]), sys.argv[2], sys.argv[3]
split = sys.argv.index("--")
masters, core_counts = sys.argv[4:split], [int(c) for c in sys.argv[split + 1:]]


def tree_rss_kib(root):
    """The sum of the RSS of `root` and all its descendants, from /proc."""
    children, rss = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        pid, ppid = int(entry), int(fields[1])
        children.setdefault(ppid, []).append(pid)
        rss[pid] = int(fields[21]) * os.sysconf("SC_PAGESIZE") // 1024
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += rss.get(pid, 0)
        todo += children.get(pid, [])
    return total


def run(argv, n):
    """(wall seconds, peak tree RSS KiB, largest single process RSS KiB)."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    peak = [0]
    done = threading.Event()
    try:
        start = time.perf_counter()
        pid = os.posix_spawn("/usr/bin/taskset", ["taskset", "-c", f"0-{n - 1}"] + argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])

        def sample():
            while not done.wait(0.1):
                peak[0] = max(peak[0], tree_rss_kib(pid))

        sampler = threading.Thread(target=sample)
        sampler.start()
        # wait4's ru_maxrss is the largest of the child and the descendants
        # it waited for: the figure /usr/bin/time prints.
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
        done.set()
        sampler.join()
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed, peak[0], usage.ru_maxrss


commands = {
    "single": lambda m: [corvane, "qc", "--segments", "1", m],
    "segments": lambda m: [corvane, "qc", m],
    "floor": lambda m: [ffmpeg, "-nostdin", "-v", "error", "-i", m, "-f", "null", "-"],
}
names = list(commands)
rows = []
for master in masters:
    for n in core_counts:
        runs = {name: [] for name in names}
        for r in range(rounds):
            # Each round starts with another command, so that none always
            # follows the same one.
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                runs[name].append(run(commands[name](master), n))
        med = {name: statistics.median(t for t, _, _ in runs[name]) for name in names}
        ratio = lambda a, b: statistics.median(x[0] / y[0] for x, y in zip(runs[a], runs[b]))
        rows.append((os.path.basename(master), n, med, ratio("segments", "single"), ratio("segments", "floor"),
                     {name: (max(p for _, p, _ in runs[name]), max(s for _, _, s in runs[name])) for name in names}))
        print(f"  {os.path.basename(master)} on {n} cores: " +
              ", ".join(f"{name} {med[name]:.1f} s" for name in names), file=sys.stderr, flush=True)

print(f"\nmedians of {rounds} rounds; memory: peak of the process tree / largest single process, MiB")
print(f"{'master':<28}{'cores':>5}{'single s':>10}{'segments s':>11}{'floor s':>9}"
      f"{'seg/single':>11}{'seg/floor':>10}   {'single MiB':>11} {'segments MiB':>13} {'floor MiB':>11}")
for master, n, med, to_single, to_floor, memory in rows:
    mib = lambda name: f"{memory[name][0] // 1024}/{memory[name][1] // 1024}"
    print(f"{master:<28}{n:>5}{med['single']:>10.1f}{med['segments']:>11.1f}{med['floor']:>9.1f}"
          f"{to_single:>11.3f}{to_floor:>10.3f}   {mib('single'):>11} {mib('segments'):>13} {mib('floor'):>11}")
goals = {15: 0.35, 4: 0.65}
for master, n, _, to_single, to_floor, _ in rows:
    if n in goals and to_single > goals[n]:
        print(f"goal missed: {master} on {n} cores, segments/single {to_single:.3f} > {goals[n]}")
    if to_floor > 1.3:
        print(f"goal missed: {master} on {n} cores, segments/floor {to_floor:.3f} > 1.3")
PY
