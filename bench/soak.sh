#!/usr/bin/env bash
# Resident memory of `corvane serve` under a long mixed load, on temporary
# state: 8 validations at once (format and loudness of a 2-second file, each
# started again as soon as it answers), one batch over a folder of 40 such
# files (started again when it ends), and 200 GET reads per second spread
# over the read routes, for SOAK_MINUTES minutes. The server's VmRSS is
# sampled every second (into BUILD_DIR/bench/soak/samples.txt). Prints the
# peak after the first minute and at the end, and their ratio: the goal is at most 1.5, since the load is the same
# all along and only the history grows. Exits 1 when the ratio is above it.
#
# usage: bench/soak.sh [BUILD_DIR]   (default: build)
#        SOAK_MINUTES=N (default 10; at least 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corvane="$(realpath "$build")/corvane"
minutes=${SOAK_MINUTES:-10}
media="$(realpath -m "$build/bench")/soak"
mkdir -p "$media/batch"
sample="$media/clip.mp4"
if [ ! -s "$sample" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=320x240:r=25:d=2" -f lavfi -i "sine=f=997:sample_rate=48000:d=2" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$sample.tmp.mp4"
  mv "$sample.tmp.mp4" "$sample"
fi
for i in $(seq -w 1 40); do [ -s "$media/batch/clip_$i.mp4" ] || cp "$sample" "$media/batch/clip_$i.mp4"; done

source bench/start_server.sh

python3 - "$url" "$server" "$minutes" "$sample" "$media/batch" "$media/samples.txt" <<'PY'
import json, sys, threading, time, urllib.request

url, server, minutes, sample, folder, samples_file = sys.argv[1:7]
minutes = max(2.0, float(minutes))
end = time.monotonic() + minutes * 60
counts = {"validations": 0, "batches": 0, "reads": 0, "errors": 0}
lock = threading.Lock()

def count(key):
    with lock:
        counts[key] += 1

def call(path, body=None, timeout=120):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + path, data=data, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except Exception:
        count("errors")
        return None

def validations():
    while time.monotonic() < end:
        if call("/api/validate", {"path": sample, "library": ["website-h264-2026"]}) is not None:
            count("validations")

def batches():
    while time.monotonic() < end:
        started = call("/api/batch", {"folder": folder, "library": ["website-h264-2026"]})
        job = started and started.get("job")
        if not job:
            time.sleep(1)
            continue
        while time.monotonic() < end:
            state = call("/api/batch?job=" + job + "&since=1000000")
            if not state or state.get("state") != "running":
                break
            time.sleep(0.5)
        count("batches")

READS = ["/api/version", "/api/history/projects", "/api/jobs", "/api/target-sets", "/api/prefs", "/api/specs",
         "/api/history/search?q=clip"]

def reads(offset, per_second):
    n = offset
    next_at = time.monotonic()
    while time.monotonic() < end:
        call(READS[n % len(READS)], timeout=30)
        count("reads")
        n += 1
        next_at += 1.0 / per_second
        time.sleep(max(0.0, next_at - time.monotonic()))

def rss_kb():
    with open(f"/proc/{server}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0

workers = [threading.Thread(target=validations) for _ in range(8)] + [threading.Thread(target=batches)]
workers += [threading.Thread(target=reads, args=(i, 20)) for i in range(10)]  # 10 x 20 = 200 per second
start = time.monotonic()
for w in workers:
    w.daemon = True
    w.start()
samples = []
with open(samples_file, "w") as out:
    while time.monotonic() < end:
        time.sleep(1)
        t, rss = time.monotonic() - start, rss_kb()
        samples.append((t, rss))
        out.write(f"{t:.0f} {rss}\n")
        out.flush()
        if len(samples) % 60 == 0:
            print(f"  {len(samples) // 60:3d} min: VmRSS now {rss / 1024:6.1f} MB  {counts}", flush=True)
for w in workers:
    w.join(timeout=150)
first = max(r for t, r in samples if t <= 60)
peak = max(r for _, r in samples)
ratio = peak / first
print(f"peak VmRSS after 1 minute: {first / 1024:.1f} MB")
print(f"peak VmRSS after {minutes:g} minutes: {peak / 1024:.1f} MB")
print(f"ratio: {ratio:.2f} (goal: at most 1.5)")
print(f"{counts['validations']} validations, {counts['batches']} batches, {counts['reads']} reads "
      f"({counts['reads'] / (minutes * 60):.0f} per second), {counts['errors']} errors")
sys.exit(0 if ratio <= 1.5 else 1)
PY
