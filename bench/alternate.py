#!/usr/bin/env python3
"""Two commands run in turn, round after round, so that a shared machine's
changing load falls on both alike; prints each one's median wall time and the
median of the per-round ratios (first / second).

usage: bench/alternate.py ROUNDS NAME_A "COMMAND A" NAME_B "COMMAND B"
Each command is split on blanks (no shell) and its output discarded.
"""
import os
import statistics
import sys
import time


def run(argv):
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed


def main():
    rounds = int(sys.argv[1])
    name_a, argv_a, name_b, argv_b = sys.argv[2], sys.argv[3].split(), sys.argv[4], sys.argv[5].split()
    for _ in range(3):  # warm the caches
        run(argv_a)
        run(argv_b)
    a, b = [], []
    for i in range(rounds):
        # Which goes first alternates too, so neither always runs after the other.
        if i % 2:
            b.append(run(argv_b))
            a.append(run(argv_a))
        else:
            a.append(run(argv_a))
            b.append(run(argv_b))
    ratio = statistics.median(x / y for x, y in zip(a, b))
    print(f"{name_a:<28} median {statistics.median(a) * 1000:8.2f} ms")
    print(f"{name_b:<28} median {statistics.median(b) * 1000:8.2f} ms")
    print(f"per-round ratio {name_a} / {name_b}: median {ratio:.3f} over {rounds} rounds")


main()
