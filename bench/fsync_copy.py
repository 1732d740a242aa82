#!/usr/bin/env python3
"""The per-file-fsync baseline: copies the tree SRC to DST like `cp -r`, but flushes every
file to the device before the next one (fdatasync), then each directory once."""
import os
import shutil
import sys


def main():
    src, dst = sys.argv[1], sys.argv[2]
    for root, dirs, files in os.walk(src):
        target_dir = os.path.join(dst, os.path.relpath(root, src))
        os.makedirs(target_dir, exist_ok=True)
        for name in sorted(files):
            with open(os.path.join(root, name), "rb") as fin, open(os.path.join(target_dir, name), "wb") as fout:
                shutil.copyfileobj(fin, fout, 1024 * 1024)
                fout.flush()
                os.fdatasync(fout.fileno())
    for root, dirs, files in os.walk(dst):
        fd = os.open(root, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


if __name__ == "__main__":
    main()
