#!/usr/bin/env python3
"""Medians of a hyperfine JSON export as ratios to one of its commands.

usage: bench/ratios.py EXPORT.json [BASE_INDEX]   (default: the second command)
"""
import json
import sys

results = json.load(open(sys.argv[1]))["results"]
base = results[int(sys.argv[2]) if len(sys.argv) > 2 else 1]["median"]
for r in results:
    print(f'{r["command"][:60]:<60} median {r["median"]:9.4f} s   ratio {r["median"] / base:6.3f}')
