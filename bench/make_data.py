#!/usr/bin/env python3
"""Makes the data the whole-program comparison runs on.

  tree/   20,000 files of 1-16 KiB in 200 directories
  big     one file of 1 GiB (--big-mib changes the size)

The bytes are deterministic and about as compressible as source text (gzip
makes them roughly a third of their size), so that the gzip cases measure
real deflate work rather than runs of zeros.  Existing data of the right
shape is kept.
"""
import argparse
import os
import random
import sys

DIRECTORIES = 200
FILES = 20000
WORDS = [w.encode() for w in (
    "archive entry header block record length offset stream filter format "
    "reader writer pathname symlink hardlink mtime uid gid mode size sparse "
    "extended attribute directory checksum magic version device inode").split()]


def text_block(rng, size):
    """`size` bytes of word salad with numbers in it."""
    parts = []
    total = 0
    while total < size:
        word = WORDS[rng.randrange(len(WORDS))]
        if rng.random() < 0.2:
            word += b"%d" % rng.randrange(100000)
        parts.append(word)
        total += len(word) + 1
    return b" ".join(parts)[:size]


def make_tree(root):
    marker = os.path.join(root, ".complete")
    if os.path.exists(marker):
        return
    rng = random.Random(18)
    pool = text_block(rng, 1 << 20)
    for d in range(DIRECTORIES):
        os.makedirs(os.path.join(root, "dir%03d" % d), exist_ok=True)
    for f in range(FILES):
        size = rng.randrange(1024, 16 * 1024 + 1)
        start = rng.randrange(len(pool) - size)
        path = os.path.join(root, "dir%03d" % (f % DIRECTORIES), "file%05d.txt" % f)
        with open(path, "wb") as out:
            out.write(pool[start:start + size])
    open(marker, "w").close()


def make_big(path, mib):
    if os.path.exists(path) and os.path.getsize(path) == mib << 20:
        return
    rng = random.Random(1)
    pool = text_block(rng, 8 << 20)
    with open(path + ".part", "wb") as out:
        for i in range(mib):
            start = rng.randrange(len(pool) - (1 << 20))
            out.write(pool[start:start + (1 << 20)])
    os.replace(path + ".part", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir", nargs="?", default="/dev/shm/fennox-bench")
    parser.add_argument("--big-mib", type=int, default=1024)
    args = parser.parse_args()
    data = os.path.join(args.dir, "data")
    os.makedirs(data, exist_ok=True)
    make_tree(os.path.join(data, "tree"))
    make_big(os.path.join(data, "big"), args.big_mib)
    print(data)


if __name__ == "__main__":
    sys.exit(main())
