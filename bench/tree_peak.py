#!/usr/bin/env python3
"""Runs a command and samples the memory of its whole process tree (the command and every
descendant: import_bench and its metadata helpers) every 20 ms. Prints the command's own
output, then one JSON line: {"tree": {"wall_secs", "peak_rss_mib", "peak_pss_mib",
"peak_processes"}}. RSS counts a page shared by several processes once in each; PSS divides it
among them, so the PSS sum is the memory the tree takes from the machine.

    tree_peak.py COMMAND [ARG...]
"""
import json
import os
import subprocess
import sys
import time


def children_of():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    return parents


def tree(root):
    parents = children_of()
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(parents.get(pid, []))
    return pids


def memory_kib(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    started = time.monotonic()
    child = subprocess.Popen(sys.argv[1:])
    peak_rss = peak_pss = peak_processes = 0
    while child.poll() is None:
        pids = tree(child.pid)
        totals = [memory_kib(pid) for pid in pids]
        peak_rss = max(peak_rss, sum(r for r, _ in totals))
        peak_pss = max(peak_pss, sum(p for _, p in totals))
        peak_processes = max(peak_processes, len(pids))
        time.sleep(0.02)
    wall = time.monotonic() - started
    print(json.dumps({"tree": {"wall_secs": round(wall, 2), "peak_rss_mib": round(peak_rss / 1024, 1),
                               "peak_pss_mib": round(peak_pss / 1024, 1), "peak_processes": peak_processes,
                               "exit": child.returncode}}), flush=True)
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
