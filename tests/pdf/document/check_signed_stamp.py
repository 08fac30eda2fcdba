#!/usr/bin/env python3
"""Checks signed files that our writer saved, with hashlib and qpdf alone.

Usage: check_signed_stamp.py FILE

FILE is plain, FILE.aes.pdf the same signed under AES-128 (user password "user"). In each, the last
producer stamp carries three fields (hole start, hole end, length): the length is the file's, the hole runs
from the first byte of the signature's ByteRange or Contents value to the end of the other, and the SHA-256
digest covers every byte but the hole and the 64 digits. The ByteRange the signer wrote into the hole names
the two parts around the Contents value. qpdf --check accepts both files, and decrypting the encrypted one
leaves the signature's Contents (stored in the clear) as the signer wrote it.
"""
import hashlib
import re
import subprocess
import sys

STAMP = re.compile(rb"%MRK(?:-Ver:[^\n-]*)?-Date:\d{14}-SHA:([0-9A-F]{24}|[0-9A-F]{48}):([0-9A-F]{64})\n")


SIGNED = b"5349474E4544"  # "SIGNED", what the test's signer writes first


def check(path, password=None):
    data = open(path, "rb").read()
    problems = []
    stamps = list(STAMP.finditer(data))
    if not stamps:
        return ["no stamp with a hole"]
    m = stamps[-1]
    width = len(m.group(1)) // 3
    hole_start, hole_end, length = (int(m.group(1)[i * width:(i + 1) * width], 16) for i in range(3))
    if length != len(data):
        problems.append(f"recorded length {length} != {len(data)}")
    byte_range = re.search(rb"/ByteRange\s*(\[[^\]]*\])", data)
    contents = re.search(rb"/Contents\s*(<[0-9A-Fa-f]*>)", data)
    if not byte_range or not contents:
        problems.append("no ByteRange or Contents value")
    else:
        values = sorted([byte_range.span(1), contents.span(1)])
        if (hole_start, hole_end) != (values[0][0], values[1][1]):
            problems.append(f"hole {hole_start}-{hole_end}, values at {values}")
        numbers = [int(x) for x in byte_range.group(1)[1:-1].split()]
        c0, c1 = contents.span(1)
        if numbers != [0, c0, c1, len(data) - c1]:
            problems.append(f"ByteRange {numbers}, Contents at {c0}-{c1} of {len(data)}")
    digest_start, line_end = m.start(2), m.end(2)
    covered = data[:hole_start] + data[hole_end:digest_start] + data[line_end:]
    if hashlib.sha256(covered).hexdigest().upper() != m.group(2).decode():
        problems.append("digest differs")
    secret = [f"--password={password}"] if password else []
    run = subprocess.run(["qpdf", "--check"] + secret + [path], capture_output=True, text=True)
    if run.returncode != 0:
        problems.append("qpdf --check: " + (run.stdout + run.stderr).strip())
    if password:
        run = subprocess.run(["qpdf"] + secret + ["--decrypt", "--qdf", "--object-streams=disable", path, "-"],
                             capture_output=True)
        if run.returncode != 0 or re.search(rb"/Contents\s*<" + SIGNED, run.stdout, re.IGNORECASE) is None:
            problems.append("the decrypted file lacks the signer's Contents")
    elif re.search(rb"/Contents\s*<" + SIGNED, data) is None:
        problems.append("the file lacks the signer's Contents")
    return problems


def main():
    failed = False
    for path, password in ((sys.argv[1], None), (sys.argv[1] + ".aes.pdf", "user")):
        problems = check(path, password)
        for p in problems:
            print(f"{path}: {p}")
        print(f"{path}: " + ("FAILED" if problems else "ok"))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
