"""Bi-level test images and the small TIFF and PDF plumbing of the fax differential tests: libtiff's
tools code and decode TIFF files, poppler and mupdf read PDF files."""
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pdf", "filters"))
from pdf_fixture import make_pdf_of_objects  # noqa: E402


def make_images():
    """(name, width, height, rows) with rows as lists of 0/1 pixels, 1 = black."""
    rng = random.Random(5)
    images = []

    def add(name, w, h, fn):
        images.append((name, w, h, [[fn(x, y) for x in range(w)] for y in range(h)]))

    add("white1728", 1728, 3, lambda x, y: 0)
    add("black9", 9, 4, lambda x, y: 1)
    add("stripes100", 100, 20, lambda x, y: (x // (1 + y % 7)) & 1)
    add("noise7", 7, 30, lambda x, y: rng.random() < 0.5)
    add("noise8", 8, 9, lambda x, y: rng.random() < 0.3)
    blocks = [(rng.randrange(300), rng.randrange(60), rng.randrange(1, 80), rng.randrange(1, 20)) for _ in range(25)]
    add("blocks301", 301, 60, lambda x, y: int(any(bx <= x < bx + bw and by <= y < by + bh for bx, by, bw, bh in blocks)))
    add("long2561", 2561, 5, lambda x, y: int(x >= 2561 - y * 600 or x == y))
    add("wide5000", 5000, 4, lambda x, y: int((x * 7 + y * 13) % 997 < 40 or x > 4990))
    add("edges1", 1, 6, lambda x, y: y & 1)
    text = [[int(rng.random() < 0.08 or ((x // 3 + y // 2) % 11 == 0 and (y % 12) < 9)) for x in range(640)] for y in range(48)]
    images.append(("text640", 640, 48, text))
    return images


def pack_rows(rows, width, black_is_1=True):
    """Rows of pixels as bytes, each row padded to a byte; black is 1 unless black_is_1 is False."""
    out = bytearray()
    for row in rows:
        bits = [p if black_is_1 else 1 - p for p in row] + [0] * ((-width) % 8)
        for i in range(0, len(bits), 8):
            v = 0
            for b in bits[i:i + 8]:
                v = (v << 1) | b
            out.append(v)
    return bytes(out)


def unpack_rows(data, width, height, black_is_1=True):
    stride = (width + 7) // 8
    rows = []
    for y in range(height):
        line = data[y * stride:(y + 1) * stride]
        if len(line) < stride:
            return None
        row = [(line[x >> 3] >> (7 - (x & 7))) & 1 for x in range(width)]
        rows.append(row if black_is_1 else [1 - p for p in row])
    return rows


def write_tiff(path, width, height, data, compression=1):
    """A one-strip bi-level TIFF (MinIsWhite: 1 bits are black) around already coded data."""
    tags = [
        (256, 4, width), (257, 4, height), (258, 3, 1), (259, 3, compression), (262, 3, 0),
        (273, 4, 0), (277, 3, 1), (278, 4, height), (279, 4, len(data)),
    ]
    ifd_offset = 8
    ifd_size = 2 + 12 * len(tags) + 4
    data_offset = ifd_offset + ifd_size
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_offset))
    out += struct.pack("<H", len(tags))
    for tag, typ, value in tags:
        if tag == 273:
            value = data_offset
        if typ == 3:
            out += struct.pack("<HHIHH", tag, typ, 1, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, 1, value)
    out += struct.pack("<I", 0)
    out += data
    with open(path, "wb") as f:
        f.write(out)


def read_tiff_strips(path):
    """The concatenated strips of the first image of a little- or big-endian TIFF file."""
    with open(path, "rb") as f:
        blob = f.read()
    e = "<" if blob[:2] == b"II" else ">"
    (ifd,) = struct.unpack(e + "I", blob[4:8])
    (count,) = struct.unpack(e + "H", blob[ifd:ifd + 2])
    fields = {}
    for i in range(count):
        tag, typ, n, raw = struct.unpack(e + "HHI4s", blob[ifd + 2 + 12 * i: ifd + 14 + 12 * i])
        size = {3: 2, 4: 4}.get(typ, 1)
        where = raw if n * size <= 4 else blob[struct.unpack(e + "I", raw)[0]:][:n * size]
        fmt = {3: "H", 4: "I"}.get(typ, "B")
        fields[tag] = list(struct.unpack(e + fmt * n, where[:n * size]))
    return b"".join(blob[o:o + c] for o, c in zip(fields[273], fields[279])), fields


def make_image_pdf(width, height, data, parms):
    """A one-page PDF that draws one CCITT-coded image."""
    content = b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % (width, height)
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>" % (width, height),
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /BitsPerComponent 1 /ColorSpace /DeviceGray"
        b" /Filter /CCITTFaxDecode /DecodeParms << %s >> /Length %d >>\nstream\n" % (width, height, parms, len(data))
        + data + b"\nendstream",
    ]
    return make_pdf_of_objects(objs)


def read_pnm(path):
    """(magic, width, height, sample bytes) of a binary PBM, PGM or PPM file."""
    with open(path, "rb") as f:
        blob = f.read()
    parts = []
    i = 0
    while len(parts) < (3 if blob[:2] == b"P4" else 4):
        while blob[i:i + 1].isspace():
            i += 1
        if blob[i:i + 1] == b"#":
            while blob[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while not blob[j:j + 1].isspace():
            j += 1
        parts.append(blob[i:j])
        i = j
    return parts[0].decode(), int(parts[1]), int(parts[2]), blob[i + 1:]


def read_pbm(path):
    """(width, height, rows) of a P4 file; 1 = black."""
    _, w, h, data = read_pnm(path)
    return w, h, unpack_rows(data, w, h)
