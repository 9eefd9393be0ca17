#!/usr/bin/env python3
"""Reads a download's resume record: prints the bytes of the pieces it marks as done, and
fails when any of them differs from the same range of the original file.
Usage: record.py RECORD PARTIAL ORIGINAL"""
import sys


def field(data, name):
    key = b"%d:%s" % (len(name), name.encode())
    at = data.index(key) + len(key)
    if data[at:at + 1] == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end])
    colon = data.index(b":", at)
    n = int(data[at:colon])
    return data[colon + 1:colon + 1 + n]


record, partial, original = (open(p, "rb").read() for p in sys.argv[1:4])
bits = field(record, "bitfield")
size = field(record, "file_size")
piece = field(record, "piece_size")
count = field(record, "piece_num")
done = 0
for i in range(count):
    if bits[i // 8] & (0x80 >> (i % 8)):
        lo, hi = i * piece, min(size, (i + 1) * piece)
        if partial[lo:hi] != original[lo:hi]:
            sys.exit("piece %d is marked done but holds other data" % i)
        done += hi - lo
print(done)
