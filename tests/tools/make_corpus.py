#!/usr/bin/env python3
"""Generates the cross-reference corpus of the differential tools into a folder.

Usage: make_corpus.py OUTDIR (or make_corpus(folder) from another script)

Every file is made here: a base document written by hand, qpdf's rewrites of it (object streams off
and on, linearized, encrypted by every method qpdf has, with and without passwords), mutool's encryptions
of it, incremental chains saved by mutool (1, 2 and 33 revisions, over a classic table and over a cross-reference
stream), hybrid files (a classic table whose trailer names a cross-reference stream with /XRefStm),
junk before the header, stream tables with field widths 0 to 8 and an object stream index of 255,
Prev chains that loop, and damaged mutations of the base document and of its object-stream rewrite
(shifted offsets, truncations, a wrong startxref, a deleted or garbled table, a missing trailer, a bad
Root, missing endobj, garbage between objects, wrong Lengths, a number glued to a comment, object
streams reachable only by a scan), and strings whose lines begin with endobj, a header or a keyword
(with a right table, and with a wrong startxref). Files whose names start with `bad-` are ones a reader must refuse
(or repair), those starting with `damaged-` ones it must repair; the others are sound. The
differential tools and the cross-reference check both use it.
"""
import base64
import pathlib
import subprocess
import sys
import tempfile
import zlib

HEADER = b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n"


# ---- encoders for the base document's streams

def run_length(data):
    out = bytearray()
    for i in range(0, len(data), 128):
        chunk = data[i:i + 128]
        out.append(len(chunk) - 1)
        out += chunk
    out.append(128)
    return bytes(out)


def ascii85(data):
    return base64.a85encode(data) + b"~>"


def ascii_hex(data):
    return data.hex().upper().encode() + b">"


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


# ---- the base document: objects as (number, generation, body)

def base_objects():
    page_text = b"BT /F1 12 Tf 72 720 Td (Hello, corpus) Tj ET\n" * 20
    second_text = b"BT /F1 10 Tf 72 700 Td (Second page \\(escaped\\)) Tj ET\n" * 10
    image = bytes(range(256)) * 4
    objects = [
        (1, 0, b"<< /Type /Catalog /Pages 2 0 R /Outlines 12 0 R /PageMode /UseOutlines"
               b" /Names << /Dests << /Names [(first) [3 0 R /XYZ 0 792 null]] >> >> >>"),
        (2, 0, b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] >>"),
        (3, 0, b"<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources << /Font << /F1 7 0 R >>"
               b" /XObject << /Im1 9 0 R >> >> /Rotate 0 /UserUnit 1.0 >>"),
        (4, 0, b"<< /Type /Page /Parent 2 0 R /Contents [6 0 R 10 0 R] /Resources << /Font << /F1 7 0 R >> >>"
               b" /CropBox [0.5 .25 611.75 791.125] /Annots [8 2 R] >>"),
        (5, 0, stream(b"/Filter /FlateDecode", zlib.compress(page_text))),
        (6, 0, stream(b"/Filter [/ASCIIHexDecode /FlateDecode]", ascii_hex(zlib.compress(second_text)))),
        (7, 0, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
        (8, 2, b"<< /Type /Annot /Subtype /Link /Rect [72 700 200 720] /Border [0 0 0]"
               b" /A << /S /URI /URI (http://example.invalid/a#20b) >> /F 4 /Name#20With#23Escapes /x >>"),
        (9, 0, stream(b"/Type /XObject /Subtype /Image /Width 32 /Height 32 /ColorSpace /DeviceGray"
                      b" /BitsPerComponent 8 /Filter [/ASCII85Decode /RunLengthDecode]",
                      ascii85(run_length(image)))),
        (10, 0, stream(b"", b"q 1 0 0 1 0 0 cm Q\n")),
        (11, 0, b"<< /Title <FEFF00440065006D006F0020201C007100750069006E006B201D> /Author (A. N. Other)"
                b" /Subject (Caf\\351 \\(cr\\350me\\)\\n) /Keywords (tab\\tquote\\\\) /Creator <>"
                b" /Producer (corpus generator) /CreationDate (D:20260101120000Z) /Trapped /False"
                b" /Custom [true false null -1 +2 3.5 -.5 4. 0.000001 1234567890 2147483648] >>"),
        (12, 0, b"<< /Type /Outlines /First 13 0 R /Last 13 0 R /Count 1 >>"),
        (13, 0, b"<< /Title (First page) /Parent 12 0 R /Dest [3 0 R /Fit] >>"),
        (14, 0, b"null"),
        (15, 0, stream(b"/Filter /DCTDecode /Width 1 /Height 1", b"\xff\xd8\xff\xd9")),
    ]
    return objects


def metadata_objects():
    """The base objects with an XMP metadata stream named by the catalog, as encrypted files carry one
    (in the clear when their metadata is not encrypted)."""
    xmp = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>\n<x:xmpmeta xmlns:x="adobe:ns:meta/">'
           b"<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>\n"
           b'<?xpacket end="w"?>')
    objects = [(n, g, body) for n, g, body in base_objects() if n != 1]
    catalog = next(body for n, _, body in base_objects() if n == 1)
    objects.insert(0, (1, 0, catalog[:-2] + b" /Metadata 16 0 R >>"))
    objects.append((16, 0, stream(b"/Type /Metadata /Subtype /XML", xmp)))
    return objects


