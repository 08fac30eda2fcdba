#!/usr/bin/env python3
"""Reads a temporary block store file with struct alone and checks its layout.

Usage: check_store_layout.py FILE

The file is a whole number of 256 KB chunks; each chunk header holds 8, 256, 8192, the lowest free block,
the free count and 992; the free count is the number of zero link words and the lowest free block the
first of them; every chain runs through used blocks only, ends in -1 and shares no block with another;
every chain holds a record "REC<n>:<length>:" followed by bytes (i * n) & 0xFF, zero bytes after it, and
the records 0, 1, 2, 4 and 5 are there (3 was freed).
"""
import struct
import sys

CHUNK, BLOCK, HEADER = 0x40000, 256, 8192


def main():
    data = open(sys.argv[1], "rb").read()
    problems = []
    if not data or len(data) % CHUNK:
        print(f"size {len(data)} is not a whole number of chunks")
        return 1
    links = {}
    for chunk in range(0, len(data), CHUNK):
        words = struct.unpack_from("<1024q", data, chunk)
        if words[:3] != (8, 256, 8192) or words[5] != 992:
            problems.append(f"chunk {chunk:#x}: header {words[:6]}")
        free = [chunk + (w + 26) * BLOCK for w in range(6, 998) if words[w] == 0]
        if words[4] != len(free):
            problems.append(f"chunk {chunk:#x}: free count {words[4]} for {len(free)} free blocks")
        lowest = free[0] if free else chunk + CHUNK
        if words[3] != lowest:
            problems.append(f"chunk {chunk:#x}: lowest free {words[3]:#x}, expected {lowest:#x}")
        for w in range(6, 998):
            if words[w]:
                links[chunk + (w + 26) * BLOCK] = words[w]
    targets = [t for t in links.values() if t != -1]
    if len(targets) != len(set(targets)):
        problems.append("a block is linked from two places")
    heads = sorted(set(links) - set(targets))
    seen, records = set(), []
    for head in heads:
        block, record = head, b""
        while True:
            if block not in links or block in seen:
                problems.append(f"chain at {head:#x} runs into {block:#x}")
                break
            seen.add(block)
            record += data[block:block + BLOCK]
            if links[block] == -1:
                break
            block = links[block]
        tag = record.split(b":", 2)
        n, length = int(tag[0][3:]), int(tag[1])
        if -(-length // BLOCK) * BLOCK != len(record):
            problems.append(f"REC{n}: {len(record)} bytes of blocks for {length}")
        prefix = b"REC%d:%d:" % (n, length)
        body = bytes((i * n) & 0xFF for i in range(len(prefix), length))
        if record != prefix + body + bytes(len(record) - length):
            problems.append(f"REC{n}: content differs")
        records.append(n)
    if sorted(records) != [0, 1, 2, 4, 5]:
        problems.append(f"records {sorted(records)}")
    for p in problems:
        print(p)
    print(f"chunks {len(data) // CHUNK}, chains {len(heads)}, problems {len(problems)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
