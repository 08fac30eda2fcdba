#!/usr/bin/env python3
"""Reals read by the tokenizer against python's float(), which rounds correctly.

Generates PDF reals (seeded, so every run checks the same cases): random digit strings with long
integer and fraction parts, the shortest texts of random doubles with digits added, exact midpoints
between neighbouring doubles and the numbers just beside them (where a conversion that is off by one
unit shows), and integers past the 64-bit range (read as reals). Each must give the very double that
float() gives. Integers in range must keep their exact value.
Usage: check_reals_with_python.py [--wine WINE_RUN] REAL_TOOL [COUNT]
"""
import decimal
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

KIND_INTEGER, KIND_INT64, KIND_REAL = 4, 5, 6


def fixed(d):
    """A Decimal as PDF number text (no exponent)."""
    text = format(d, "f")
    return text


def cases(count, rng):
    out = ["3.14159265358979323846", "2.718281828459045235360287", "12345678901234567890.5",
           "9223372036854775808", "-9223372036854775809", "99999999999999999999", "0.1", "-.5", "5.",
           "9007199254740993.0", "9007199254740993", "0.000000000000000000000000000001",
           "1." + "0" * 40 + "1", "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090445.0"]
    decimal.getcontext().prec = 2000
    while len(out) < count:
        kind = rng.randrange(5)
        sign = "-" if rng.random() < 0.3 else ""
        if kind == 0:
            # Random digits, often more than a double holds.
            whole = "".join(rng.choice("0123456789") for _ in range(rng.randrange(0, 30)))
            frac = "".join(rng.choice("0123456789") for _ in range(rng.randrange(0, 40)))
            text = whole + "." + frac
            if text == ".":
                text = "0.0"
        elif kind in (1, 2):
            # Beside a random double: its exact midpoint with the next double, and a digit away from it.
            x = math.ldexp(rng.random() + 0.5, rng.randrange(-60, 100))
            y = math.nextafter(x, math.inf)
            mid = (decimal.Decimal(x) + decimal.Decimal(y)) / 2
            text = fixed(mid)
            if kind == 2:
                last = decimal.Decimal(1).scaleb(-max(0, -mid.as_tuple().exponent))
                text = fixed(mid + last if rng.random() < 0.5 else mid - last)
        elif kind == 3:
            # The shortest text of a double, with extra digits.
            x = math.ldexp(rng.random() + 0.5, rng.randrange(-40, 80))
            text = fixed(decimal.Decimal(repr(x)))
            if "." not in text:
                text += "."
            text += "".join(rng.choice("0123456789") for _ in range(rng.randrange(0, 25)))
        else:
            # Integers, in range and past it.
            digits = rng.randrange(1, 40)
            text = str(rng.randrange(10 ** (digits - 1), 10 ** digits))
        out.append(sign + text)
    return out


def expected(text):
    value = int(text) if "." not in text else None
    if value is not None and -2 ** 63 <= value < 2 ** 63:
        kind = KIND_INTEGER if -2 ** 31 < value < 2 ** 31 else KIND_INT64
        return kind, value & (2 ** 64 - 1)
    return KIND_REAL, struct.unpack("<Q", struct.pack("<d", float(text)))[0]


def main(argv):
    wine = None
    if argv and argv[0] == "--wine":
        wine, argv = argv[1], argv[2:]
    tool = argv[0]
    count = int(argv[1]) if len(argv) > 1 else 20000
    texts = cases(count, random.Random(20261215))
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "reals.txt")
        with open(path, "w") as f:
            f.write("\n".join(texts))
        command = [wine, tool, "Z:" + path.replace("/", "\\")] if wine else [tool, path]
        run = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        print(run.stdout[-2000:], run.stderr[-2000:])
        print(f"real_tool failed with {run.returncode}")
        return 1
    lines = [l for l in run.stdout.splitlines() if l.strip()]
    if len(lines) != len(texts):
        print(f"{len(lines)} results for {len(texts)} numbers")
        return 1
    bad = 0
    for text, line in zip(texts, lines):
        kind, _status, bits = line.split()
        want_kind, want_bits = expected(text)
        if int(kind) != want_kind or int(bits, 16) != want_bits:
            bad += 1
            if bad <= 20:
                print(f"{text[:120]}: ours kind {kind} bits {bits}, python kind {want_kind} bits {want_bits:016x}")
    print(f"{len(texts)} numbers, {bad} differ from python's float()")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
