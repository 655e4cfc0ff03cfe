"""Holds the shards of a batch split over a cluster against the same batch run
on one machine: every file in exactly one shard, each with the verdict,
counts and error the single run gave it, and the merge's CSV and JUnit files
listing each file once with that verdict.

usage: compare_results.py MEDIA_COUNT SINGLE.jsonl SUMMARY.csv JUNIT.xml SHARD.jsonl...
Prints what differs and exits 1, or exits 0."""

import csv
import json
import re
import sys
import xml.etree.ElementTree as ET


def lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def outcome(line):
    return {key: line.get(key) for key in ("verdict", "counts", "first_failure")} | {"error": bool(line.get("error"))}


def main():
    media_count, single_path, csv_path, junit_path, *shard_paths = sys.argv[1:]
    problems = []

    single = {line["path"]: outcome(line) for line in lines(single_path)}
    if len(single) != int(media_count):
        problems.append(f"the single batch took {len(single)} files, not {media_count}: {sorted(single)}")
    # The delivery is made to show every outcome; shards that lose one of
    # them would otherwise go unseen.
    kinds = {"error" if o["error"] else o["verdict"] for o in single.values()}
    if kinds != {"PASS", "WARN", "FAIL", "error"}:
        problems.append(f"the single batch gave {sorted(map(str, kinds))}, not every verdict and an error")

    seen = {}
    for shard_path in shard_paths:
        index = int(re.search(r"results-(\d+)\.jsonl$", shard_path).group(1))
        for line in lines(shard_path):
            path = line["path"]
            if path in seen:
                problems.append(f"{path} is in {seen[path]} and in {shard_path}")
            seen[path] = shard_path
            if line.get("shard") != f"{index}/{len(shard_paths)}":
                problems.append(f"{path} in {shard_path} says it is of shard {line.get('shard')}")
            if path not in single:
                problems.append(f"{path} is in {shard_path} but not in the single batch")
            elif outcome(line) != single[path]:
                problems.append(f"{path}: {outcome(line)} in {shard_path}, {single[path]} alone")
    for path in single.keys() - seen.keys():
        problems.append(f"{path} is in no shard")
    empty = [p for p in shard_paths if not lines(p)]
    if empty:
        problems.append(f"shards with no file: {empty}")

    with open(csv_path, encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    csv_paths = [row["file"] for row in rows]
    if sorted(csv_paths) != sorted(single):
        problems.append(f"the CSV lists {sorted(csv_paths)}, not {sorted(single)}")
    for row in rows:
        want = single.get(row["file"])
        if want and row["verdict"] != (want["verdict"] or ""):
            problems.append(f"the CSV gives {row['file']} {row['verdict']!r}, the single batch {want['verdict']}")

    # One spec: one test case per file.
    cases = [case.get("classname") for case in ET.parse(junit_path).getroot().iter("testcase")]
    if sorted(cases) != sorted(single):
        problems.append(f"the JUnit test cases are {sorted(cases)}, not one per file")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
