#!/usr/bin/env python3
"""Turns run.sh's raw timings (times.tsv) and import_bench's JSON lines into the tables of
medians and ratios that README.md shows.

    summarize.py TIMES JSONL            the main table
    summarize.py --slow TIMES JSONL     the slow-source table
"""
import collections
import json
import statistics
import sys

LIMIT_BASELINE = {"A": 1.15, "B": 1.30, "C": 1.15}
LIMIT_BASELINE_BY_DESTS = {("C", "1"): 1.05, ("C", "2"): 1.05}
# Set D (100,000 tiny files) is held to set B's ratio with the same destinations, when
# both were measured.
LIMIT_BASELINE_LIKE = {"D": "B"}
LIMIT_NAIVE = 0.60
LIMIT_RSS_MIB = 200
LIMIT_RSS_MIB_BY_SET = {"D": 300}
# The scan and the plans, as a share of the whole run: at most 10 % for set D.
LIMIT_SCAN_SHARE = {"D": 0.10}
DEST_ORDER = {"1": 0, "2": 1, "shm": 2}
DEST_LABEL = {"shm": "2 (disk + shm)"}


def load(times_path, jsonl_path):
    runs = collections.defaultdict(dict)  # (set, dests, method) -> {rep: seconds}
    for line in open(times_path):
        set_, dests, method, rep, secs = line.rstrip("\n").split("\t")
        runs[(set_, dests, method)][int(rep)] = float(secs)
    bench = collections.defaultdict(list)  # (set, dests) -> [json]
    for line in open(jsonl_path):
        set_, dests, text = line.split("\t", 2)
        bench[(set_, dests)].append(json.loads(text))
    return runs, bench


def fmt(value):
    return "–" if value is None else f"{value:.2f}"


def verdict(ratio, limit):
    if ratio is None or limit is None:
        return fmt(ratio)
    return f"{ratio:.2f} {'✓' if ratio <= limit else '✗'} (≤{limit})"


def keys_in_order(runs):
    return sorted({(k[0], k[1]) for k in runs}, key=lambda k: (k[0], DEST_ORDER.get(k[1], 9), k[1]))


def medians(runs):
    def median(key):
        values = list(runs.get(key, {}).values())
        return statistics.median(values) if values else None

    def spread(key):
        values = list(runs.get(key, {}).values())
        if len(values) < 2:
            return ""
        return f" ±{(max(values) - min(values)) / 2 / statistics.median(values) * 100:.0f}%"

    return median, spread


def dest_done(lines):
    """Median over the runs of each destination's done time, as "a / b"."""
    per_dest = collections.defaultdict(list)
    for line in lines:
        for index, secs in enumerate(line.get("dest_done_secs", [])):
            per_dest[index].append(secs)
    if not per_dest:
        return "–"
    return " / ".join(f"{statistics.median(per_dest[i]):.2f}" for i in sorted(per_dest))


def baseline_of(runs, set_, dests):
    """Median over the repetitions of copy+sync + read-back of the same repetition."""
    copy, readback = runs.get((set_, dests, "copy"), {}), runs.get((set_, dests, "readback"), {})
    sums = [copy[r] + readback[r] for r in copy if r in readback]
    return statistics.median(sums) if sums else None


def baseline_limit(runs, set_, dests):
    if dests == "shm":
        return None
    like = LIMIT_BASELINE_LIKE.get(set_)
    if like is None:
        return LIMIT_BASELINE_BY_DESTS.get((set_, dests), LIMIT_BASELINE.get(set_))
    ours = runs.get((like, dests, "ours"), {})
    baseline = baseline_of(runs, like, dests)
    if not ours or not baseline:
        return None
    return round(statistics.median(ours.values()) / baseline, 2)


def main_table(runs, bench):
    median, spread = medians(runs)
    print("| set | dests | ours s | copy+sync s | read-back s | baseline s | ours/baseline | naive cached s"
          " | naive cold s | ours/naive cold | b3sum src s | ours MB/s (src) | scan s / share (ours)"
          " | copy / verify s (ours) | done s per dest (ours) | peak RSS MiB | fall-back | state |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (set_, dests) in keys_in_order(runs):
        key = lambda method: (set_, dests, method)
        baseline = baseline_of(runs, set_, dests)
        ours, naive_cold = median(key("ours")), median(key("naive_cold"))
        lines = bench.get((set_, dests), [])
        rss = max((b["peak_rss_mib"] for b in lines), default=None)
        fallback = max((b["fallback_verified"] for b in lines), default=None)
        states = sorted({b["state"] for b in lines})
        src_bytes = lines[0]["bytes_read"] if lines else 0
        inner_copy = statistics.median(b["copy_secs"] for b in lines) if lines else None
        inner_verify = statistics.median(b["verification_secs"] for b in lines) if lines else None
        scan = statistics.median(b.get("before_copy_secs", 0.0) for b in lines) if lines else None
        whole = statistics.median(b["total_secs"] for b in lines) if lines else None
        scan_share = scan / whole if scan is not None and whole else None
        limit = baseline_limit(runs, set_, dests)
        rss_limit = LIMIT_RSS_MIB_BY_SET.get(set_, LIMIT_RSS_MIB)
        print(f"| {set_} | {DEST_LABEL.get(dests, dests)} | {fmt(ours)}{spread(key('ours'))}"
              f" | {fmt(median(key('copy')))} | {fmt(median(key('readback')))} | {fmt(baseline)}"
              f" | {verdict(ours / baseline if ours and baseline else None, limit)}"
              f" | {fmt(median(key('naive')))} | {fmt(naive_cold)}"
              f" | {verdict(ours / naive_cold if ours and naive_cold else None, LIMIT_NAIVE if dests == '2' else None)}"
              f" | {fmt(median(key('hash_source')))}"
              f" | {src_bytes / ours / 1e6 if ours else 0:.0f}"
              f" | {fmt(scan)} / {verdict(scan_share, LIMIT_SCAN_SHARE.get(set_))}"
              f" | {fmt(inner_copy)} / {fmt(inner_verify)}"
              f" | {dest_done(lines)}"
              f" | {verdict(rss, rss_limit) if rss is not None else '–'}"
              f" | {fallback} | {','.join(states)} |")


def slow_table(runs, bench):
    median, spread = medians(runs)
    print("| set | dests | ours s | source read s | ours/source read | ours MB/s (src) | done s per dest (ours)"
          " | fall-back | state |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (set_, dests) in keys_in_order(runs):
        key = lambda method: (set_, dests, method)
        ours, read = median(key("ours")), median(key("source_read"))
        lines = bench.get((set_, dests), [])
        src_bytes = lines[0]["bytes_read"] if lines else 0
        fallback = max((b["fallback_verified"] for b in lines), default=None)
        states = sorted({b["state"] for b in lines})
        print(f"| {set_} | {DEST_LABEL.get(dests, dests)} | {fmt(ours)}{spread(key('ours'))}"
              f" | {fmt(read)}{spread(key('source_read'))}"
              f" | {fmt(ours / read if ours and read else None)}"
              f" | {src_bytes / ours / 1e6 if ours else 0:.0f}"
              f" | {dest_done(lines)} | {fallback} | {','.join(states)} |")


def main():
    args = sys.argv[1:]
    slow = args[0] == "--slow"
    if slow:
        args = args[1:]
    runs, bench = load(args[0], args[1])
    (slow_table if slow else main_table)(runs, bench)


if __name__ == "__main__":
    main()
