#!/usr/bin/env python3
"""Writes one benchmark card (a DCIM folder of random, incompressible files), the same
bytes for the same seed and sizes. Used by run.sh; see README.md."""
import argparse
import os
import random
import struct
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
    elif kind == "D":  # a large card of tiny photos: 100 folders of 1,000, 2-14 KiB each
        for shot in range(int(100_000 * scale)):
            folder, number = 100 + shot // 1000, shot % 1000
            files.append((f"{folder}_PANA/P{folder}{number:04d}.JPG", rng.randint(2 * KIB, 14 * KIB)))
    return files


def tiff_entry(tag, kind, count, value):
    return struct.pack("<HHII", tag, kind, count, value)


def exif_jpeg_head(stamp, index):
    """A JPEG start with an Exif segment (Make, Model, DateTimeOriginal) and the start of a
    scan, after which any bytes may follow: the EXIF reader stops at the scan."""
    make, model = b"Bench\0", b"DC-%d\0" % (index % 4)
    when = time.strftime("%Y:%m:%d %H:%M:%S", time.localtime(stamp)).encode() + b"\0"
    ifd0_at = 8
    exif_at = ifd0_at + 2 + 3 * 12 + 4
    data_at = exif_at + 2 + 1 * 12 + 4
    make_at, model_at = data_at, data_at + len(make)
    when_at = model_at + len(model)
    tiff = b"II*\0" + struct.pack("<I", ifd0_at)
    tiff += struct.pack("<H", 3) + tiff_entry(0x010F, 2, len(make), make_at) + tiff_entry(0x0110, 2, len(model), model_at)
    tiff += tiff_entry(0x8769, 4, 1, exif_at) + struct.pack("<I", 0)
    tiff += struct.pack("<H", 1) + tiff_entry(0x9003, 2, len(when), when_at) + struct.pack("<I", 0)
    tiff += make + model + when
    app1 = b"Exif\0\0" + tiff
    scan = b"\x01\x01\x00\x00\x3f\x00"  # one component, spectral selection 0-63
    return (b"\xff\xd8" + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1
            + b"\xff\xda" + struct.pack(">H", len(scan) + 2) + scan)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--set", choices="ABCD", required=True)
    parser.add_argument("--out", required=True, help="card root to create")
    parser.add_argument("--seed", type=int, default=12)
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()

    folder = os.path.join(args.out, "DCIM") if args.set == "D" else os.path.join(args.out, "DCIM", "100BENCH")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(args.seed * 1000 + ord(args.set))
    # Capture times spread over three days, so the default template makes a few folders.
    base = time.mktime((2024, 5, 17, 9, 0, 0, 0, 0, -1))
    for index, (name, size) in enumerate(plan(args.set, args.scale)):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        stamp = base + (index // 2) * 97 % (3 * 86400)
        if args.set == "D":  # tiny photos with a capture date, taken 20 s apart over 23 days
            stamp = base + index * 20
            head = exif_jpeg_head(stamp, index)
            with open(path, "wb") as out:
                out.write(head + rng.randbytes(max(0, size - len(head))))
        else:
            write_random(path, size, rng)
        os.utime(path, (stamp, stamp))


if __name__ == "__main__":
    main()
