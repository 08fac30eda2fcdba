#!/usr/bin/env python3
"""Geometry math against outside references on random matrices: mutool's Matrix functions for
concatenation, rotation, scaling and translation; exact rational arithmetic for the inverse and the
triangle-to-triangle map."""
import random
import subprocess
import sys
import tempfile
from fractions import Fraction

tool = sys.argv[1]
rng = random.Random(20261214)
N = 200


def rand_matrix():
    return [rng.uniform(-100, 100) for _ in range(6)]


def close(got, want, tol=1e-9):
    return all(abs(g - w) <= tol * max(1.0, abs(w)) for g, w in zip(got, want))


def concat_exact(m1, m2):
    a1, b1, c1, d1, e1, f1 = m1
    a2, b2, c2, d2, e2, f2 = m2
    return [a2 * a1 + c2 * b1, b2 * a1 + d2 * b1, a2 * c1 + c2 * d1, b2 * c1 + d2 * d1,
            a2 * e1 + c2 * f1 + e2, b2 * e1 + d2 * f1 + f2]


def inverse_exact(m):
    a, b, c, d, e, f = [Fraction(x) for x in m]
    det = a * d - c * b
    k = Fraction(1) if det == 0 else 1 / det
    ia, ib, ic, id_ = d * k, -b * k, -c * k, a * k
    return [ia, ib, ic, id_, -e * ia - f * ic, -e * ib - f * id_]


requests, js, checks = [], [], []
for _ in range(N):
    m1, m2 = rand_matrix(), rand_matrix()
    t, sx, sy, tx, ty = rng.uniform(-720, 720), rng.uniform(-5, 5), rng.uniform(-5, 5), rng.uniform(-1e3, 1e3), rng.uniform(-1e3, 1e3)
    ms = lambda m: " ".join(repr(x) for x in m)
    jm = lambda m: "[" + ",".join(repr(x) for x in m) + "]"
    requests += [f"concat {ms(m1)} {ms(m2)}", f"rotate {ms(m1)} {t!r}", f"scale {ms(m1)} {sx!r} {sy!r}",
                 f"translate {ms(m1)} {tx!r} {ty!r}"]
    js += [f"Concat({jm(m1)},{jm(m2)})", f"Concat({jm(m1)},Rotate({t!r}))", f"Concat({jm(m1)},Scale({sx!r},{sy!r}))",
           f"Concat({jm(m1)},Translate({tx!r},{ty!r}))"]
    checks += ["mutool"] * 4
    # Exact references.
    requests.append(f"invert {ms(m1)}")
    checks.append(("exact", inverse_exact(m1)))
    pts = [rng.uniform(-50, 50) for _ in range(12)]
    P = [Fraction(x) for x in pts]
    b1 = [P[2] - P[0], P[3] - P[1], P[4] - P[0], P[5] - P[1], P[0], P[1]]
    b2 = [P[8] - P[6], P[9] - P[7], P[10] - P[6], P[11] - P[7], P[6], P[7]]
    requests.append("triangles " + " ".join(repr(x) for x in pts))
    checks.append(("exact", concat_exact(inverse_exact(b1), b2)))
# Singular inverses use the unit factor.
requests.append("invert 1 2 2 4 0 0")
checks.append(("exact", [4, -2, -2, 1, 0, 0]))

out = subprocess.run([tool], input="\n".join(requests) + "\n", capture_output=True, text=True, check=True).stdout
ours = [[float(x) for x in line.split()] for line in out.splitlines()]
with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as f:
    f.write("\n".join(f"print({j});" for j in js) + "\n")
theirs = subprocess.run(["mutool", "run", f.name], capture_output=True, text=True, check=True).stdout.splitlines()
theirs = [[float(x) for x in line.split(",")] for line in theirs]

failures, j = 0, 0
for req, got, check in zip(requests, ours, checks):
    if check == "mutool":
        want = theirs[j]
        j += 1
    else:
        want = [float(x) for x in check[1]]
    if not close(got, want):
        failures += 1
        print(f"MISMATCH {req}\n  ours   {got}\n  wanted {want}")
assert len(ours) == len(requests) and j == len(theirs), "result counts differ"
print(f"{len(requests)} requests, {failures} mismatches")
sys.exit(1 if failures else 0)
