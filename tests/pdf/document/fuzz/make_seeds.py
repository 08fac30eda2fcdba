#!/usr/bin/env python3
"""Writes the seed corpora of the document fuzz targets that need outside tools or other seeds:

  encrypted_open/corpus  a small file encrypted by qpdf and mutool at every revision (passwords
                         "user" and "owner"), some with object streams;
  images/corpus          one-page documents whose image XObject is each seed of the image stream
                         target (CCITT, DCT, JBIG2 with globals by reference, JPX);
  save_roundtrip/corpus  small plain files: a page with strings, streams, an update, object streams; the
                         same page with a metadata stream encrypted by qpdf with an empty user password
                         and the metadata in the clear (the other files there are copies of open_load's
                         seeds and fuzzing findings); files without cross-reference data in which a
                         number is an object stream, a member of a later one or a plain object in turn
                         (also repair/corpus); numbers at the edges of what a double holds;
  open_load/corpus       object-stream-*: members that start inside another member's value, far back
                         and just past the look-back (its other files come from the generated corpus).

Run from anywhere: make_seeds.py (needs qpdf and mutool on PATH). The files are small (a few KB)."""
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
IMAGE_SEEDS = HERE.parents[2] / "codecs" / "filters" / "fuzz" / "image_stream" / "corpus"


def pdf(objects, trailer_extra=b""):
    """A classic file from {number: body bytes}; the catalog is object 1."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n"
    size = max(objects) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for number in range(1, size):
        if number in offsets:
            out += b"%010d 00000 n \n" % offsets[number]
        else:
            out += b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R %s>>\nstartxref\n%d\n%%%%EOF\n" % (size, trailer_extra, xref)
    return bytes(out)


def stream(dictionary, data):
    return b"<< %s /Length %d >>\nstream\n" % (dictionary, len(data)) + data + b"\nendstream"


def text_page():
    content = zlib.compress(b"BT /F1 12 Tf 72 720 Td (Hello, seeds) Tj ET")
    return {
        1: b"<< /Type /Catalog /Pages 2 0 R /Names << /Dests << /Names [(first) [3 0 R /Fit]] >> >> >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
           b"/Resources << /Font << /F1 5 0 R >> >> /Annots [6 0 R] >>",
        4: stream(b"/Filter /FlateDecode", content),
        5: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        6: b"<< /Type /Annot /Subtype /Text /Rect [10 10 50 50] /Contents (a note \\(with\\) <escapes>) "
           b"/M (D:20210304050607Z) >>",
        7: b"<< /Title (Seed) /Author <FEFF00530065006500640073> >>",
    }


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def encrypted_seeds(folder, work):
    plain = work / "plain.pdf"
    plain.write_bytes(pdf(text_page(), b"/Info 7 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>] "))
    qpdf_cases = {
        "qpdf-r2-rc4-40": ["40"],
        "qpdf-r3-rc4-128": ["128", "--use-aes=n"],
        "qpdf-r4-rc4-128": ["128", "--use-aes=n", "--force-V4"],
        "qpdf-r4-aes-128": ["128", "--use-aes=y"],
        "qpdf-r4-aes-128-objstm": ["128", "--use-aes=y", "--", "--object-streams=generate"],
        "qpdf-r4-aes-128-cleartext-metadata": ["128", "--use-aes=y", "--cleartext-metadata"],
        "qpdf-r6-aes-256": ["256"],
        "qpdf-r6-aes-256-objstm": ["256", "--", "--object-streams=generate"],
    }
    for name, args in qpdf_cases.items():
        tail = []
        if "--" in args:
            cut = args.index("--")
            args, tail = args[:cut], args[cut + 1:]
        run("qpdf", "--static-id", "--allow-weak-crypto", str(plain), str(folder / (name + ".pdf")), "--encrypt", "user", "owner", *args,
            "--", *tail)
    for method in ("rc4-40", "rc4-128", "aes-128", "aes-256"):
        run("mutool", "clean", "-E", method, "-U", "user", "-O", "owner", str(plain),
            str(folder / ("mutool-" + method + ".pdf")))


def image_size(name, data):
    """Width and height from the codestream when easy to find, else a guess."""
    if name.startswith("ccitt"):
        return 30, 10
    if name.startswith("dct"):
        i = 2
        while i + 9 < len(data):
            marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
            if marker in (0xC0, 0xC1, 0xC2):
                height, width = struct.unpack(">HH", data[i + 5:i + 9])
                return width, height
            i += 2 + length
    if name.startswith("jpx"):
        at = data.find(b"\xff\x51")
        if at >= 0:
            width, height = struct.unpack(">II", data[at + 6:at + 14])
            return width, height
    if name.startswith("jbig2"):
        return 64, 56
    return 8, 8


def image_page(image):
    """A one-page document drawing image (object 5's text); more objects may be added to the result."""
    return {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R "
           b"/Resources << /XObject << /Im1 5 0 R >> >> >>",
        4: stream(b"", b"q 100 0 0 100 0 0 cm /Im1 Do Q"),
        5: image,
    }


def image_seeds(folder):
    for seed in sorted(IMAGE_SEEDS.iterdir()):
        raw = seed.read_bytes()
        cut = raw.index(b"\0")
        text, data = raw[:cut].strip(), raw[cut + 1:]
        inner = text[2:-2].strip()  # the dictionary's entries
        objects = image_page(b"")
        globals_size = None
        if b"/JBIG2Globals" in inner:
            globals_size = int(inner.split(b"/JBIG2Globals")[1].split()[0])
            inner = inner.replace(b"/JBIG2Globals %d" % globals_size, b"/JBIG2Globals 6 0 R")
            objects[6] = stream(b"", data[:globals_size])
            data = data[globals_size:]
        width, height = image_size(seed.name, data)
        colour = b"/DeviceGray /BitsPerComponent 1" if seed.name.startswith(("ccitt", "jbig2")) else \
            b"/DeviceRGB /BitsPerComponent 8"
        if seed.name.startswith("jpx"):
            colour = b""
        else:
            colour = b"/ColorSpace " + colour
        objects[5] = stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d %s %s" % (width, height, colour, inner),
                            data)
        (folder / (seed.name + ".pdf")).write_bytes(pdf(objects))
    # A chain: Flate over DCT.
    dct = (IMAGE_SEEDS / "dct").read_bytes()
    data = dct[dct.index(b"\0") + 1:]
    width, height = image_size("dct", data)
    objects = image_page(stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                                b"/BitsPerComponent 8 /Filter [/FlateDecode /DCTDecode]" % (width, height),
                                zlib.compress(data)))
    (folder / "flate-dct.pdf").write_bytes(pdf(objects))


