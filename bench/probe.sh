#!/usr/bin/env bash
# What `corvane probe` costs beyond the ffprobe reads it is built on, on the
# 10-minute 1080p25 H.264 + AAC master and on a 100 MB intra-only 4K ProRes
# file: the command lines corvane runs (taken from a traced run, so they are
# the same ones) are run bare in the arrangement corvane runs them (the
# metadata and the first-frame reads at once, the packet read after the
# metadata on a file larger than its byte budget), against `corvane probe`
# itself, in alternating rounds; each side's median and the median of the
# per-round ratios. The packet read's bytes are printed too: on the 4K file
# it must take a few frames, not the whole file.
#
# usage: bench/probe.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 15)
# goal: a median ratio of at most 1.05 on both files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-15}
master=$(bash bench/make_sample.sh "$build")
uhd="$(realpath "$build/bench")/prores_hq_4k.mov"
if [ ! -s "$uhd" ]; then
  echo "making the 4K intra-only sample (once)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=3840x2160:r=25:d=4 -c:v prores_ks -profile:v 3 \
    -pix_fmt yuv422p10le "$uhd.tmp.mov"
  mv "$uhd.tmp.mov" "$uhd"
fi

for media in "$master" "$uhd"; do
  echo "== $(basename "$media") ($(($(stat -c %s "$media") / 1000000)) MB)"
  trace="$build/bench/probe_trace.txt"
  strace -f -qq -s 4096 -e trace=execve -e signal=none -o "$trace" "$build/corvane" probe "$media" >/dev/null
  python3 - "$trace" "$build/corvane" "$media" "$rounds" <<'PY'
import os, re, statistics, subprocess, sys, time

trace, corvane, media, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
reads = []
for line in open(trace):
    m = re.search(r'execve\("([^"]*ffprobe)", \[(.*)\], ', line)
    if m:
        reads.append([a.encode().decode('unicode_escape') for a in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))])
meta = next(r for r in reads if '-show_format' in r)
frame = next(r for r in reads if '-show_frames' in r)
packets = next(r for r in reads if 'packet=pts,dts' in r)
after_metadata = os.path.getsize(media) > 16 << 20

def spawn(argv):
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def bare():
    start = time.perf_counter()
    f = spawn(frame)
    if after_metadata:
        spawn(meta).wait()
        p = spawn(packets)
    else:
        p, m = spawn(packets), spawn(meta)
        m.wait()
    p.wait()
    f.wait()
    return time.perf_counter() - start

def ours():
    start = time.perf_counter()
    subprocess.run([corvane, 'probe', media], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start

# The bytes the packet read takes from the file, as the kernel counts them.
p = subprocess.Popen(['strace', '-qq', '-s', '4096', '-e', 'trace=openat,read', '-e', 'signal=none', '-o',
                      '/dev/stdout'] + packets, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
fd, read = None, 0
for line in p.communicate()[0].splitlines():
    if line.startswith('openat(') and f'"{media}"' in line:
        fd = line.rsplit('= ', 1)[1]
    elif fd and line.startswith(f'read({fd},') and line.rsplit('= ', 1)[1].isdigit():
        read += int(line.rsplit('= ', 1)[1])
print(f'packet read: {packets[packets.index("-read_intervals") + 1]} packets, {read / 1e6:.1f} MB read '
      f'(file {os.path.getsize(media) / 1e6:.0f} MB)')
for _ in range(3):  # warm the caches
    bare(), ours()
a, b = [], []
for i in range(rounds):
    if i % 2:
        b.append(bare()); a.append(ours())
    else:
        a.append(ours()); b.append(bare())
ratio = statistics.median(x / y for x, y in zip(a, b))
print(f'{"corvane probe":<28} median {statistics.median(a) * 1000:8.2f} ms')
print(f'{"bare ffprobe reads":<28} median {statistics.median(b) * 1000:8.2f} ms')
print(f'per-round ratio corvane probe / bare reads: median {ratio:.3f} over {rounds} rounds')
PY
done