# name, user password, owner password, options of qpdf --encrypt
ENCRYPTED = [
    ("qpdf-encrypted-rc4", "", "owner", ["128", "--use-aes=n"]),
    ("qpdf-encrypted-aes256", "", "owner", ["256"]),
    ("qpdf-encrypted-rc4-40-user", "user", "owner", ["40"]),
    ("qpdf-encrypted-rc4-128-user", "user", "owner", ["128", "--use-aes=n"]),
    ("qpdf-encrypted-rc4-128-v4", "user", "owner", ["128", "--use-aes=n", "--force-V4"]),
    ("qpdf-encrypted-aes128-user", "user", "owner", ["128", "--use-aes=y"]),
    ("qpdf-encrypted-aes128-owner", "user", "owner", ["128", "--use-aes=y"]),
    ("qpdf-encrypted-aes128-cleartext-metadata", "", "owner", ["128", "--use-aes=y", "--cleartext-metadata"]),
    ("qpdf-encrypted-aes128-objstm", "user", "owner", ["128", "--use-aes=y", "--object-streams=generate"]),
    ("qpdf-encrypted-aes256-r5-user", "user", "owner", ["256", "--force-R5"]),
    ("qpdf-encrypted-aes256-user", "user", "owner", ["256"]),
    ("qpdf-encrypted-aes256-owner", "user", "owner", ["256"]),
    ("qpdf-encrypted-aes256-owner-only", "", "owner", ["256"]),
    ("qpdf-encrypted-aes256-cleartext-metadata", "user", "owner", ["256", "--cleartext-metadata"]),
    ("qpdf-encrypted-aes256-objstm", "user", "owner", ["256", "--object-streams=generate"]),
]
ENCRYPTED_PASSWORDS = [
    ("qpdf-encrypted-rc4-40-user", "user"),
    ("qpdf-encrypted-rc4-128-user", "user"),
    ("qpdf-encrypted-rc4-128-v4", "user"),
    ("qpdf-encrypted-aes128-user", "user"),
    ("qpdf-encrypted-aes128-owner", "owner"),
    ("qpdf-encrypted-aes128-objstm", "user"),
    ("qpdf-encrypted-aes256-r5-user", "user"),
    ("qpdf-encrypted-aes256-user", "user"),
    ("qpdf-encrypted-aes256-owner", "owner"),
    ("qpdf-encrypted-aes256-owner-only", "owner"),
    ("qpdf-encrypted-aes256-cleartext-metadata", "user"),
    ("qpdf-encrypted-aes256-objstm", "user"),
]


