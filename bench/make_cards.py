#!/usr/bin/env python3
"""Writes one benchmark card (a DCIM folder of random, incompressible files), the same
bytes for the same seed and sizes. Used by run.sh; see README.md."""
import argparse
import os
import random
import time

MIB = 1024 * 1024
KIB = 1024


def write_random(path, size, rng):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            part = min(left, 4 * MIB)
            out.write(rng.randbytes(part))
            left -= part


def plan(kind, scale):
    """(file name, size) of every file of the set; `scale` shrinks the set for quick runs."""
    rng = random.Random(f"sizes-{kind}")
    files = []
    if kind == "A":  # RAW + JPEG pairs, about 25 MiB + 8 MiB, until the set holds 2 GiB
        budget, total, shot = int(2048 * MIB * scale), 0, 1
        while total < budget:
            raw = rng.randint(23 * MIB, 27 * MIB)
            jpeg = rng.randint(7 * MIB, 9 * MIB)
            files += [(f"IMG_{shot:04d}.CR2", raw), (f"IMG_{shot:04d}.JPG", jpeg)]
            total, shot = total + raw + jpeg, shot + 1
    elif kind == "B":  # small JPEGs of 100-300 KiB
        for shot in range(1, int(3000 * scale) + 1):
            files.append((f"IMG_{shot:04d}.JPG", rng.randint(100 * KIB, 300 * KIB)))
    elif kind == "C":  # one long video
        files.append(("MVI_0001.MP4", int(5 * 1024 * MIB * scale)))
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--set", choices="ABC", required=True)
    parser.add_argument("--out", required=True, help="card root to create")
    parser.add_argument("--seed", type=int, default=12)
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()

    folder = os.path.join(args.out, "DCIM", "100BENCH")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(args.seed * 1000 + ord(args.set))
    # Capture times spread over three days, so the default template makes a few folders.
    base = time.mktime((2024, 5, 17, 9, 0, 0, 0, 0, -1))
    for index, (name, size) in enumerate(plan(args.set, args.scale)):
        path = os.path.join(folder, name)
        write_random(path, size, rng)
        stamp = base + (index // 2) * 97 % (3 * 86400)
        os.utime(path, (stamp, stamp))


if __name__ == "__main__":
    main()
