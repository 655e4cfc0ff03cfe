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
    return {"verdict": line.get("verdict"), "counts": line.get("counts"), "error": bool(line.get("error"))}


def main():
    media_count, single_path, csv_path, junit_path, *shard_paths = sys.argv[1:]
    problems = []

    single = {line["path"]: outcome(line) for line in lines(single_path)}
    if len(single) != int(media_count):
        problems.append(f"the single batch took {len(single)} files, not {media_count}: {sorted(single)}")

    seen = {}
    for shard_path in shard_paths:
        index = int(re.search(r"results-(\d+)\.jsonl$", shard_path).group(1))
        for line in lines(shard_path):
            path = line["path"]
            if path in seen:
                problems.append(f"{path} is in {seen[path]} and in {shard_path}")
            seen[path] = shard_path
            if line.get("shard", {}).get("index", index) != index:
                problems.append(f"{path} in {shard_path} says it is of shard {line['shard']}")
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
    path_key = next((k for k in ("path", "file") if rows and k in rows[0]), None)
    if path_key is None or not rows or "verdict" not in rows[0]:
        problems.append(f"the CSV has no path and verdict columns: {rows[:1]}")
    else:
        csv_paths = [row[path_key] for row in rows]
        if sorted(csv_paths) != sorted(single):
            problems.append(f"the CSV lists {sorted(csv_paths)}, not {sorted(single)}")
        for row in rows:
            want = single.get(row[path_key])
            if want and not want["error"] and row["verdict"] != want["verdict"]:
                problems.append(f"the CSV gives {row[path_key]} {row['verdict']}, the single batch {want['verdict']}")

    cases = ET.parse(junit_path).getroot().iter("testcase")
    names = [case.get("classname", "") + " " + case.get("name", "") for case in cases]
    for path in single:
        if sum(path in name for name in names) != 1:
            problems.append(f"{path} is not in exactly one JUnit test case: {names}")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
