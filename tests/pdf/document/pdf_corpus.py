"""A corpus of PDF files for the cross-reference readers, generated from small fixtures with qpdf,
mutool and python: classic tables, cross-reference streams, incremental chains, linearized files,
hybrid files, junk before the header, stream field widths 1 to 8 and a looping Prev chain.

make_corpus(folder) writes the files and returns a list of (name, path, kind, junk) where kind is
"normal" or "loop" and junk is the number of bytes before the header."""
import os
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "filters"))
from pdf_fixture import make_pdf_of_objects

MUTOOL_SCRIPT = r"""
var doc = new PDFDocument(scriptArgs[0]);
var obj = doc.newDictionary();
obj.Rev = parseInt(scriptArgs[2]);
var ref = doc.addObject(obj);
doc.getTrailer().Root.Rev = ref;
doc.save(scriptArgs[1], "incremental");
"""


def _stream(dict_text, data):
    return b"<< " + dict_text + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def base_file():
    content = b"BT /F1 24 Tf 72 700 Td (Hello) Tj ET\n" * 20
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [4 0 R 7 0 R] /Count 2 >>",
        b"<< /Title (Corpus) /Producer (fixture) >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 6 0 R >> >> >>",
        _stream(b"/Filter /FlateDecode", zlib.compress(content)),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 8 0 R /Resources << /Font << /F1 6 0 R >> >> >>",
        _stream(b"", b"0 0 m 100 100 l S\n"),
    ]
    return make_pdf_of_objects(objs, header=b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", trailer=b" /Info 3 0 R")


def _xref_stream_file(w1, w2, w3, compressed_count=0):
    """A file whose only section is an uncompressed cross-reference stream with widths W [w1 w2 w3];
    with compressed_count, objects 4.. live in an object stream (object 3) at indexes 0, 1, ..."""
    out = bytearray(b"%PDF-1.5\n")
    rows = [(0, 0, 0xFF if w3 == 1 else 0xFFFF if w3 >= 2 else 0)]
    members = list(range(4, 4 + compressed_count))
    objs = [b"<</Type/Catalog/Pages 2 0 R>>", b"<</Type/Pages/Kids[]/Count 0>>"]
    if members:
        header = b" ".join(b"%d %d" % (n, 2 * i) for i, n in enumerate(members)) + b" "
        body = b"".join(b"%d " % (i % 10) for i in range(len(members)))
        objs.append(b"<</Type/ObjStm/N %d/First %d/Length %d>>stream\n" % (len(members), len(header), len(header + body))
                    + header + body + b"\nendstream")
    for i, o in enumerate(objs):
        rows.append((1, len(out), 0))
        out += b"%d 0 obj" % (i + 1) + o + b" endobj\n"
    for i, n in enumerate(members):
        rows.append((2, 3, i))
    own = len(rows)
    rows.append((1, len(out), 0))
    data = b"".join(t.to_bytes(w1, "big") + o.to_bytes(w2, "big") + g.to_bytes(w3, "big") if w3 else
                    t.to_bytes(w1, "big") + o.to_bytes(w2, "big") for t, o, g in rows)
    xref = len(out)
    out += (b"%d 0 obj<</Type/XRef/Size %d/W[%d %d %d]/Root 1 0 R/Length %d>>stream\n" %
            (own, own + 1, w1, w2, w3, len(data)) + data + b"\nendstream endobj\nstartxref\n%d\n%%%%EOF\n" % xref)
    assert xref < 256 ** w2
    return bytes(out)


def _hybrid_file():
    """A classic table whose trailer names, through XRefStm, a cross-reference stream that lists the
    objects kept in an object stream."""
    out = bytearray(b"%PDF-1.5\n")
    offsets = {}
    plain = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 2: b"<< /Type /Pages /Kids [] /Count 0 >>",
             3: b"<< /Title (hybrid) >>"}
    for n, o in plain.items():
        offsets[n] = len(out)
        out += b"%d 0 obj\n" % n + o + b"\nendobj\n"
    members = {5: b"<< /A 1 >>", 6: b"[1 2 3]"}
    header, body = b"", b""
    for n, o in members.items():
        header += b"%d %d " % (n, len(body))
        body += o + b" "
    offsets[4] = len(out)
    out += (b"4 0 obj\n<< /Type /ObjStm /N 2 /First %d /Length %d >>\nstream\n" % (len(header), len(header + body))
            + header + body + b"\nendstream\nendobj\n")
    rows = b"".join(bytes([2]) + (4).to_bytes(2, "big") + bytes([i]) for i in range(2))
    rows += bytes([1]) + len(out).to_bytes(2, "big") + bytes([0])
    offsets[7] = len(out)
    out += (b"7 0 obj\n<< /Type /XRef /Size 8 /W [1 2 1] /Index [5 3] /Length %d >>\nstream\n" % len(rows) + rows
            + b"\nendstream\nendobj\n")
    xref = len(out)
    out += b"xref\n0 5\n0000000000 65535 f \n"
    for n in range(1, 5):
        out += b"%010d 00000 n \n" % offsets[n]
    out += b"trailer\n<< /Size 8 /Root 1 0 R /Info 3 0 R /XRefStm %d >>\nstartxref\n%d\n%%%%EOF\n" % (offsets[7], xref)
    return bytes(out)


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_corpus(folder):
    files = []

    def add(name, data=None, kind="normal", junk=0):
        path = os.path.join(folder, name + ".pdf")
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        files.append((name, path, kind, junk))
        return path

    base = add("base", base_file())
    disabled = add("disable")
    _run("qpdf", "--static-id", "--object-streams=disable", base, disabled)
    generated = add("generate")
    _run("qpdf", "--static-id", "--object-streams=generate", base, generated)
    _run("qpdf", "--static-id", "--linearize", base, add("linearized"))
    _run("qpdf", "--static-id", "--linearize", "--object-streams=generate", base, add("linearized-generate"))

    script = os.path.join(folder, "increment.js")
    with open(script, "w") as f:
        f.write(MUTOOL_SCRIPT)
    for start, label in ((disabled, "chain"), (generated, "chain-stream")):
        previous = start
        for revision in range(1, 34):
            path = os.path.join(folder, "%s-%d.pdf" % (label, revision))
            _run("mutool", "run", script, previous, path, str(revision))
            previous = path
            if revision in (1, 2, 33):
                add("%s-%d" % (label, revision))
            if label == "chain-stream" and revision == 2:
                break

    add("hybrid", _hybrid_file())
    for source in ("disable", "generate", "chain-2", "hybrid"):
        with open(os.path.join(folder, source + ".pdf"), "rb") as f:
            add("junk-" + source, b"JUNK " * 60 + f.read(), junk=300)
    for w in range(1, 9):
        add("widths-%d" % w, _xref_stream_file(w, max(w, 2), w))
    add("widths-1-1-0", _xref_stream_file(1, 1, 0))
    add("index-255", _xref_stream_file(1, 2, 1, compressed_count=256))

    with open(os.path.join(folder, "chain-2.pdf"), "rb") as f:
        data = f.read()
    # The newest section's Prev points at that section itself.
    newest = int(data[data.rindex(b"startxref") + 9:].split()[0])
    prev_at = data.rindex(b"/Prev")
    old = data[prev_at:].split(b">>")[0]
    looped = data[:prev_at] + (b"/Prev %d" % newest).ljust(len(old)) + data[prev_at + len(old):]
    add("loop", looped, kind="loop")
    return files
