"""The Kubernetes manifests in deploy/kubernetes, read as YAML and held to
what makes the split batch come out whole: an Indexed Job whose pod count
and shard count agree, the masters mounted read-only, shard outputs on the
results volume under a name the merge Job reads, and one image for both.
Then each pod's command runs here as the pod would run it (no cluster):
every index with its JOB_COMPLETION_INDEX, the volumes and the image's
paths as folders of a scratch directory, the real `corvane` on the PATH,
and the merge after them, which must find a small generated delivery whole.

usage: kubernetes_manifests.py DEPLOY_KUBERNETES_DIR CORVANE_BINARY SPECS_DIR"""

import csv
import glob
import os
import re
import subprocess
import sys
import tempfile

import yaml

# Where the image's package puts the example specs.
IMAGE_SPECS_DIR = "/usr/share/corvane/specs"


def jobs(folder):
    docs = []
    for path in sorted(glob.glob(os.path.join(folder, "*.yaml"))):
        with open(path, encoding="utf-8") as f:
            docs += [(os.path.basename(path), doc) for doc in yaml.safe_load_all(f) if doc]
    return docs


def mounts(pod):
    """{mount path: (read-only mount, volume)} of the pod's first container."""
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    return {m["mountPath"]: (m.get("readOnly", False), volumes.get(m["name"]))
            for m in pod["containers"][0].get("volumeMounts", [])}


def script(pod):
    container = pod["containers"][0]
    return " ".join(container.get("command", []) + container.get("args", []))


