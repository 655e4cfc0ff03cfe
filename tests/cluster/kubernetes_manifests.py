"""The Kubernetes manifests in deploy/kubernetes, read as YAML and held to
what makes the split batch come out whole: an Indexed Job whose pod count
and shard count agree, the masters mounted read-only, shard outputs on the
results volume under a name the merge Job reads, and one image for both.

usage: kubernetes_manifests.py DEPLOY_KUBERNETES_DIR"""

import glob
import os
import re
import sys

import yaml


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

    print("\n".join(problems) if problems else f"{shard_name} and {merge_name} fit together")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
