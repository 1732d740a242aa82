#!/usr/bin/env python3
"""The crafted-card set: imports each card twice in one import_bench process (the second run
into the same destination, as the application imports a card again) under tree_peak.py, and
prints a Markdown table. See README.md, "Crafted cards: what one card costs".

    bench/crafted_cards.py [--build build/bench] [--data /work/bench-data/crafted] [--sizes 20,100]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# (name, make_crafted_card set, its copies for a card of about `size` files, stalled extensions)
CARDS = [
    ("ordinary", "ordinary", lambda n: n, None),
    ("checked (4 kinds)", "checked", lambda n: max(1, n // 4), None),
    ("walked (6 kinds)", "walked", lambda n: max(1, round(n / 6)), None),
    ("stalled NEF", "stalled", lambda n: n, "NEF"),
]


def run_card(build, data, label, card_set, copies, stalled):
    card = os.path.join(data, "card")
    dest = os.path.join(data, "dest")
    for folder in (card, dest):
        shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([os.path.join(build, "bench", "make_crafted_card"), card, str(copies), card_set],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ)
    env.pop("QUARVELLINE_BENCH_STALL", None)
    if stalled:
        env["QUARVELLINE_BENCH_STALL"] = stalled
    command = [sys.executable, os.path.join(HERE, "tree_peak.py"), os.path.join(build, "bench", "import_bench"),
               "--source", card, "--dest", dest, "--again"]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    runs = [line for line in lines if "run" in line]
    tree = next(line["tree"] for line in lines if "tree" in line)
    files = sum(len(f) for _, _, f in os.walk(card))
    return {"card": label, "files": files, "runs": runs, "tree": tree}


def row(result):
    first, second = (result["runs"] + [{}, {}])[:2]
    cell = lambda run, key: f"{run.get(key, float('nan')):.2f}" if key in run else "–"
    return (f"| {result['card']} | {result['files']} | {cell(first, 'total_secs')} | {cell(first, 'before_copy_secs')} "
            f"| {cell(second, 'total_secs')} | {first.get('metadata_not_read', '–')} / {second.get('metadata_not_read', '–')} "
            f"| {result['tree']['peak_pss_mib']} | {result['tree']['peak_rss_mib']} | {result['tree']['peak_processes']} "
            f"| {first.get('state', '–')} / {second.get('state', '–')} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--data", default="/work/bench-data/crafted")
    parser.add_argument("--sizes", default="20,100")
    parser.add_argument("--shots", type=int, default=3, help="shots of the dated-JPEG card")
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    print("| card | files | import s | before copy s | import again s | metadata not read (1st / 2nd) "
          "| tree peak PSS MiB | tree peak RSS MiB | processes | state |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for size in [int(s) for s in args.sizes.split(",")]:
        for label, card_set, copies_for, stalled in CARDS:
            result = run_card(args.build, args.data, label, card_set, copies_for(size), stalled)
            print(row(result), flush=True)
    result = run_card(args.build, args.data, "dated JPEG + stalled NEF + stalled MP4", "shots", args.shots, "NEF,MP4")
    print(row(result), flush=True)
    shutil.rmtree(args.data, ignore_errors=True)


if __name__ == "__main__":
    main()