def run_pod(pod, index, paths, scratch):
    """Runs the pod's command with its mounts and image paths mapped into
    `scratch`; returns (status, output)."""
    container = pod["containers"][0]
    command = container["command"] + container.get("args", [])
    # Whole paths only: /results in /results/results-0.jsonl once.
    any_path = "|".join(map(re.escape, sorted(paths, key=len, reverse=True)))
    pattern = re.compile(rf"(?<![\w./-])({any_path})(?=/|$|[\s'\"])", re.M)
    mapped = lambda text: pattern.sub(lambda m: paths[m.group(1)], text)
    env = {"PATH": os.path.join(scratch, "bin") + os.pathsep + os.environ["PATH"]}
    env.update({e["name"]: mapped(e["value"]) for e in container.get("env", [])})
    if index is not None:
        env["JOB_COMPLETION_INDEX"] = str(index)
    done = subprocess.run([mapped(part) for part in command], env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


def run_locally(shard, merge, corvane, specs_dir):
    """The pods' commands against a generated delivery; the problems seen."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="corvane_k8s.") as scratch:
        os.makedirs(os.path.join(scratch, "bin"))
        os.symlink(os.path.abspath(corvane), os.path.join(scratch, "bin", "corvane"))
        pod = shard["spec"]["template"]["spec"]
        merge_pod = merge["spec"]["template"]["spec"]
        paths = {IMAGE_SPECS_DIR: specs_dir, "/tmp": os.path.join(scratch, "tmp"),
                 "/dev/termination-log": os.path.join(scratch, "termination-log")}
        for p in (pod, merge_pod):
            for mount in p["containers"][0].get("volumeMounts", []):
                paths[mount["mountPath"]] = os.path.join(scratch, "volumes", mount["name"])
        for folder in paths.values():
            if not folder.endswith("termination-log"):
                os.makedirs(folder, exist_ok=True)
        masters = [m for m in pod["containers"][0]["volumeMounts"] if m.get("readOnly")][0]
        delivery = paths[masters["mountPath"]]
        for n, (seconds, level) in enumerate([(3, -23), (1, -33), (2, -23), (4, -40), (1, -10)]):
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            f"aevalsrc=exprs='pow(10,{level}/20)*sin(2*PI*1000*t)':s=48000:d={seconds}",
                            os.path.join(delivery, f"reel {n}.wav")], check=True)

        for index in range(shard["spec"]["completions"]):
            status, output = run_pod(pod, index, paths, scratch)
            if status != 0:
                problems.append(f"the pod of index {index} ended with {status}:\n{output}")
        status, output = run_pod(merge_pod, None, paths, scratch)
        if status != 0:
            problems.append(f"the merge pod ended with {status}:\n{output}")
        message = open(paths["/dev/termination-log"]).read() if os.path.exists(paths["/dev/termination-log"]) else ""
        if "ended with 2" not in message:
            problems.append(f"the merge's termination message is {message!r}, not its FAIL status")
        csv_files = glob.glob(os.path.join(scratch, "volumes", "*", "summary.csv"))
        rows = list(csv.DictReader(open(csv_files[0]))) if csv_files else []
        names = sorted(os.path.basename(row["file"]) for row in rows)
        if names != [f"reel {n}.wav" for n in range(5)]:
            problems.append(f"the merged summary lists {names}:\n{output}")
    return problems


def main():
    problems = []
    docs = jobs(sys.argv[1])
    by_role = {}
    for name, doc in docs:
        if doc.get("apiVersion") != "batch/v1" or doc.get("kind") != "Job":
            problems.append(f"{name}: {doc.get('kind')} {doc.get('apiVersion')} is not a batch/v1 Job")
            continue
        role = "shard" if doc["spec"].get("completionMode") == "Indexed" else "merge"
        by_role.setdefault(role, []).append((name, doc))
    if [len(by_role.get(r, [])) for r in ("shard", "merge")] != [1, 1]:
        problems.append(f"want one Indexed Job and one merge Job, found {by_role}")
        print("\n".join(problems))
        return 1

    (shard_name, shard), = by_role["shard"]
    (merge_name, merge), = by_role["merge"]
    spec, pod = shard["spec"], shard["spec"]["template"]["spec"]
    command = script(pod)
    shards = re.search(r"--shards (\d+)", command)
    if not shards or int(shards.group(1)) != spec.get("completions"):
        problems.append(f"{shard_name}: completions {spec.get('completions')} and the command's shard count differ: {command}")
    if spec.get("parallelism", 1) > spec.get("completions", 1):
        problems.append(f"{shard_name}: parallelism above completions")
    if pod.get("restartPolicy") not in ("Never", "OnFailure"):
        problems.append(f"{shard_name}: a Job's pods restart Never or OnFailure")

    shard_mounts = mounts(pod)
    inputs = [path for path, (read_only, _) in shard_mounts.items() if read_only]
    masters = [path for path in inputs if re.search(rf"\s{re.escape(path)}(/\S*)?\s*$", command, re.M)]
    if not masters:
        problems.append(f"{shard_name}: no read-only mount is the batch's input: {shard_mounts} / {command}")
    for path in masters:
        volume = shard_mounts[path][1] or {}
        claim = volume.get("persistentVolumeClaim")
        if claim is not None and not claim.get("readOnly"):
            problems.append(f"{shard_name}: the masters' claim is not read-only")
    out = re.search(r"--out '?(\S+?)'?\s", command)
    if not out or "%i" not in out.group(1):
        problems.append(f"{shard_name}: no --out with %i: {command}")
    else:
        out_dir, out_name = os.path.split(out.group(1))
        if shard_mounts.get(out_dir, (True,))[0]:
            problems.append(f"{shard_name}: {out_dir} is not a writable mount")
        merge_pod = merge["spec"]["template"]["spec"]
        merge_mounts = mounts(merge_pod)
        claim = lambda m, d: ((m.get(d) or (0, {}))[1] or {}).get("persistentVolumeClaim", {}).get("claimName")
        if claim(merge_mounts, out_dir) is None or claim(merge_mounts, out_dir) != claim(shard_mounts, out_dir):
            problems.append(f"{merge_name}: the results claim is not mounted at {out_dir} as the shards have it")
        pattern = os.path.join(out_dir, out_name.replace("%i", "*"))
        if not re.search(r"batch merge\b.*" + re.escape(pattern), script(merge_pod), re.S):
            problems.append(f"{merge_name}: the merge does not read {pattern}: {script(merge_pod)}")
        if merge_pod["containers"][0]["image"] != pod["containers"][0]["image"]:
            problems.append(f"{merge_name}: another image than the shards'")

    if not problems:
        problems = run_locally(shard, merge, sys.argv[2], sys.argv[3])
    print("\n".join(problems) if problems else f"{shard_name} and {merge_name} fit together and run")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
