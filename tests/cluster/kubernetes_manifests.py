"""The Kubernetes manifests in deploy/kubernetes, read as YAML and held to
what makes the split batch come out whole: an Indexed Job whose pod count
and shard count agree, the masters mounted read-only, shard outputs on the
results volume under a name the merge Job reads, and one image for both.
Then each pod's command runs here as the pod would run it (no cluster):
every index with its JOB_COMPLETION_INDEX, the volumes and the image's
paths as folders of a scratch directory, the real `corvane` on the PATH,
and the merge after them, which must find a small generated delivery whole.

The same for one master's QC in segments: an Indexed Job whose pod count
and segment count agree over the same master as its merge Job, whose
validation from the merged parts must give the verdicts of a local
`corvane validate --qc` of that master.

usage: kubernetes_manifests.py DEPLOY_KUBERNETES_DIR CORVANE_BINARY SPECS_DIR"""

import csv
import glob
import json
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


def check_batch(shard_name, shard, merge_name, merge):
    problems = []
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
    problems += check_results(shard_name, pod, merge_name, merge["spec"]["template"]["spec"], "batch merge", "shards")

    if not problems:
        problems = run_locally(shard, merge, sys.argv[2], sys.argv[3])
    return problems


def check_results(part_name, pod, merge_name, merge_pod, merge_verb, parts_word):
    """The parts written (--out with %i) to a writable mount that the merge
    has on the same claim, the merge reading them all, in the same image."""
    problems = []
    command = script(pod)
    out = re.search(r"--out '?(\S+?)'?\s", command)
    if not out or "%i" not in out.group(1):
        problems.append(f"{part_name}: no --out with %i: {command}")
    else:
        out_dir, out_name = os.path.split(out.group(1))
        if mounts(pod).get(out_dir, (True,))[0]:
            problems.append(f"{part_name}: {out_dir} is not a writable mount")
        claim = lambda m: ((m.get(out_dir) or (0, {}))[1] or {}).get("persistentVolumeClaim", {}).get("claimName")
        if claim(mounts(merge_pod)) is None or claim(mounts(merge_pod)) != claim(mounts(pod)):
            problems.append(f"{merge_name}: the results claim is not mounted at {out_dir} as the {parts_word} have it")
        pattern = os.path.join(out_dir, out_name.replace("%i", "*"))
        if not re.search(rf"{merge_verb}\b.*" + re.escape(pattern), script(merge_pod), re.S):
            problems.append(f"{merge_name}: the merge does not read {pattern}: {script(merge_pod)}")
    if merge_pod["containers"][0]["image"] != pod["containers"][0]["image"]:
        problems.append(f"{merge_name}: another image than the {parts_word}'")
    return problems


def env_of(pod):
    return {e["name"]: e["value"] for e in pod["containers"][0].get("env", [])}


def check_segments(part_name, part, merge_name, merge):
    problems = []
    spec, pod = part["spec"], part["spec"]["template"]["spec"]
    merge_pod = merge["spec"]["template"]["spec"]
    command, merge_command = script(pod), script(merge_pod)
    env, merge_env = env_of(pod), env_of(merge_pod)
    if not re.search(r"--segment \S*JOB_COMPLETION_INDEX", command):
        problems.append(f"{part_name}: the segment is not the pod's JOB_COMPLETION_INDEX: {command}")
    if str(spec.get("completions")) != env.get("SEGMENTS"):
        problems.append(f"{part_name}: completions {spec.get('completions')} and SEGMENTS {env.get('SEGMENTS')} differ")
    if spec.get("parallelism", 1) > spec.get("completions", 1):
        problems.append(f"{part_name}: parallelism above completions")
    if pod.get("restartPolicy") not in ("Never", "OnFailure"):
        problems.append(f"{part_name}: a Job's pods restart Never or OnFailure")
    master = env.get("MASTER", "")
    if master != merge_env.get("MASTER"):
        problems.append(f"{merge_name}: validates {merge_env.get('MASTER')}, the segments decode {master!r}")
    for name, p in ((part_name, pod), (merge_name, merge_pod)):
        held = [path for path, (read_only, _) in mounts(p).items() if read_only and master.startswith(path + "/")]
        if not held:
            problems.append(f"{name}: the master {master!r} is on no read-only mount: {mounts(p)}")
    problems += check_results(part_name, pod, merge_name, merge_pod, "qc merge", "segments")
    if not re.search(r"validate --qc-from \S+", merge_command):
        problems.append(f"{merge_name}: no validation from the merged record: {merge_command}")
    if not problems:
        problems = run_segments_locally(part, merge, sys.argv[2], sys.argv[3])
    return problems


def verdicts(validation):
    """Each report's overall and its results' statuses, by check label."""
    return [(r["overall"], [(c["label"], c["status"]) for c in r["results"]]) for r in validation["reports"]]