def roundtrip_seeds(folder, work):
    plain = pdf(text_page(), b"/Info 7 0 R ")
    (folder / "text-page.pdf").write_bytes(plain)
    source = work / "text-page.pdf"
    source.write_bytes(plain)
    run("qpdf", "--static-id", "--object-streams=generate", str(source), str(folder / "object-streams.pdf"))
    # An update appended: object 7 changed, object 8 new.
    update_at = len(plain)
    body = b"7 0 obj\n<< /Title (Changed) /Subject 8 0 R >>\nendobj\n8 0 obj\n(new)\nendobj\n"
    prev = plain.rindex(b"startxref\n") + len(b"startxref\n")
    prev = int(plain[prev:].split()[0])
    xref = update_at + len(body)
    table = b"xref\n7 2\n%010d 00000 n \n%010d 00000 n \n" % (update_at, update_at + body.index(b"8 0 obj"))
    # Encrypted (empty user password, so the target opens them) with the metadata stream in the clear.
    objects = text_page()
    objects[1] = objects[1].replace(b"/Type /Catalog", b"/Type /Catalog /Metadata 8 0 R")
    objects[8] = stream(b"/Type /Metadata /Subtype /XML",
                        b"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                        b"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>"
                        b"<?xpacket end='w'?>")
    with_metadata = work / "metadata.pdf"
    with_metadata.write_bytes(pdf(objects, b"/Info 7 0 R "))
    for name, bits in (("aes-128", ["128", "--use-aes=y"]), ("aes-256", ["256"])):
        target = folder / ("clear-metadata-" + name + ".pdf")
        run("qpdf", "--static-id", str(with_metadata), str(target), "--encrypt", "", "owner", *bits,
            "--cleartext-metadata", "--")
    (folder / "update.pdf").write_bytes(
        plain + body + table + b"trailer\n<< /Size 9 /Root 1 0 R /Info 7 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n"
        % (prev, xref))
    number_seeds(folder)


def number_seeds(folder):
    """Numbers at the edges of what a double holds: reals whose digits make a whole double, whole parts past
    any double, fractions below the smallest one."""
    objects = text_page()
    objects[8] = (b"[1.000000000000000000001 -2.0000000000000000000000000000001 " + b"9" * 400 + b" -" + b"9" * 400 +
                  b".5 0." + b"0" * 400 + b"1 " + b"0" * 40 + b"5" * 2000 + b" 3. -0.0 99999999999999999999999]")
    objects[1] = objects[1].replace(b"/Type /Catalog", b"/Type /Catalog /Numbers 8 0 R")
    (folder / "numbers.pdf").write_bytes(pdf(objects, b"/Info 7 0 R "))


def object_stream(number, members, compress=True):
    """An object stream object from [(number, value bytes)], listed backwards."""
    offsets = []
    data = b""
    for member, value in members:
        offsets.append((member, len(data)))
        data += value + b"\n"
    pairs = b"".join(b"%d %d " % pair for pair in reversed(offsets))
    body = pairs + data
    if compress:
        return stream(b"/Type /ObjStm /N %d /First %d /Filter /FlateDecode" % (len(members), len(pairs)),
                      zlib.compress(body))
    return stream(b"/Type /ObjStm /N %d /First %d" % (len(members), len(pairs)), body)