def classic_file(objects, trailer, junk=b"", absolute=True, header=HEADER):
    """A file with one classic table; trailer is the dictionary body without /Size."""
    out = bytearray(junk + header)
    base = 0 if absolute else len(junk)
    offsets = {}
    for number, generation, body in objects:
        offsets[number] = (len(out) - base, generation)
        out += b"%d %d obj\n" % (number, generation) + body + b"\nendobj\n"
    size = max(offsets) + 1
    xref = len(out) - base
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        if n in offsets:
            out += b"%010d %05d n \n" % offsets[n]
        else:
            out += b"0000000000 00001 f \n"
    out += b"trailer\n<< /Size %d " % size + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


BASE_TRAILER = b"/Root 1 0 R /Info 11 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>]"


# ---- cross-reference streams

def field(value, width):
    return value.to_bytes(width, "big")


def xref_stream_file(objects, widths, compress, trailer=BASE_TRAILER, compressed=()):
    """A file whose table is one cross-reference stream with the given /W; the objects numbered in
    compressed go into one object stream."""
    w_type, w_offset, w_gen = widths
    out = bytearray(HEADER)
    entries = {}
    plain = [o for o in objects if o[0] not in compressed]
    packed = [o for o in objects if o[0] in compressed]
    for number, generation, body in plain:
        entries[number] = (1, len(out), generation)
        out += b"%d %d obj\n" % (number, generation) + body + b"\nendobj\n"
    if packed:
        stm = max(o[0] for o in objects) + 1
        head, data = bytearray(), bytearray()
        for index, (number, _, body) in enumerate(packed):
            head += b"%d %d " % (number, len(data))
            data += body + b"\n"
            entries[number] = (2, stm, index)
        body = bytes(head) + bytes(data)
        entries[stm] = (1, len(out), 0)
        out += b"%d 0 obj\n" % stm + stream(b"/Type /ObjStm /N %d /First %d" % (len(packed), len(head)), body)
        out += b"\nendobj\n"
    xref_number = max(entries) + 1
    entries[xref_number] = (1, len(out), 0)
    size = xref_number + 1
    rows = bytearray()
    for n in range(size):
        kind, second, third = entries.get(n, (0, 0, 65535 if n == 0 else 1))
        if w_type == 0 and kind != 1:
            raise ValueError("a type width of 0 only writes in-use entries")
        rows += (field(kind, w_type) if w_type else b"") + field(second, w_offset) + field(third % (1 << (8 * w_gen)), w_gen)
    data = zlib.compress(bytes(rows)) if compress else bytes(rows)
    dictionary = b"/Type /XRef /Size %d /W [%d %d %d] " % (size, w_type, w_offset, w_gen) + trailer
    if compress:
        dictionary += b" /Filter /FlateDecode"
    xref = len(out)
    out += b"%d 0 obj\n" % xref_number + stream(dictionary, data) + b"\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


def tiny_objects():
    # Small enough that every offset fits in one byte.
    return [(1, 0, b"<</Type/Catalog/Pages 2 0 R>>"), (2, 0, b"<</Type/Pages/Kids[]/Count 0>>")]