def run_segments_locally(part, merge, corvane, specs_dir):
    """The pods' commands over a generated master of a little over two
    minutes (four spans of 31 s), with a black gap and a freeze
    astride the seams, then the merge; the problems seen."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="corvane_k8s.") as scratch:
        os.makedirs(os.path.join(scratch, "bin"))
        os.symlink(os.path.abspath(corvane), os.path.join(scratch, "bin", "corvane"))
        pod, merge_pod = part["spec"]["template"]["spec"], merge["spec"]["template"]["spec"]
        paths = {IMAGE_SPECS_DIR: specs_dir, "/tmp": os.path.join(scratch, "tmp"),
                 "/dev/termination-log": os.path.join(scratch, "termination-log")}
        for p in (pod, merge_pod):
            for mount in p["containers"][0].get("volumeMounts", []):
                paths[mount["mountPath"]] = os.path.join(scratch, "volumes", mount["name"])
        for folder in paths.values():
            if not folder.endswith("termination-log"):
                os.makedirs(folder, exist_ok=True)
        master_dir, master_name = os.path.split(env_of(pod)["MASTER"])
        master = os.path.join(paths[master_dir], master_name)
        # 124 s cut in four: seams at 31.0, 62.0 and 93.0 s; black from
        # 29.5 s, the picture of 60 s held for 6 s, silence from 90 s.
        picture = ("testsrc2=s=160x90:r=25:d=124,loop=loop=150:size=1:start=1500,setpts=N/25/TB,"
                   "trim=duration=124,drawbox=t=fill:c=black:enable='between(t,29.5,33)'")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", picture, "-f", "lavfi", "-i",
                        "sine=f=1000:sample_rate=48000:d=124,volume=enable='between(t,90,95)':volume=0",
                        "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                        "-c:a", "pcm_s24le", master], check=True)

        for index in range(part["spec"]["completions"]):
            status, output = run_pod(pod, index, paths, scratch)
            if status != 0:
                problems.append(f"the segment pod of index {index} ended with {status}:\n{output}")
        status, output = run_pod(merge_pod, None, paths, scratch)
        if status != 0:
            problems.append(f"the merge pod ended with {status}:\n{output}")
        results = glob.glob(os.path.join(scratch, "volumes", "*", "validation.json"))
        try:
            merged = json.load(open(os.path.join(os.path.dirname(results[0]), "merged.json")))
            cluster = json.load(open(results[0]))
        except (IndexError, OSError, ValueError) as e:
            problems.append(f"no merged record and validation on the results volume ({e}):\n{output}")
            return problems
        if merged.get("count") != part["spec"]["completions"]:
            problems.append(f"the merged record counts {merged.get('count')} segments")
        specs = [os.path.join(specs_dir, os.path.basename(s))
                 for s in re.findall(re.escape(IMAGE_SPECS_DIR) + r"/\S+\.json", script(merge_pod))]
        local = subprocess.run([corvane, "validate", "--qc", "--json", master] + specs, capture_output=True,
                               text=True, timeout=300, env=dict(os.environ, HOME=paths["/tmp"],
                                                                CORVANE_HISTORY_DB=os.path.join(scratch, "h.db")))
        message = open(paths["/dev/termination-log"]).read() if os.path.exists(paths["/dev/termination-log"]) else ""
        if f"ended with {local.returncode}" not in message:
            problems.append(f"the merge's termination message is {message!r}, the local validation ended with "
                            f"{local.returncode}")
        if verdicts(cluster) != verdicts(json.loads(local.stdout)):
            problems.append(f"the cluster's verdicts {verdicts(cluster)} are not the local validation's "
                            f"{verdicts(json.loads(local.stdout))}")
        if merged["qc"]["freeze_segment_count"] != 1 or merged["qc"]["black_segment_count"] != 1:
            problems.append(f"the merged QC does not see the one freeze and the one black gap: {merged['qc']}")
    return problems


def main():
    problems = []
    pipelines = {}
    for name, doc in jobs(sys.argv[1]):
        if doc.get("apiVersion") != "batch/v1" or doc.get("kind") != "Job":
            problems.append(f"{name}: {doc.get('kind')} {doc.get('apiVersion')} is not a batch/v1 Job")
            continue
        command = script(doc["spec"]["template"]["spec"])
        pipeline = "batch" if "corvane batch" in command else "segments" if "corvane qc" in command else name
        role = "parts" if doc["spec"].get("completionMode") == "Indexed" else "merge"
        pipelines.setdefault(pipeline, {}).setdefault(role, []).append((doc["metadata"]["name"], doc))
    for pipeline, check in (("batch", check_batch), ("segments", check_segments)):
        roles = pipelines.get(pipeline, {})
        if [len(roles.get(r, [])) for r in ("parts", "merge")] != [1, 1]:
            problems.append(f"{pipeline}: want one Indexed Job and one merge Job, found {roles}")
            continue
        (part_name, part), = roles["parts"]
        (merge_name, merge), = roles["merge"]
        found = check(part_name, part, merge_name, merge)
        problems += found
        if not found:
            print(f"{part_name} and {merge_name} fit together and run")
    if set(pipelines) - {"batch", "segments"}:
        problems.append(f"Jobs of no known pipeline: {sorted(set(pipelines) - {'batch', 'segments'})}")
    print("\n".join(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
