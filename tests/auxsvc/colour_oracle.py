#!/usr/bin/env python3
"""Colour conversions against python3 colorsys (HSL/HSV, 0..1 scales there, degrees and percent here) and
published sRGB/CIELAB (D65) reference values; the serialised numbers against python's correctly rounded
format(x, '.3f') of the stored float."""
import colorsys
import random
import struct
import subprocess
import sys

tool = sys.argv[1]
rng = random.Random(2024)
f32 = lambda v: struct.unpack("f", struct.pack("f", v))[0]

ops, checks = [], []
for _ in range(600):
    r, g, b = (f32(rng.random()) for _ in range(3))
    if rng.random() < 0.1:
        g = r  # greys and near-greys
    h, l, s = colorsys.rgb_to_hls(r, g, b)
    ops.append(f"hsl {r!r} {g!r} {b!r}")
    checks.append(("hsl", (h * 360, s * 100, l * 100)))
    hv, sv, vv = colorsys.rgb_to_hsv(r, g, b)
    ops.append(f"hsv {r!r} {g!r} {b!r}")
    checks.append(("hsv", (hv * 360, sv * 100, vv * 100)))
    H, S, L = rng.uniform(0, 359.9), rng.uniform(0, 100), rng.uniform(0, 100)
    ops.append(f"fromhsl {H!r} {S!r} {L!r}")
    checks.append(("rgb", colorsys.hls_to_rgb(f32(H) / 360, f32(L) / 100, f32(S) / 100)))
    ops.append(f"fromhsv {H!r} {S!r} {L!r}")
    checks.append(("rgb", colorsys.hsv_to_rgb(f32(H) / 360, f32(S) / 100, f32(L) / 100)))

# sRGB (IEC 61966-2-1) to CIELAB under D65, published reference values (two decimals).
LAB = [((1, 0, 0), (53.24, 80.09, 67.20)), ((0, 1, 0), (87.73, -86.18, 83.18)), ((0, 0, 1), (32.30, 79.19, -107.86)),
       ((1, 1, 1), (100.0, 0.0, 0.0)), ((0, 0, 0), (0.0, 0.0, 0.0)), ((1, 1, 0), (97.14, -21.55, 94.48)),
       ((0.5, 0.5, 0.5), (53.39, 0.0, 0.0))]
for rgb, lab in LAB:
    ops.append("lab %r %r %r" % rgb)
    checks.append(("lab", lab))
    ops.append("fromlab %r %r %r" % lab)
    checks.append(("rgbref", rgb))

# Numbers: "%.3f" correctly rounded (ties of exactly representable values to even), zeros stripped.
hues = [0.0625, 0.1875, 0.3125, 1.0, 0.5, 100.0, 359.9995, 12.0005, 0.0005, 0.0015] + [rng.uniform(0, 360) for _ in range(300)]
for x in hues:
    ops.append(f"text {x!r}")
    t = format(f32(x), ".3f").rstrip("0").rstrip(".") if "." in format(f32(x), ".3f") else format(f32(x), ".3f")
    checks.append(("text", f"HSL({t or '0'},0,0)"))

out = subprocess.run([tool], input="\n".join(ops) + "\n", capture_output=True, text=True, check=True).stdout.splitlines()
assert len(out) == len(ops), (len(out), len(ops))
bad = 0
for op, (kind, want), line in zip(ops, checks, out):
    if kind == "text":
        ok = line == want
    else:
        got = [float(v) for v in line.split()[:3]]
        if kind in ("hsl", "hsv"):
            tol = (2e-3, 1e-3, 1e-4)
            # hue is meaningless for greys; the threshold in use treats near-greys as grey
            dh = abs(got[0] - want[0]) % 360
            ok = (min(dh, 360 - dh) < tol[0] * 100 or want[1] < 1e-2) and all(abs(got[i] - want[i]) < 0.01 for i in (1, 2))
        elif kind == "rgb":
            ok = all(abs(g - w) < 2e-6 for g, w in zip(got, want))
        elif kind == "lab":
            ok = all(abs(g - w) < 0.02 for g, w in zip(got, want))
        else:
            ok = all(abs(g - w) < 0.002 for g, w in zip(got, want))
    if not ok:
        bad += 1
        if bad < 10:
            print(f"{op}: got {line}, want {want}")
print(f"{len(ops)} conversions, {bad} differ")
sys.exit(1 if bad else 0)
