#!/usr/bin/env python3
"""Pages enumerated for range texts against the pages qpdf --pages selects from a labelled 12-page PDF,
read back with pdftotext."""
import os
import subprocess
import sys
import tempfile

tool = sys.argv[1]
N = 12
# (our text, qpdf's range): ascending, descending, open ends, counted from the end ("^k" is qpdf's "rk").
CASES = [("1-3", "1-3"), ("2,5,9", "2,5,9"), ("7-3", "7-3"), ("5-", "5-z"), ("-4", "1-4"), ("^1", "r1"),
         ("^3-^1", "r3-r1"), ("^2-4", "r2-4"), ("12-1", "z-1"), ("1-3, 8, 10-", "1-3,8,10-z"), ("4", "4"),
         ("9-12", "9-12"), ("3-^5", "3-r5")]
# Odd/even filters: qpdf's :odd/:even count positions in the range, which equal page parity from page 1.
FILTERED = [("1-12", 4, "1-12:odd"), ("1-12", 5, "1-12:even")]


def make_pdf(path):
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for i in range(1, N + 1):
        stream = f"BT /F1 24 Tf 72 700 Td (Page{i:02d}) Tj ET".encode()
        objs.append(f"<< /Length {len(stream)} >>\nstream\n{stream.decode()}\nendstream")
        objs.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                    f"/Contents {len(objs)} 0 R >>")
        kids.append(f"{len(objs)} 0 R")
    objs[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {N} >>"
    out, offsets = b"%PDF-1.4\n", []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n{o}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    open(path, "wb").write(out)


def qpdf_pages(src, rng, work):
    out = os.path.join(work, "out.pdf")
    subprocess.run(["qpdf", "--empty", "--pages", src, rng, "--", out], check=True)
    text = subprocess.run(["pdftotext", "-layout", out, "-"], capture_output=True, text=True, check=True).stdout
    return [int(w[4:]) for w in text.split() if w.startswith("Page")]


with tempfile.TemporaryDirectory() as work:
    src = os.path.join(work, "in.pdf")
    make_pdf(src)
    requests = [(t, 1, r) for t, r in CASES] + FILTERED
    ours = subprocess.run([tool], input="".join(f"{N} {f} {t}\n" for t, f, _ in requests), capture_output=True,
                          text=True, check=True).stdout.splitlines()
    failures = 0
    for (text, filt, rng), line in zip(requests, ours):
        got, want = [int(x) for x in line.split()], qpdf_pages(src, rng, work)
        if got != want:
            failures += 1
            print(f"MISMATCH {text!r} filter {filt}: ours {got}, qpdf {want}")
    print(f"{len(requests)} ranges, {failures} mismatches")
    sys.exit(1 if failures else 0)
