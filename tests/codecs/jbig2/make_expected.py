#!/usr/bin/env python3
"""Writes corpus_expected.txt: the page hashes every JBIG2 test stream must decode to.

The pages come from the jbig2dec tool (libjbig2dec). A few streams it refuses, or decodes short of
what T.88 gives without a word; those streams were made from the lossless original bitmap.jbig2 of
the same corpus, so their expectation is that bitmap, as jbig2dec decodes it. Run on Linux:

    python3 make_expected.py ../../../../shared/corpus/jbig2 > corpus_expected.txt
"""
import os
import subprocess
import sys
import tempfile

# Streams whose reference is the original bitmap, and why.
ORIGINAL = {
    # jbig2dec stops with a fatal error (intermediate generic regions, Huffman refinement).
    "bitmap-composite-and-xnor-refine": "refused",
    "bitmap-composite-or-xor-replace-refine": "refused",
    "bitmap-refine": "refused",
    "bitmap-refine-customat": "refused",
    "bitmap-refine-customat-tpgron": "refused",
    "bitmap-refine-lossless": "refused",
    "bitmap-refine-refine": "refused",
    "bitmap-refine-template1": "refused",
    "bitmap-refine-template1-tpgron": "refused",
    "bitmap-refine-tpgron": "refused",
    "bitmap-trailing-7fff-stripped-harder-refine": "refused",
    "bitmap-symbol-symhuffrefine-textrefine": "refused",
    "bitmap-symbol-symhuffrefine-textrefine-export": "refused",
    "bitmap-symbol-symhuffrefineseveral": "refused",
    "bitmap-symbol-texthuffrefine": "refused",
    "bitmap-symbol-texthuffrefineB15": "refused",
    "bitmap-symbol-texthuffrefinecustomdims": "refused",
    "bitmap-symbol-texthuffrefinecustompos": "refused",
    "bitmap-symbol-texthuffrefinecustompos-global": "refused",
    "bitmap-symbol-texthuffrefinecustomsize": "refused",
    # jbig2dec gives up on the page with a warning (retained contexts, missing reference).
    "bitmap-symbol-context-reuse": "gives-up",
    "bitmap-symbol-context-reuse-refagg": "gives-up",
    "bitmap-symbol-context-reuse-huffman-refagg": "gives-up",
    "bitmap-halftone-refine": "gives-up",
    # jbig2dec ends without complaint but short of the original.
    "bitmap-halftone-composite": "differs",
    "bitmap-refine-page-subrect": "differs",
    "bitmap-symbol-manyrefs": "differs",
    "bitmap-symbol-symhuffrefineone": "differs",
    "bitmap-symbol-texthuffrefinecustom": "differs",
    "bitmap-symbol-texthuffrefinecustomposdims": "differs",
}


def pages(pbm):
    out, i = [], 0
    while i < len(pbm):
        magic, size, _ = pbm[i:].split(b"\n", 2)
        w, h = map(int, size.split())
        start = i + len(magic) + len(size) + 2
        row = (w + 7) // 8
        data = bytearray(pbm[start:start + row * h])
        if w % 8:
            mask = (0xFF00 >> (w % 8)) & 0xFF
            for y in range(h):
                data[y * row + row - 1] &= mask
        out.append((w, h, bytes(data)))
        i = start + row * h
    return out


def fnv1a(w, h, data):
    v = 0xCBF29CE484222325
    for b in w.to_bytes(4, "big") + h.to_bytes(4, "big") + data:
        v = ((v ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return v


def decode(path):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.pbm")
        subprocess.run(["jbig2dec", "-q", "-t", "pbm", "-o", out, path], check=False, capture_output=True)
        with open(out, "rb") as f:
            return pages(f.read())


def main():
    corpus = sys.argv[1]
    original = decode(os.path.join(corpus, "bitmap.jbig2"))
    print("# name source page-hashes (FNV-1a 64 of width, height and the rows, padding bits cleared)")
    for name in sorted(n[:-6] for n in os.listdir(corpus) if n.endswith(".jbig2")):
        source = ORIGINAL.get(name)
        result = original if source else decode(os.path.join(corpus, name + ".jbig2"))
        hashes = " ".join("%dx%d:%016x" % (w, h, fnv1a(w, h, d)) for w, h, d in result)
        print(name, "original-" + source if source else "jbig2dec", hashes)


main()
