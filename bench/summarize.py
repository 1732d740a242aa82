#!/usr/bin/env python3
"""Turns run.sh's raw timings (times.tsv) and import_bench's JSON lines into the table of
medians and ratios that README.md shows."""
import collections
import json
import statistics
import sys

LIMIT_BASELINE = {"A": 1.15, "B": 1.30, "C": 1.15}
LIMIT_NAIVE = 0.60
LIMIT_RSS_MIB = 200


def main():
    times_path, jsonl_path = sys.argv[1], sys.argv[2]
    runs = collections.defaultdict(dict)  # (set, dests, method) -> {rep: seconds}
    for line in open(times_path):
        set_, dests, method, rep, secs = line.split("\t")
        runs[(set_, int(dests), method)][int(rep)] = float(secs)
    bench = collections.defaultdict(list)  # (set, dests) -> [json]
    for line in open(jsonl_path):
        set_, dests, text = line.split("\t", 2)
        bench[(set_, int(dests))].append(json.loads(text))

    def median(key):
        values = list(runs.get(key, {}).values())
        return statistics.median(values) if values else None

    def spread(key):
        values = list(runs.get(key, {}).values())
        if len(values) < 2:
            return ""
        return f" ±{(max(values) - min(values)) / 2 / statistics.median(values) * 100:.0f}%"

    def fmt(value):
        return "–" if value is None else f"{value:.2f}"

    def verdict(ratio, limit):
        if ratio is None or limit is None:
            return fmt(ratio)
        return f"{ratio:.2f} {'✓' if ratio <= limit else '✗'} (≤{limit})"

    print("| set | dests | ours s | copy+sync s | read-back s | baseline s | ours/baseline | naive s | ours/naive"
          " | b3sum src s | ours MB/s (src) | copy / verify s (ours) | peak RSS MiB | fall-back | state |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (set_, dests) in sorted({(k[0], k[1]) for k in runs}):
        key = lambda method: (set_, dests, method)
        copy, readback = runs.get(key("copy"), {}), runs.get(key("readback"), {})
        sums = [copy[r] + readback[r] for r in copy if r in readback]
        baseline = statistics.median(sums) if sums else None
        ours, naive = median(key("ours")), median(key("naive"))
        lines = bench.get((set_, dests), [])
        rss = max((b["peak_rss_mib"] for b in lines), default=None)
        fallback = max((b["fallback_verified"] for b in lines), default=None)
        states = sorted({b["state"] for b in lines})
        src_bytes = lines[0]["bytes_read"] if lines else 0
        inner_copy = statistics.median(b["copy_secs"] for b in lines) if lines else None
        inner_verify = statistics.median(b["verification_secs"] for b in lines) if lines else None
        print(f"| {set_} | {dests} | {fmt(ours)}{spread(key('ours'))} | {fmt(median(key('copy')))}"
              f" | {fmt(median(key('readback')))} | {fmt(baseline)}"
              f" | {verdict(ours / baseline if ours and baseline else None, LIMIT_BASELINE.get(set_))}"
              f" | {fmt(naive)}"
              f" | {verdict(ours / naive if ours and naive else None, LIMIT_NAIVE if dests == 2 else None)}"
              f" | {fmt(median(key('hash_source')))}"
              f" | {src_bytes / ours / 1e6 if ours else 0:.0f}"
              f" | {fmt(inner_copy)} / {fmt(inner_verify)}"
              f" | {verdict(rss, LIMIT_RSS_MIB) if rss is not None else '–'}"
              f" | {fallback} | {','.join(states)} |")


if __name__ == "__main__":
    main()