def hybrid_file(objects, compressed):
    """A classic table that lists the compressed objects as free, and a cross-reference stream named by
    the trailer's /XRefStm that holds them."""
    out = bytearray(HEADER)
    offsets = {}
    plain = [o for o in objects if o[0] not in compressed]
    packed = [o for o in objects if o[0] in compressed]
    for number, generation, body in plain:
        offsets[number] = (len(out), generation)
        out += b"%d %d obj\n" % (number, generation) + body + b"\nendobj\n"
    stm = max(o[0] for o in objects) + 1
    head, data = bytearray(), bytearray()
    for number, _, body in packed:
        head += b"%d %d " % (number, len(data))
        data += body + b"\n"
    offsets[stm] = (len(out), 0)
    out += b"%d 0 obj\n" % stm + stream(b"/Type /ObjStm /N %d /First %d /Filter /FlateDecode" % (len(packed), len(head)),
                                         zlib.compress(bytes(head) + bytes(data))) + b"\nendobj\n"
    xref_stream_number = stm + 1
    size = xref_stream_number + 1
    rows = bytearray()
    for index, (number, _, _) in enumerate(packed):
        rows += b"\x02" + field(stm, 4) + field(index, 2)
    xref_stream_offset = len(out)
    # The stream lists itself too, as writers of hybrid files do.
    rows += b"\x01" + field(xref_stream_offset, 4) + field(0, 2)
    index_array = b" ".join(b"%d 1" % number for number in [n for n, _, _ in packed] + [xref_stream_number])
    out += b"%d 0 obj\n" % xref_stream_number + stream(
        b"/Type /XRef /Size %d /W [1 4 2] /Index [%s] /Filter /FlateDecode" % (size, index_array),
        zlib.compress(bytes(rows))) + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        if n in offsets:
            out += b"%010d %05d n \n" % offsets[n]
        elif n == xref_stream_number:
            out += b"%010d 00000 n \n" % xref_stream_offset
        else:
            out += b"0000000000 00001 f \n"
    out += b"trailer\n<< /Size %d /XRefStm %d " % (size, xref_stream_offset) + BASE_TRAILER
    out += b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


def looping_file(cycle):
    """A base file followed by updates whose /Prev chain loops: cycle 1 points the last table at itself,
    cycle 2 makes the two last tables point at each other."""
    first = classic_file(base_objects(), BASE_TRAILER)
    out = bytearray(first)
    size = max(o[0] for o in base_objects()) + 1
    tables = []
    for i in range(cycle):
        offset = len(out)
        out += b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Rev %d >>\nendobj\n" % i
        tables.append(len(out))
        out += b"xref\n0 1\n0000000000 65535 f \n1 1\n%010d 00000 n \n" % offset
        out += b"trailer\n<< /Size %d /Prev PREV%06d " % (size, i) + BASE_TRAILER + b" >>\n"
    for i in range(cycle):
        target = tables[(i + 1) % cycle] if cycle > 1 else tables[0]
        # The placeholder and the offset have the same width, so no offset moves.
        out = out.replace(b"PREV%06d" % i, b"%010d" % target)
    out += b"startxref\n%d\n%%%%EOF\n" % tables[-1]
    return bytes(out)


# ---- damaged files: mutations of sound ones that a reader must repair