def unnumbered_file(parts, trailer):
    """Objects (number, body) in the order given, then a trailer without any cross-reference data."""
    out = b"%PDF-1.5\n"
    for number, body in parts:
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    return out + b"trailer\n<< %s >>\n%%%%EOF\n" % trailer


def redefined_seeds(folders):
    """Numbers defined again in file order: object stream 4 early, then a member of a later stream; a
    plain object, a member, an object stream and a plain object again."""
    catalog = (1, b"<< /Type /Catalog /Pages 2 0 R /Items [4 0 R 5 0 R 6 0 R] >>")
    pages = (2, b"<< /Type /Pages /Kids [] /Count 0 >>")
    early = (4, object_stream(4, [(5, b"(five)")], compress=False))
    files = {
        "objstm-redefined-stream-then-member.pdf": unnumbered_file(
            [catalog, pages, early, (8, object_stream(8, [(4, b"<< /Title (member) >>"), (6, b"[6]")]))],
            b"/Root 1 0 R /Info 4 0 R /Size 9"),
        "objstm-redefined-catalog-member.pdf": unnumbered_file(
            [catalog, pages, early, (8, object_stream(8, [(4, b"<< /Type /Catalog /Pages 2 0 R >>")]))],
            b"/Root 1 0 R /Info 4 0 R /Size 9"),
        "objstm-redefined-in-turn.pdf": unnumbered_file(
            [catalog, pages, (4, b"(plain)"), (8, object_stream(8, [(4, b"[4]"), (5, b"<< /Next 4 0 R >>")])),
             (5, object_stream(5, [(6, b"(six)"), (4, b"(member again)")], compress=False)), (6, b"[6 0 R]")],
            b"/Root 1 0 R /Info 6 0 R /Size 9"),
    }
    for folder in folders:
        for name, data in files.items():
            (folder / name).write_bytes(data)


def far_member_seeds(folder):
    """A member that starts 200000 bytes before the end of the array it lies in, and one that starts just
    past the look-back (a megabyte): the array is mostly white space and comments, which parse quickly,
    and the stream is small compressed."""
    for name, distance in (("object-stream-member-far-inside.pdf", 200000),
                           ("object-stream-member-past-look-back.pdf", (1 << 20) + 1)):
        head = b"[ (before) "
        tail = b"(marker) 1 2 3" + b"\n% comment" * ((distance - 16) // 20)
        tail += b"\n" + b" " * (distance - 2 - len(tail)) + b"]"
        assert len(tail) == distance
        data = head + tail + b" (after)"
        members = [(10, 0), (11, len(head)), (12, len(head) + len(tail) + 1)]
        pairs = b"".join(b"%d %d " % pair for pair in reversed(members))
        objects = {
            1: b"<< /Type /Catalog /Pages 2 0 R /Items [11 0 R 12 0 R] >>",
            2: b"<< /Type /Pages /Kids [] /Count 0 >>",
        }
        out = bytearray(b"%PDF-1.5\n")
        offsets = {}
        for number in sorted(objects):
            offsets[number] = len(out)
            out += b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n"
        offsets[5] = len(out)
        out += b"5 0 obj\n" + stream(b"/Type /ObjStm /N 3 /First %d /Filter /FlateDecode" % len(pairs),
                                      zlib.compress(pairs + data, 9)) + b"\nendobj\n"
        rows = [(0, 0, 255), (1, offsets[1], 0), (1, offsets[2], 0), (0, 0, 0), (0, 0, 0), (1, offsets[5], 0),
                (1, len(out), 0)] + [(0, 0, 0)] * 3 + [(2, 5, 2), (2, 5, 1), (2, 5, 0)]
        table = b"".join(bytes([kind]) + f2.to_bytes(4, "big") + bytes([f3]) for kind, f2, f3 in rows)
        xref = len(out)
        out += b"6 0 obj\n" + stream(b"/Type /XRef /Size 13 /W [1 4 1] /Root 1 0 R", table) + b"\nendobj\n"
        out += b"startxref\n%d\n%%%%EOF\n" % xref
        (folder / name).write_bytes(bytes(out))


def objstm_seeds():
    redefined_seeds([HERE / "save_roundtrip" / "corpus", HERE / "repair" / "corpus"])
    far_member_seeds(HERE / "open_load" / "corpus")


def main():
    with tempfile.TemporaryDirectory() as temp:
        work = pathlib.Path(temp)
        for name, make in (("encrypted_open", lambda f: encrypted_seeds(f, work)), ("images", image_seeds),
                           ("save_roundtrip", lambda f: roundtrip_seeds(f, work))):
            folder = HERE / name / "corpus"
            folder.mkdir(parents=True, exist_ok=True)
            make(folder)
    objstm_seeds()


if __name__ == "__main__":
    main()
