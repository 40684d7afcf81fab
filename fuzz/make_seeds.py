#!/usr/bin/env python3
"""make_seeds.py - writes the seed corpora of the fuzz targets.

Usage: fuzz/make_seeds.py BUILD/hfn

corpus/roundtrip/ gets small inputs of the shapes that matter to the coder;
corpus/reader/ gets the archives hfn makes of them, hand-made archives, and
damaged ones of every kind the reader must refuse or survive; corpus/codec/
gets inputs of every tree profile, thread count and kind of bit flip.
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
CODEC = os.path.join(HERE, "corpus", "codec")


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


def codec_input(profile, param, threads, copy_bits, flip, data, kernel=0, walks=2, plain=False):
    """An input of the codec target: the tree profile (0 flat, 1 Fibonacci
    after an extra 1, 2 one leaf, 3 text-like, 4 the data's own counts) and
    its parameter, 1 to 8 threads, 2 ** copy_bits copies of data, the
    payload bit to flip (below 2 ** 20), and for the in-memory check of the
    kernels the kernel (0 the table's choice, 1 the entries, 2 the windows,
    3 the byte map), the window walks (2, 4 or 8) and their plain build."""
    assert 0 <= profile < 5 and 0 <= profile + 5 * param < 256
    assert 1 <= threads <= 8 and 0 <= copy_bits < 8 and 0 <= flip < 1 << 24
    assert 0 <= kernel < 4 and walks in (2, 4, 8)
    if (kernel, walks, plain) != (0, 2, False):
        assert flip < 1 << 20
        flip |= (2, 4, 8).index(walks) << 21 | int(plain) << 20
    return (bytes([profile + 5 * param, (threads - 1) | kernel << 3 | copy_bits << 5])
            + flip.to_bytes(3, "little") + data)


def fib_longest(longest):
    """An input whose data is mostly the two values with the longest codes
    of a Fibonacci tree, with 0 to 7 values of one- and two-bit codes
    between their runs, so that the runs start at every bit phase and at
    either byte of a pair; 64 copies of it make more than a chunk."""
    param = longest - 1  # 2 + param values: a chain of 1 + param levels
    values = 2 + param
    by_rank = [(r * 97 + param) % 256 for r in range(values)]
    ascending = sorted(by_rank)
    # The target maps data byte b to ascending[b % values]; ranks 0 and 1
    # (counts 1 and 1) have the longest codes (or one of them the next
    # longest: the tie with rank 2 is the tree's to break), the last two ranks codes of
    # one and two bits.
    deep = [ascending.index(by_rank[0]), ascending.index(by_rank[1])]
    short = [ascending.index(by_rank[-1]), ascending.index(by_rank[-2])]
    rnd = random.Random(longest)
    data = bytearray()
    while len(data) < 8500:
        data += bytes(rnd.choice(short) for _ in range(rnd.randrange(8)))
        data += bytes(rnd.choice(deep) for _ in range(rnd.randrange(1, 12)))
    return codec_input(1, param, 2, 6, 5, bytes(data))


def fib_text(longest):
    """The data of fib_longest(longest), without its head."""
    return fib_longest(longest)[5:]


def codec_inputs():
    rnd = random.Random(13)
    text = inputs()["text"]
    noise = bytes(rnd.randrange(256) for _ in range(3000))
    return {
        "nothing": b"",
        "header-only": codec_input(4, 0, 1, 0, 0, b""),
        "flat-8-bits": codec_input(0, 0, 1, 0, 12345, noise),
        "flat-8-bits-4-threads-many-chunks": codec_input(0, 0, 4, 7, 777, noise * 5),
        "flat-1-bit": codec_input(0, 7, 2, 0, 9, noise[:200]),
        "flat-4-bits": codec_input(0, 4, 1, 0, 3, noise[:500]),
        # 45 values: codes of up to 44 bits, the longest an archive holds.
        "fibonacci-45-deepest": codec_input(1, 43, 1, 0, 4000, noise),
        "fibonacci-45-3-threads-many-chunks": codec_input(1, 43, 3, 7, 99999, noise),
        # Longest codes of 14, 15, 28 and 29 bits, over more than a chunk so
        # that the packer's table of code pairs is used, at both sides of
        # its thresholds.
        "fibonacci-longest-14-pairs": fib_longest(14),
        "fibonacci-longest-15-pairs": fib_longest(15),
        "fibonacci-longest-28-pairs": fib_longest(28),
        "fibonacci-longest-29-pairs": fib_longest(29),
        "fibonacci-17": codec_input(1, 15, 2, 0, 55, noise[:1000]),
        "fibonacci-2": codec_input(1, 0, 1, 0, 1, noise[:64]),
        "one-leaf-code-bit": codec_input(2, 3, 1, 0, 50, noise[:100]),
        # 100 one-bit codes: bits 100 to 103 are the fill.
        "one-leaf-fill-bit": codec_input(2, 3, 1, 0, 101, noise[:100]),
        "one-leaf-many-chunks": codec_input(2, 0, 8, 7, 7, noise),
        "text-like-252": codec_input(3, 50, 1, 0, 2024, text),
        "text-like-12-7-threads": codec_input(3, 2, 7, 6, 31337, noise),
        "own-text": codec_input(4, 0, 1, 0, 700, text),
        "own-all-256": codec_input(4, 0, 2, 0, 2047, bytes(range(256))),
        "own-one-value": codec_input(4, 0, 1, 0, 3, b"q" * 40),
        "own-random-8-threads-many-chunks": codec_input(4, 0, 8, 7, 1 << 23, noise + b"\x00" * 1100),
        # The kernels in memory against the single walk, over more than a
        # block: the windows with the most walks and with two in the plain
        # build, the entries, the byte map.
        "kernel-windows-8-walks-text": codec_input(3, 50, 1, 7, 2024, text, kernel=2, walks=8),
        "kernel-windows-2-walks-plain-fibonacci": codec_input(1, 27, 1, 4, 5, fib_text(28), kernel=2, walks=2,
                                                               plain=True),
        "kernel-nodes-fibonacci-45": codec_input(1, 43, 1, 5, 4000, noise, kernel=1),
        "kernel-byte-map-flat": codec_input(0, 0, 1, 5, 12345, noise, kernel=3),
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


# The inputs whose archives are packed with a trailer too.
CHECKSUMMED = ("empty", "abaca", "text", "all-256-twice-reversed")


def checksummed(archive):
    """An archive with its trailer, and the changes around it: a wrong hash
    (checked), a swap of two byte values in the header (found only by the
    hash where it changes the output), and the misfits of a trailer that
    stands where one can (refused, nothing kept): the trailer cut by a byte
    or followed by one, its tag or its size field changed, the tag alone
    after the payload, the size and the last count lowered together, bytes
    lost in the middle of the payload."""
    wrong = bytearray(archive)
    wrong[-1] ^= 0x40
    tag = bytearray(archive)
    tag[-16 + 3] ^= 0x01
    size_field = bytearray(archive)
    size_field[-16 + 4] ^= 0x01
    variants = {
        "sound": archive,
        "wrong-hash": bytes(wrong),
        "cut-trailer": archive[:-1],
        "extra-byte": archive + b"\x00",
        "tag-changed": bytes(tag),
        "size-field-changed": bytes(size_field),
        "tag-alone": archive[:-12],
    }
    if archive[4] > 0:
        swapped = bytearray(archive)
        swapped[5], swapped[10] = swapped[10], swapped[5]
        variants["swapped-values"] = bytes(swapped)
    last_count = 6 + 5 * archive[4]
    (size,) = struct.unpack_from("<i", archive, 0)
    (count,) = struct.unpack_from("<i", archive, last_count)
    if count > 1:
        lowered = bytearray(archive)
        struct.pack_into("<i", lowered, 0, size - 1)
        struct.pack_into("<i", lowered, last_count, count - 1)
        variants["size-and-count-lowered"] = bytes(lowered)
    header = 10 + 5 * archive[4]
    payload = len(archive) - 16 - header
    if payload > 64:
        middle = header + payload // 2
        variants["payload-bytes-lost"] = archive[:middle] + archive[middle + 32:]
    return variants


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    hfn = os.path.abspath(sys.argv[1])
    for folder in (ROUNDTRIP, READER, CODEC):
        os.makedirs(folder, exist_ok=True)
    for name, data in codec_inputs().items():
        with open(os.path.join(CODEC, name), "wb") as f:
            f.write(data)
    work = tempfile.mkdtemp()
    try:
        for name, data in inputs().items():
            with open(os.path.join(ROUNDTRIP, name), "wb") as f:
                f.write(data)
            packed = os.path.join(work, name + ".bin")
            with open(packed, "wb") as f:
                f.write(data)
            subprocess.run([hfn, "pack", "--no-checksum", packed], check=True)
            shutil.copyfile(os.path.join(work, name + "!bin.hfn"),
                            os.path.join(READER, "packed-" + name))
            if name in CHECKSUMMED:
                subprocess.run([hfn, "pack", "--checksum", packed], check=True)
                with open(os.path.join(work, name + "!bin.hfn"), "rb") as f:
                    with_trailer = f.read()
                for variant, seed in checksummed(with_trailer).items():
                    with open(os.path.join(READER, "checksummed-%s-%s" % (name, variant)), "wb") as f:
                        f.write(seed)
        for name, data in hand_made().items():
            with open(os.path.join(READER, name), "wb") as f:
                f.write(data)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
