#!/usr/bin/env python3
"""Reals as our writer writes them, read by qpdf and mutool.

real_save_tool saves a document whose catalog holds an array /Reals of doubles (random bit patterns of every
exponent with the subnormals, ordinary magnitudes, whole numbers about the integer ranges' edges, the
extremes) and prints each double's bits. Checked here, for several seeds:
- qpdf checks the file without a warning, and every value it reads (its JSON keeps the text of each
  number) is a real token of digits, sign and point only that converts to exactly the double written;
- mutool reads the file without a warning or error and finds as many numbers; where its 32-bit floats and
  integers can hold the value (1e-30 to 2^31) it reads it within a float's precision.

Usage: check_reals_with_readers.py REAL_TOOL SCRATCH_PDF
"""
import json
import re
import struct
import subprocess
import sys

SEEDS = (1, 2, 3, 20261215)
COUNT = 3000
PLAIN = re.compile(r"^-?(\d+\.\d*|\.\d+|\d+)$")


def double(bits):
    return struct.unpack("<d", struct.pack("<Q", int(bits, 16)))[0]


def main():
    tool, pdf = sys.argv[1], sys.argv[2]
    failures = []
    for seed in SEEDS:
        run = subprocess.run([tool, pdf, str(seed), str(COUNT)], capture_output=True, text=True)
        if run.returncode != 0:
            print(f"real_save_tool failed (seed {seed}): {run.stderr}")
            return 1
        expected = [double(line) for line in run.stdout.split()]

        check = subprocess.run(["qpdf", "--check", pdf], capture_output=True, text=True)
        if check.returncode != 0 or "WARNING" in check.stdout + check.stderr:
            failures.append(f"seed {seed}: qpdf --check: {check.stdout[-300:]} {check.stderr[-300:]}")
        shown = subprocess.run(["qpdf", "--json=2", pdf], capture_output=True, text=True)
        if shown.returncode != 0:
            failures.append(f"seed {seed}: qpdf --json failed: {shown.stderr[-300:]}")
            continue
        # Numbers come as text, as qpdf keeps them.
        data = json.loads(shown.stdout, parse_float=str, parse_int=str)
        catalog = next(v["value"] for k, v in data["qpdf"][1].items()
                       if k.startswith("obj:") and isinstance(v.get("value"), dict) and "/Reals" in v["value"])
        texts = catalog["/Reals"]
        if len(texts) != len(expected):
            failures.append(f"seed {seed}: qpdf read {len(texts)} values of {len(expected)}")
            continue
        for text, value in zip(texts, expected):
            whole = value == int(value)
            if not PLAIN.match(text) or float(text) != value or (not whole or abs(value) >= 2**31) != ("." in text):
                failures.append(f"seed {seed}: qpdf read {text[:60]} for {value!r}")

        mutool = subprocess.run(["mutool", "show", pdf, "trailer/Root/Reals"], capture_output=True, text=True)
        noise = [line for line in mutool.stderr.splitlines() if line.strip()]
        if mutool.returncode != 0 or noise:
            failures.append(f"seed {seed}: mutool: {mutool.returncode} {noise[:3]}")
            continue
        numbers = re.findall(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?", mutool.stdout)
        if len(numbers) != len(expected):
            failures.append(f"seed {seed}: mutool read {len(numbers)} values of {len(expected)}")
            continue
        for text, value in zip(numbers, expected):
            if 1e-30 <= abs(value) < 2**31 and abs(float(text) - value) > 1e-6 * abs(value):
                failures.append(f"seed {seed}: mutool read {text} for {value!r}")
    for line in failures[:20]:
        print(line)
    print(f"{len(failures)} failures over {len(SEEDS)} files of {COUNT} reals")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
