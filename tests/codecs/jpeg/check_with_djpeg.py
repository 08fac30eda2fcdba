#!/usr/bin/env python3
"""Our decoder (through imgdecode) against djpeg on files cjpeg makes from generated images.

Every combination below is encoded with cjpeg, decoded by djpeg (float IDCT, no fancy upsampling)
and by imgdecode; the two images must have the same size and agree within the tolerance of a fast
integer IDCT against a float one: greyscale at most 2 per sample (mean below 0.6), RGB at most 4
(mean below 1.0).

Usage: check_with_djpeg.py IMGDECODE
"""
import itertools
import os
import random
import subprocess
import sys
import tempfile


def make_pnm(path, width, height, channels, seed):
    rnd = random.Random(seed)
    data = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                v = (x * (3 + c) + y * (5 - c)) % 256
                if ((x // 7) + (y // 5) + c) % 3 == 0:
                    v = 255 - v
                v = min(255, max(0, v + rnd.randint(-16, 16)))
                data.append(v)
    with open(path, "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (5 if channels == 1 else 6, width, height))
        f.write(bytes(data))


def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    return int(fields[1]), int(fields[2]), data[pos + 1:]


SCRIPT_SEQUENTIAL = "0; 1; 2;\n"
SCRIPT_SUCCESSIVE = """0,1,2: 0-0, 0, 1;
0: 1-5, 0, 2;
2: 1-63, 0, 1;
1: 1-63, 0, 1;
0: 6-63, 0, 2;
0: 1-63, 2, 1;
0,1,2: 0-0, 1, 0;
2: 1-63, 1, 0;
1: 1-63, 1, 0;
0: 1-63, 1, 0;
"""


def cases():
    samplings = ["1x1", "2x1", "1x2", "2x2", "4x1", "1x4", "4x2", "2x4", "2x2,2x1,1x2", "1x1,1x2,2x1"]
    sizes = [(1, 1), (17, 9), (64, 48), (4097, 3), (3, 40)]
    for sampling in samplings:
        yield (61, 43), 3, ["-sample", sampling, "-quality", "80"]
    for size in sizes:
        yield size, 3, ["-sample", "2x2"]
    for quality, extra in itertools.product([20, 90, 100], [[], ["-progressive"], ["-optimize"]]):
        yield (45, 37), 3, ["-quality", str(quality)] + extra
    for restart in ["1", "3", "1B"]:
        yield (45, 37), 3, ["-restart", restart]
        yield (45, 37), 3, ["-restart", restart, "-progressive"]
    yield (33, 21), 1, ["-grayscale"]
    yield (33, 21), 1, ["-progressive"]
    yield (45, 37), 3, ["-rgb"]
    yield (53, 29), 3, ["-scans", SCRIPT_SEQUENTIAL]
    yield (53, 29), 3, ["-scans", SCRIPT_SUCCESSIVE, "-sample", "2x2"]


def main():
    imgdecode = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n, ((w, h), channels, options) in enumerate(cases()):
            src = os.path.join(tmp, "in%d.pnm" % n)
            jpg = os.path.join(tmp, "in%d.jpg" % n)
            make_pnm(src, w, h, channels, n)
            args = list(options)
            if "-scans" in args:
                script = os.path.join(tmp, "scan%d.txt" % n)
                i = args.index("-scans")
                with open(script, "w") as f:
                    f.write(args[i + 1])
                args[i + 1] = script
            subprocess.run(["cjpeg"] + args + ["-outfile", jpg, src], check=True)
            ref = os.path.join(tmp, "ref%d.pnm" % n)
            ours = os.path.join(tmp, "ours%d.pnm" % n)
            subprocess.run(["djpeg", "-nosmooth", "-dct", "float", "-pnm", "-outfile", ref, jpg], check=True)
            subprocess.run([imgdecode, "jpeg", jpg, ours], check=True)
            rw, rh, rdata = read_pnm(ref)
            ow, oh, odata = read_pnm(ours)
            gray = len(rdata) == rw * rh
            limit, mean_limit = (2, 0.6) if gray else (4, 1.0)
            name = "%dx%d %s" % (w, h, " ".join(o.replace("\n", " ") for o in options[:2]))
            if (rw, rh, len(rdata)) != (ow, oh, len(odata)):
                print("FAIL %s: size %dx%d/%d against %dx%d/%d" % (name, ow, oh, len(odata), rw, rh, len(rdata)))
                failures += 1
                continue
            diffs = [abs(a - b) for a, b in zip(rdata, odata)]
            worst, mean = max(diffs), sum(diffs) / len(diffs)
            status = "ok  " if worst <= limit and mean < mean_limit else "FAIL"
            failures += status == "FAIL"
            print("%s %s: max %d, mean %.3f" % (status, name, worst, mean))
        # Frames the decoder does not take (arithmetic coding here) are refused, as the DCT filter
        # refuses them: no output and a failing exit, never a picture of garbage.
        for (w, h), channels, options in [((24, 16), 3, ["-arithmetic"]), ((24, 16), 1, ["-arithmetic", "-progressive"])]:
            src = os.path.join(tmp, "arith.pnm")
            jpg = os.path.join(tmp, "arith.jpg")
            ours = os.path.join(tmp, "arith_ours.pnm")
            make_pnm(src, w, h, channels, 7)
            subprocess.run(["cjpeg"] + options + ["-outfile", jpg, src], check=True)
            if os.path.exists(ours):
                os.remove(ours)
            result = subprocess.run([imgdecode, "jpeg", jpg, ours], capture_output=True)
            refused = result.returncode != 0 and not os.path.exists(ours)
            failures += not refused
            print("%s %s: exit %d, output %s" % ("ok  " if refused else "FAIL", " ".join(options), result.returncode,
                                                 "written" if os.path.exists(ours) else "none"))
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
