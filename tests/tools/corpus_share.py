#!/usr/bin/env python3
"""The files of a corpus that one test entry takes: a fixed share of them, then a shard of that share.

Usage: corpus_share.py [--share N[:BYTES]] [--shard K/N] DIR...
Prints the chosen PDFs (any depth), largest first, each ended by a zero byte.

--share N[:BYTES]: one file in N, picked by a seeded hash of its name (the same files on every run and
  machine), among the files of at most BYTES bytes. --share ~N[:BYTES]: every other file. The sanitizer
  builds run the share of the whole-corpus comparisons and the optimised build the rest, so that each
  file's outside reading is made once a run; other builds run every file.
--shard K/N: shard K (from 1) of N, the files dealt largest first to the shard with the fewest bytes so
  far, so that the shards of a corpus take about the same time.
"""
import hashlib
import os
import sys

SEED = b"qk-corpus-share-1\0"


def parse_share(text):
    """(n, max_bytes or None, rest) from "[~]N[:BYTES]", None for no share."""
    if not text:
        return None
    rest = text.startswith("~")
    n, _, limit = text.lstrip("~").partition(":")
    return int(n), int(limit) if limit else None, rest


def in_share(path, share):
    if share is None:
        return True
    n, limit, rest = share
    if limit is not None and os.path.getsize(path) > limit:
        return rest
    digest = hashlib.sha256(SEED + os.path.basename(path).encode("utf-8", "surrogateescape")).digest()
    return (int.from_bytes(digest[:8], "big") % n == 0) != rest


def largest_first(paths):
    return sorted(paths, key=lambda p: (-os.path.getsize(p), p))


def shard_of(paths, shard):
    """The paths of shard "K/N" (None: all of them)."""
    if shard is None:
        return list(paths)
    k, n = (int(x) for x in shard.split("/"))
    if not 1 <= k <= n:
        raise ValueError("shard %s" % shard)
    loads = [0] * n
    mine = []
    for path in largest_first(paths):
        least = loads.index(min(loads))
        loads[least] += os.path.getsize(path)
        if least == k - 1:
            mine.append(path)
    return mine


def select(paths, shard=None, share=None):
    """The paths one entry takes, largest first."""
    return largest_first(shard_of([p for p in paths if in_share(p, parse_share(share))], shard))


def pdfs_under(folder):
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.join(root, name) for name in names if name.lower().endswith(".pdf")]
    return sorted(found)


def main(argv):
    shard = share = None
    args = list(argv)
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--shard" and args:
            shard = args.pop(0)
        elif option == "--share" and args:
            share = args.pop(0)
        else:
            args = []
            break
    if not args:
        sys.stderr.write("usage: corpus_share.py [--share N[:BYTES]] [--shard K/N] DIR...\n")
        return 2
    paths = [p for folder in args for p in pdfs_under(folder)]
    for path in select(paths, shard, share):
        sys.stdout.buffer.write(os.fsencode(path) + b"\0")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
