#!/usr/bin/env python3
"""Every cross-reference entry we read equals what "qpdf --show-xref" prints, on a generated corpus;
every object then loads without damage. A looping Prev chain ends at the section already read, and
the open then rebuilds the table from a scan."""
import glob
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from make_corpus import make_corpus

tool = sys.argv[1]
failures = 0


def fail(name, message):
    global failures
    failures += 1
    print("FAIL %s: %s" % (name, message))


def ours(path):
    r = subprocess.run([tool, path, "--load"], capture_output=True, text=True, timeout=60)
    lines = r.stdout.splitlines()
    damage = [l for l in lines if l.startswith("damage ")]
    return r.returncode, [l for l in lines if not l.startswith("damage ")], damage[0] if damage else "", r.stderr


def newest_section_numbers(path):
    with open(path, "rb") as f:
        data = f.read()
    start = int(data[data.rindex(b"startxref") + 9:].split()[0])
    table = data[start:data.index(b"trailer", start)].split()[1:]
    numbers, i = set(), 0
    while i < len(table):
        first, count = int(table[i]), int(table[i + 1])
        rows = table[i + 2:i + 2 + 3 * count]
        numbers |= {first + k for k in range(count) if rows[3 * k + 2] == b"n"}
        i += 2 + 3 * count
    return numbers


with tempfile.TemporaryDirectory() as folder:
    corpus = make_corpus(folder)
    # Real files of many producers where the machine has them, as they are and rewritten by qpdf.
    shipped = sorted(glob.glob("/usr/share/doc/**/*.pdf", recursive=True))[:12]
    for i, path in enumerate(shipped):
        corpus.append(("shipped-%d" % i, path, "normal", 0))
        rewritten = os.path.join(folder, "shipped-%d-generate.pdf" % i)
        if subprocess.run(["qpdf", "--object-streams=generate", path, rewritten], capture_output=True).returncode in (0, 3):
            corpus.append(("shipped-%d-generate" % i, rewritten, "normal", 0))
    for name, path, kind, junk in corpus:
        if kind in ("bad", "password"):
            continue
        rc, lines, damage, err = ours(path)
        if kind == "loop":
            # The chain ends at the section already read; the older objects it loses make the open
            # rebuild the table from a scan, as qpdf reconstructs it: every object of the file.
            got = {int(l.split("/")[0]) for l in lines}
            theirs = subprocess.run(["qpdf", "--show-xref", path], capture_output=True, text=True).stdout
            expected = {int(l.split("/")[0]) for l in theirs.splitlines() if "/" in l}
            if rc != 0 or got != expected or not got > newest_section_numbers(path):
                fail(name, "loop: %d %s %s" % (rc, sorted(got), err.strip()))
            continue
        if rc != 0:
            fail(name, "our tool failed: " + err.strip())
            continue
        expected_damage = "damage 0x80000800" if junk else "damage 0x00000000"
        if damage != expected_damage:
            fail(name, damage)
        # qpdf prints the offsets written in the file, which count from the header.
        shift = lambda m: "offset = %d" % (int(m.group(1)) - junk)
        mine = [re.sub(r"offset = (\d+)", shift, l) for l in lines]
        theirs = subprocess.run(["qpdf", "--show-xref", path], capture_output=True, text=True).stdout.splitlines()
        if mine != theirs:
            diff = [(a, b) for a, b in zip(mine, theirs) if a != b][:3]
            fail(name, "%d entries against qpdf's %d; first differences %s" % (len(mine), len(theirs), diff))
    print("%d files, %d failures" % (len(corpus), failures))
sys.exit(1 if failures else 0)
