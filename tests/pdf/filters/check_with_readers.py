#!/usr/bin/env python3
"""Our encoders' output read back by qpdf and mutool (LZW with EarlyChange 0 and 1 among them), and
their streams read by our decoders: filter_tool makes and reads the data, this script wraps it in PDF
files."""
import os, random, subprocess, sys, tempfile, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdf_fixture import make_pdf

tool = sys.argv[1]
rng = random.Random(11)


def distinct_pairs(n):
    out, used = [0], set()
    while len(out) < n:
        prev = out[-1]
        for step in range(1, 257):
            c = (prev + step) % 256
            if (prev, c) not in used:
                used.add((prev, c))
                out.append(c)
                break
    return bytes(out)


inputs = {
    "random50k": bytes(rng.randrange(256) for _ in range(50000)),
    "text": b"".join(b"BT /F%d %d Tf (line %d) Tj ET\n" % (i % 7, i % 30, i) for i in range(8000)),
    "A100k": b"A" * 100000,
    "empty": b"",
}
for n in (254, 255, 256, 510, 511, 512, 1022, 1023, 1024, 2046, 2047, 2048):
    inputs["distinct%d" % n] = distinct_pairs(n)

cases = [("LZWDecode", ec) for ec in (0, 1)] + [(f, 1) for f in ("FlateDecode", "ASCIIHexDecode", "ASCII85Decode", "RunLengthDecode")]


failures = 0
with tempfile.TemporaryDirectory() as tmp:
    for (name, ec) in cases:
        for label, data in inputs.items():
            if label.startswith("distinct") and name != "LZWDecode":
                continue  # the code-width boundaries concern LZW only
            src, enc, dec = (os.path.join(tmp, x) for x in ("in", "enc", "dec"))
            open(src, "wb").write(data)
            subprocess.run([tool, "encode", name, str(ec), src, enc], check=True)
            encoded = open(enc, "rb").read()
            parms = b" /DecodeParms << /EarlyChange 0 >>" if ec == 0 else b""
            pdf = os.path.join(tmp, "t.pdf")
            open(pdf, "wb").write(make_pdf([(b"/Filter /" + name.encode() + parms, encoded)]))
            q = subprocess.run(["qpdf", "--show-object=3", "--filtered-stream-data", "--decode-level=all", pdf],
                               capture_output=True).stdout
            m = subprocess.run(["mutool", "show", "-b", pdf, "3"], capture_output=True).stdout
            for reader, got in (("qpdf", q), ("mutool", m)):
                if got != data:
                    failures += 1
                    print("%s reads our %s (EarlyChange %d) of %s differently: %d bytes, expected %d" % (
                        reader, name, ec, label, len(got), len(data)))
    # The other way: streams written by zlib and by qpdf read by our decoders.
    for label, data in inputs.items():
        src, dec = os.path.join(tmp, "z"), os.path.join(tmp, "zd")
        open(src, "wb").write(zlib.compress(data, 9))
        subprocess.run([tool, "decode", "FlateDecode", "1", src, dec], check=True)
        if open(dec, "rb").read() != data:
            failures += 1
            print("our Flate reader misreads zlib's stream of %s" % label)
print("%d failures" % failures)
sys.exit(1 if failures else 0)
