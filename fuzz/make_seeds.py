#!/usr/bin/env python3
"""make_seeds.py - writes the seed corpora of the fuzz targets.

Usage: fuzz/make_seeds.py BUILD/hfn

corpus/roundtrip/ gets small inputs of the shapes that matter to the coder;
corpus/reader/ gets the archives hfn makes of them, hand-made archives, and
damaged ones of every kind the reader must refuse or survive.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDTRIP = os.path.join(HERE, "corpus", "roundtrip")
READER = os.path.join(HERE, "corpus", "reader")


def fib_skewed():
    # Counts 1, 1, 2, 3, 5, ... give the deepest tree: codes up to 16 bits.
    counts, a, b = [], 1, 1
    for _ in range(17):
        counts.append(a)
        a, b = b, a + b
    data = bytearray()
    for value, n in enumerate(counts):
        data += bytes([value * 13 % 256]) * n
    return bytes(data)


def inputs():
    rnd = random.Random(6)
    text = (b"Packing makes two passes over the input: the first counts, "
            b"the second writes the codes.\n") * 12
    return {
        "empty": b"",
        "one-ff": b"\xff",
        "zzz": b"zzz",
        "eight-zeros": b"\x00" * 8,
        "abaca": b"abaca",
        "ba": b"ba",
        "all-256": bytes(range(256)),
        "all-256-twice-reversed": bytes(range(255, -1, -1)) * 2,
        "two-values-4095": bytes(rnd.choice(b"\x01\x02") for _ in range(4095)),
        "one-value-4096": b"q" * 4096,
        "mixed-4097": bytes(rnd.randrange(256) for _ in range(4097)),
        "text": text,
        "random-3000": bytes(rnd.randrange(256) for _ in range(3000)),
        "skewed": fib_skewed(),
        # For the round trip the first byte sets the threads (1 + low 3 bits)
        # and the copies of the rest (1 + 8 * high 5 bits): files of several
        # chunks on 8 and on 3 threads.
        "threads-8-mixed-249-copies": b"\xff" + bytes(rnd.randrange(256) for _ in range(4097)),
        "threads-3-text-129-copies": bytes([2 | (16 << 3)]) + text * 4,
    }


def archive(counts_table, size):
    """A header from a list of (symbol, count) entries."""
    out = struct.pack("<iB", size, len(counts_table) - 1)
    for symbol, count in counts_table:
        out += struct.pack("<Bi", symbol, count)
    return out


def hand_made():
    worked = archive([(0x61, 3), (0x62, 1), (0x63, 1)], 5) + b"\x4d"
    empty = archive([(v, 0) for v in range(256)], 0)
    zzz = archive([(0x7a, 3)], 3) + b"\x1f"
    two = archive([(0x61, 1), (0x62, 1)], 2) + b"\x7f"
    return {
        "worked-example": worked,
        "empty-file": empty,
        "zzz": zzz,
        "two-leaves": two,
        "zero-fill-bits": worked[:-1] + b"\x4c",
        "surplus-payload": worked + b"\xde\xad\xbe\xef" * 3,
        "cut-in-payload": archive([(0x7a, 40)], 40) + b"\x00\x00",
        "cut-after-size": worked[:4],
        "cut-after-last": worked[:5],
        "cut-in-entry": worked[:13],
        "cut-before-payload": worked[:-1],
        "cut-empty-table": empty[:700],
        "three-bytes": b"\x05\x00\x00",
        "nothing": b"",
        "negative-size": archive([(0x61, 3), (0x62, 1), (0x63, 1)], -5) + b"\x4d",
        "negative-count": archive([(0x61, 6), (0x62, -1)], 5) + b"\x4d",
        "counts-off-by-one": archive([(0x61, 3), (0x62, 1), (0x63, 1)], 6) + b"\x4d",
        "symbol-twice": archive([(0x61, 3), (0x62, 1), (0x61, 1)], 5) + b"\x4d",
        "zero-count": archive([(0x61, 5), (0x62, 0)], 5) + b"\x00",
        "out-of-order": archive([(0x62, 1), (0x61, 3), (0x63, 1)], 5) + b"\x4d",
        "equal-counts-descending-bytes": archive([(0x62, 1), (0x61, 1)], 2) + b"\x7f",
        "size-0-one-entry": archive([(0x61, 0)], 0),
        "full-table-some-zero": archive([(v, 1 if v < 4 else 0) for v in range(256)], 4) + b"\x1b\xff",
        "size-max-short-payload": archive([(0x41, 0x7FFFFFFF)], 0x7FFFFFFF) + b"\x00" * 64,
        "size-max-two-entries": archive([(0x41, 0x40000000), (0x42, 0x3FFFFFFF)], 0x7FFFFFFF) + b"\x55" * 64,
        "counts-overflow-int32": archive([(0x41, 0x7FFFFFFF), (0x42, 0x7FFFFFFF)], -2) + b"\x55",
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    hfn = os.path.abspath(sys.argv[1])
    for folder in (ROUNDTRIP, READER):
        os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp()
    try:
        for name, data in inputs().items():
            with open(os.path.join(ROUNDTRIP, name), "wb") as f:
                f.write(data)
            packed = os.path.join(work, name + ".bin")
            with open(packed, "wb") as f:
                f.write(data)
            subprocess.run([hfn, "pack", packed], check=True)
            shutil.copyfile(os.path.join(work, name + "!bin.hfn"),
                            os.path.join(READER, "packed-" + name))
        for name, data in hand_made().items():
            with open(os.path.join(READER, name), "wb") as f:
                f.write(data)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
