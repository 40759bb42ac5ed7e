#!/usr/bin/env python3
"""Seeded test data for the backup comparison, and its later changes.

  gen.py make DIR SIZE_MB SMALL_FILES SEED
  gen.py modify DIR SEED      change 1% of the files in place
  gen.py insert DIR SEED      insert bytes at the start of the large files
"""
import os
import random
import sys

POOL = None


def text(rng, n):
    """n bytes of text like prose: slices of up to 64 KiB taken at random
    places of a 16 MiB pool of made-up lines, so it compresses like text
    while no two large blocks repeat."""
    global POOL
    if POOL is None:
        letters = "etaoinshrdlucmfwypvbgkjqxz"
        words = ["".join(rng.choice(letters[: rng.randint(6, 26)]) for _ in range(rng.randint(2, 10)))
                 for _ in range(20000)]
        lines = [" ".join(rng.choices(words, k=rng.randint(4, 16))) + "\n" for _ in range(50000)]
        POOL = "".join(rng.choices(lines, k=(16 << 20) // 40)).encode()
    parts = []
    left = n
    while left > 0:
        k = min(left, rng.randint(1 << 10, 64 << 10))
        at = rng.randrange(len(POOL) - k)
        parts.append(POOL[at:at + k])
        left -= k
    return b"".join(parts)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make(root, size_mb, small, seed):
    rng = random.Random(seed)
    large = size_mb << 20
    # Half random (media-like), half text, in files of 64 MiB at most.
    n_rand = max(1, (large // 2) // (64 << 20))
    n_text = max(1, (large // 2) // (64 << 20))
    per = max(1 << 20, (large // 2) // n_rand)
    for i in range(n_rand):
        path = os.path.join(root, "large", f"random-{i}.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left = per
            while left > 0:
                k = min(left, 8 << 20)
                f.write(rng.randbytes(k))
                left -= k
    per = max(1 << 20, (large // 2) // n_text)
    for i in range(n_text):
        path = os.path.join(root, "large", f"text-{i}.txt")
        with open(path, "wb") as f:
            left = per
            while left > 0:
                k = min(left, 4 << 20)
                f.write(text(rng, k))
                left -= k
    for i in range(small):
        d = os.path.join(root, "small", f"d{i % 200:03d}", f"s{(i // 200) % 10}")
        size = int(rng.expovariate(1 / 6000)) + 1
        size = min(size, 256 << 10)
        data = rng.randbytes(size) if rng.random() < 0.3 else text(rng, size)
        write(os.path.join(d, f"f{i:05d}.dat"), data)


def all_files(root):
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            out.append(os.path.join(dirpath, n))
    out.sort()
    return out


def modify(root, seed):
    rng = random.Random(seed + 1000)
    files = all_files(root)
    for path in rng.sample(files, max(1, len(files) // 100)):
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.seek(rng.randrange(max(1, size)))
            f.write(rng.randbytes(64))


def insert(root, seed):
    rng = random.Random(seed + 2000)
    for path in all_files(os.path.join(root, "large")):
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(rng.randbytes(100) + data)


if __name__ == "__main__":
    cmd, root = sys.argv[1], sys.argv[2]
    if cmd == "make":
        make(root, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif cmd == "modify":
        modify(root, int(sys.argv[3]))
    elif cmd == "insert":
        insert(root, int(sys.argv[3]))
    else:
        sys.exit("unknown command " + cmd)