def damaged_files(base, objstm):
    """Mutations of the classic base file and of its object-stream rewrite, by name."""
    files = {}
    xref = base.rindex(b"xref\n")
    trailer = base.rindex(b"trailer\n")
    startxref = base.rindex(b"startxref\n")
    header_end = base.index(b"\n", base.index(b"\n") + 1) + 1
    files["shifted-offsets-eol"] = base[:header_end] + b"\n\n" + base[header_end:]
    files["shifted-offsets-comment"] = base[:header_end] + b"% an inserted comment line\n" + base[header_end:]
    for percent in (15, 40, 65, 90):
        files["truncated-%d" % percent] = base[:len(base) * percent // 100]
    files["truncated-in-xref"] = base[:xref + 60]
    files["truncated-before-startxref"] = base[:startxref]
    files["wrong-startxref"] = base[:startxref] + b"startxref\n%d\n%%%%EOF\n" % (xref - 17)
    files["no-xref"] = base[:xref] + base[trailer:trailer] + base[trailer:startxref] + b"startxref\n0\n%%EOF\n"
    rows = base[xref:trailer]
    garbled = rows[:40] + bytes((b ^ 0x5A) if 48 <= b <= 57 else b for b in rows[40:140]) + rows[140:]
    files["garbled-xref"] = base[:xref] + garbled + base[trailer:]
    files["missing-trailer"] = base[:trailer] + base[startxref:]
    files["bad-root"] = base.replace(b"/Root 1 0 R", b"/Root 99 0 R")
    files["missing-endobj"] = base.replace(b"\nendobj\n7 0 obj", b"\n7 0 obj").replace(b"\nendobj\n12 0 obj", b"\n12 0 obj")
    objects = base_objects()
    # Garbage between objects, the offsets left as they were.
    files["garbage-between-objects"] = base.replace(b"endobj\n6 0 obj", b"endobj\n)}]>> junk 1 2 \x00\xff\nendobj\n6 0 obj")
    # A wrong Length over binary data (the image's bytes contain no "endstream").
    image = bytes(range(256)) * 3
    binary = [o if o[0] != 15 else (15, 0, b"<< /Width 48 /Height 16 /BitsPerComponent 8 /ColorSpace /DeviceGray"
                                             b" /Length 100 >>\nstream\n" + image + b"\nendstream") for o in objects]
    files["wrong-length-binary"] = classic_file(binary, BASE_TRAILER)
    too_long = [o if o[0] != 10 else (10, 0, b"<< /Length 5000 >>\nstream\nq 1 0 0 1 0 0 cm Q\nendstream")
                for o in objects]
    files["wrong-length-too-long"] = classic_file(too_long, BASE_TRAILER)
    # An object number glued to a comment on the line before it, offsets shifted.
    files["glued-comment"] = base.replace(b"\n13 0 obj", b"\n%glued\n13 0 obj")
    # Object streams reachable only by the scan: the cross-reference stream's data is garbled.
    xs = objstm.rindex(b"/Type /XRef")
    data = objstm.index(b"stream", xs) + 7
    files["objstm-scan-only"] = objstm[:data] + bytes(len(objstm[data:data + 40])) + objstm[data + 40:]
    files["objstm-no-startxref"] = objstm[:objstm.rindex(b"startxref")]
    # The object-stream rewrite damaged like the base: its catalog and pages live in an object stream,
    # and some mutations leave no trailer that names it.
    header_end = objstm.index(b"\n", objstm.index(b"\n") + 1) + 1
    files["objstm-shifted-offsets-eol"] = objstm[:header_end] + b"\n\n" + objstm[header_end:]
    files["objstm-shifted-offsets-comment"] = (objstm[:header_end] + b"% an inserted comment line\n" +
                                               objstm[header_end:])
    startxref = objstm.rindex(b"startxref")
    files["objstm-wrong-startxref"] = objstm[:startxref] + b"startxref\n17\n%%EOF\n"
    xref_object = objstm.rindex(b"\n", 0, objstm.rindex(b"obj", 0, xs)) + 1
    files["objstm-no-xref-stream"] = objstm[:xref_object] + objstm[startxref:]
    for percent in (40, 70):
        files["objstm-truncated-%d" % percent] = objstm[:len(objstm) * percent // 100]
    files["objstm-truncated-in-xref-dict"] = objstm[:objstm.index(b"/Root", xs)]
    files["objstm-truncated-in-xref-data"] = objstm[:data + 10]
    return files


# Strings over several lines whose lines begin with endobj, an object header or a structure keyword,
# each closing where its object ends. True: qpdf's reconstruction reads the shape as written (it takes
# a header or trailer at the start of a line inside a string for a real one).
STRING_LINE_SHAPES = [
    (b"(line one\nendobj\nline three)", True),
    (b"(a\nendobj\n  endobj\nb)", True),
    (b"(a\nendobj)", True),
    (b"(a\nxref\n0 1\n0000000000 65535 f \nb)", True),
    (b"(a\nstartxref\n123\n%%EOF\nb)", True),
    (b"(a \\( b\nendobj\n\\) c)", True),
    (b"(a \\)\nendobj\nb)", True),
    (b"(a \\\nendobj\nb)", True),
    (b"(a\r\nendobj\r\nb)", True),
    (b"(a % no comment <\nendobj\n> b)", True),
    (b"<6C69\n6E65>", True),
    (b"(a\n1 0 obj\nb)", False),
    (b"(a\n5 0 obj\n<< /K 5 >>\nendobj\nb)", False),
    (b"(a\ntrailer\n<< /Root 4 0 R >>\nb)", False),
    (b"(a (b\nendobj\n1 0 obj\n) c)", False),
    (b"(a\rendobj\r1 0 obj\rb)", False),
]


def string_lines_file(alike_only):
    """A page whose strings hold the shapes above (those qpdf reconstructs alike), one an object."""
    shapes = [shape for shape, alike in STRING_LINE_SHAPES if alike or not alike_only]
    parts = b" ".join(b"%d 0 R" % (10 + i) for i in range(len(shapes)))
    objects = [
        (1, 0, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, 0, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
        (3, 0, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Subject " + shapes[0] +
         b" /Parts [" + parts + b"] >>"),
    ] + [(10 + i, 0, b"<< /S " + shape + b" /C 1 %% a comment (\n/K %d >>" % i) for i, shape in enumerate(shapes)]
    return classic_file(objects, b"/Root 1 0 R")


# ---- tools

def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # qpdf exits 3 when it succeeded with warnings.
    if done.returncode not in (0, 3):
        raise SystemExit("%s failed: %s" % (" ".join(command), done.stderr.decode(errors="replace").strip()))


INCREMENTAL_JS = r"""
// Saves revisions incremental updates, each changing the catalog and adding a string object.
var path = scriptArgs[0], out = scriptArgs[1], revisions = parseInt(scriptArgs[2]);
var doc = new PDFDocument(path);
for (var i = 0; i < revisions; i++) {
  var root = doc.getTrailer().Root;
  root.put("Rev", i + 1);
  root.put("Note", doc.addObject(doc.newString("revision " + (i + 1))));
  doc.save(out, "incremental");
  doc = new PDFDocument(out);
}
"""


def make_corpus(folder):
    """Writes the corpus into folder; returns (name, path, kind, junk) per file, where kind is "normal",
    "password" (it needs the password beside it), "loop" (a looping Prev chain) or "bad" (to be refused
    without repair), and junk is the number of bytes before the header that its offsets do not count."""
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)

    def write(name, data):
        (out / name).write_bytes(data)

    objects = base_objects()
    write("base-classic.pdf", classic_file(objects, BASE_TRAILER))
    base = str(out / "base-classic.pdf")

    for mode in ("disable", "generate"):
        run(["qpdf", "--stream-data=preserve", "--object-streams=" + mode, base, str(out / ("qpdf-objstm-%s.pdf" % mode))])
    run(["qpdf", "--stream-data=preserve", "--linearize", base, str(out / "qpdf-linearized.pdf")])
    run(["qpdf", "--stream-data=preserve", "--linearize", "--object-streams=generate", base, str(out / "qpdf-linearized-objstm.pdf")])
    # Encrypted files: the base with a metadata stream, under every method qpdf writes. A file that needs
    # a password has it in <name>.password, which the comparison passes to both readers.
    write("base-metadata.pdf", classic_file(metadata_objects(), BASE_TRAILER))
    source = str(out / "base-metadata.pdf")
    for name, user, owner, options in ENCRYPTED:
        general = [o for o in options if o.startswith("--object-streams")]
        encrypt = [o for o in options if o not in general]
        run(["qpdf", "--allow-weak-crypto"] + general + ["--encrypt", user, owner] + encrypt + ["--", source,
             str(out / (name + ".pdf"))])
    for name, password in ENCRYPTED_PASSWORDS:
        (out / (name + ".password")).write_text(password)
    # The same under mutool's four methods, opened with the user password.
    for method in ("rc4-40", "rc4-128", "aes-128", "aes-256"):
        name = "mutool-encrypted-" + method
        run(["mutool", "clean", "-E", method, "-U", "user", "-O", "owner", source, str(out / (name + ".pdf"))])
        (out / (name + ".password")).write_text("user")

    with tempfile.TemporaryDirectory() as scratch:
        script = pathlib.Path(scratch) / "incremental.js"
        script.write_text(INCREMENTAL_JS)
        for source, kind in ((base, "classic"), (str(out / "qpdf-objstm-generate.pdf"), "xrefstream")):
            for revisions in (1, 2, 33):
                run(["mutool", "run", str(script), source, str(out / ("mutool-%s-%d-revisions.pdf" % (kind, revisions))),
                     str(revisions)])

    compressed = {7, 11, 12, 13, 14}  # members have generation 0
    write("hybrid.pdf", hybrid_file(objects, compressed))
    with tempfile.TemporaryDirectory() as scratch:
        script = pathlib.Path(scratch) / "incremental.js"
        script.write_text(INCREMENTAL_JS)
        run(["mutool", "run", str(script), str(out / "hybrid.pdf"), str(out / "hybrid-updated.pdf"), "1"])

    junk = b"Content-Type: application/pdf\r\n\r\n" + b"\x00junk\xff" * 40
    write("junk-before-header-relative.pdf", classic_file(objects, BASE_TRAILER, junk=junk, absolute=False))
    write("junk-before-header-absolute.pdf", classic_file(objects, BASE_TRAILER, junk=junk, absolute=True))
    # Offsets of a cross-reference stream and of a hybrid file count from the header too.
    for source, name in (("qpdf-objstm-generate.pdf", "junk-before-header-xrefstream.pdf"),
                         ("hybrid.pdf", "junk-before-header-hybrid.pdf")):
        write(name, junk + (out / source).read_bytes())

    tiny_trailer = b"/Root 1 0 R"
    write("xrefstream-w-1-1-1.pdf", xref_stream_file(tiny_objects(), (1, 1, 1), False, tiny_trailer))
    write("xrefstream-w-1-1-0.pdf", xref_stream_file(tiny_objects(), (1, 1, 0), False, tiny_trailer))
    # 256 members, so that an object stream index of 255 is a real one.
    members = [(n, 0, b"%d" % n) for n in range(3, 259)]
    write("xrefstream-index-255.pdf", xref_stream_file(tiny_objects() + members, (1, 2, 1), True, tiny_trailer,
                                                       compressed={n for n, _, _ in members}))
    for width in range(2, 9):
        write("xrefstream-w-1-%d-%d.pdf" % (width, width), xref_stream_file(objects, (1, width, width), False))
        write("xrefstream-w-%d-%d-2-flate.pdf" % (width, width),
              xref_stream_file(objects, (width, width, 2), True, compressed=compressed))

    base_bytes = (out / "base-classic.pdf").read_bytes()
    objstm_bytes = (out / "qpdf-objstm-generate.pdf").read_bytes()
    for name, data in damaged_files(base_bytes, objstm_bytes).items():
        write("damaged-%s.pdf" % name, data)

    write("strings-across-lines.pdf", string_lines_file(False))
    alike = string_lines_file(True)
    write("damaged-strings-across-lines.pdf", alike[:alike.rindex(b"startxref")] + b"startxref\n0\n%%EOF\n")

    write("bad-prev-loop-self.pdf", looping_file(1))
    write("bad-prev-loop-pair.pdf", looping_file(2))

    files = []
    for path in sorted(out.glob("*.pdf")):
        name = path.stem
        kind = ("loop" if name.startswith("bad-prev-loop") else "bad" if name.startswith(("bad-", "damaged-")) or
                name == "junk-before-header-absolute" else "password" if path.with_suffix(".password").exists()
                else "normal")
        files.append((name, str(path), kind, len(junk) if name.startswith("junk-before-header-") else 0))
    return files


def main(argv):
    if len(argv) != 1:
        sys.stderr.write("usage: make_corpus.py OUTDIR\n")
        return 2
    make_corpus(argv[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
