#!/usr/bin/env python3
"""Image streams made by other programs (libjpeg's cjpeg, libtiff, ghostscript, OpenJPEG, and the JBIG2
corpus split into embedded segments and JBIG2Globals) read through our filter chain, compared with
poppler's pdfimages: the samples, and the image information against `pdfimages -list`. JPEG 2000 images of
many components in DeviceN spaces, against opj_decompress and, four components at a time, mutool's
rendering. Then streams our writers make, read back by pdfimages and mutool.

    check_image_filters.py <image_filter_tool> <jbig2 corpus folder>
"""
import glob
import math
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ccitt"))
from fax_fixtures import make_images, pack_rows, read_pnm, read_tiff_strips, write_tiff  # noqa: E402
from pdf_fixture import make_pdf_of_objects  # noqa: E402

TOOL, CORPUS = sys.argv[1], sys.argv[2]
failures = []
checked = {}


def fail(label, text):
    failures.append("%s: %s" % (label, text))


def count(kind):
    checked[kind] = checked.get(kind, 0) + 1


# ---- files

def smooth_image(w, h, channels, seed=1):
    out = bytearray()
    for y in range(h):
        for x in range(w):
            for c in range(channels):
                v = 128 + 70 * math.sin((x + 11 * c + seed) / (7.0 + 2 * c)) * math.cos((y - 5 * c) / 9.0) + 20.0 * (x - y) / (w + h)
                out.append(max(0, min(255, int(v))))
    return bytes(out)


def write_pnm(path, w, h, channels, data):
    with open(path, "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (5 if channels == 1 else 6, w, h) + data)


# ---- PDFs with one image per page

def image_pdf(images):
    """images: (dictionary text, data, globals data or None). Page i draws image object 5 + 4 i; the
    globals of image i are object 6 + 4 i (the placeholder GLOBALS in the dictionary refers to it)."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % (3 + 4 * i) for i in range(len(images))), len(images))]
    for i, (dictionary, data, globals_data) in enumerate(images):
        content = b"q 10 0 0 10 0 0 cm /Im0 Do Q"
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /Im0 %d 0 R >> >>"
                    b" /Contents %d 0 R >>" % (5 + 4 * i, 4 + 4 * i))
        objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        dictionary = dictionary.replace(b"GLOBALS", b"%d 0 R" % (6 + 4 * i))
        objs.append(b"<< /Type /XObject /Subtype /Image " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream")
        g = globals_data or b""
        objs.append(b"<< /Length %d >>\nstream\n" % len(g) + g + b"\nendstream")
    return make_pdf_of_objects(objs)


def run_ours(pdf, tmp):
    """{image index: (status, bytes, info dict)} from image_filter_tool."""
    out = subprocess.run([TOOL, "read", pdf, tmp], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("image_filter_tool failed on %s: %s" % (pdf, out.stderr))
    result = {}
    for line in out.stdout.splitlines():
        parts = line.split()
        number, status = int(parts[0]), parts[1]
        info = dict(p.split("=", 1) for p in parts[3:])
        with open(os.path.join(tmp, "%d.raw" % number), "rb") as f:
            result[(number - 5) // 4] = (status, f.read(), info)
    return result


def run_pdfimages(pdf, tmp):
    """[(list fields, (kind, w, h, samples) or None)] per image, in page order."""
    for old in glob.glob(os.path.join(tmp, "pi-*")):
        os.remove(old)
    subprocess.run(["pdfimages", pdf, os.path.join(tmp, "pi")], capture_output=True)
    listing = subprocess.run(["pdfimages", "-list", pdf], capture_output=True, text=True).stdout.splitlines()[2:]
    files = sorted(glob.glob(os.path.join(tmp, "pi-*")))
    result = []
    for i, line in enumerate(listing):
        f = line.split()
        pnm = [p for p in files if os.path.basename(p).startswith("pi-%03d." % i)]
        result.append((f, read_pnm(pnm[0]) if pnm else None))
    return result


def samples_match(label, ours, theirs, tolerance):
    if len(theirs) == 3 * len(ours) and theirs[0::3] == theirs[1::3] == theirs[2::3]:
        theirs = theirs[0::3]  # pdfimages writes grey images as PPM
    if len(ours) != len(theirs):
        fail(label, "%d samples, the reference has %d" % (len(ours), len(theirs)))
        return False
    diffs = [abs(a - b) for a, b in zip(ours, theirs)]
    worst, mean = (max(diffs), sum(diffs) / len(diffs)) if diffs else (0, 0)
    if worst > tolerance[0] or mean > tolerance[1]:
        fail(label, "differs by up to %d (mean %.3f)" % (worst, mean))
        return False
    return True


def bits_of(data, w, h, invert):
    """Packed rows with the padding bits cleared (and every bit inverted first when asked)."""
    stride = (w + 7) // 8
    out = bytearray(data[:stride * h])
    for y in range(h):
        for i in range(stride):
            b = out[y * stride + i] ^ (0xFF if invert else 0)
            if i == stride - 1 and w % 8:
                b &= (0xFF << (8 - w % 8)) & 0xFF
            out[y * stride + i] = b
    return bytes(out)


COLOURS = {"gray": ("Gray", 1), "rgb": ("RGB", 3), "cmyk": ("CMYK", 4), "index": ("Indexed", 1)}


def compare_pdf(kind, labels, images, tmp, tolerance=(0, 0)):
    """Reads the PDF of images with both, compares samples and information."""
    pdf = os.path.join(tmp, "in.pdf")
    with open(pdf, "wb") as f:
        f.write(image_pdf(images))
    ours, theirs = run_ours(pdf, tmp), run_pdfimages(pdf, tmp)
    for i, label in enumerate(labels):
        label = "%s %s" % (kind, label)
        status, data, info = ours.get(i, ("missing", b"", {}))
        if i >= len(theirs) or theirs[i][1] is None:
            fail(label, "pdfimages extracted nothing")
            continue
        fields, (pnm, w, h, samples) = theirs[i]
        if status != "0x00000000":
            fail(label, "our read ended with %s" % status)
            continue
        if pnm == "P4":
            if len(data) < len(samples):
                fail(label, "%d bytes, fewer than %d" % (len(data), len(samples)))
            elif bits_of(data, w, h, True) != bits_of(samples, w, h, False):
                fail(label, "rows differ from pdfimages")
        else:
            samples_match(label, data, samples, tolerance)
        # The information against pdfimages -list: width height color comp bpc in columns 3..7.
        lw, lh, colour, comp, bpc = fields[3], fields[4], fields[5], fields[6], fields[7]
        want = {"ChannelsCount": comp, "BPC": bpc}
        if "Width" in info or kind in ("DCT", "JPX"):
            want.update({"Width": lw, "Height": lh})
        if kind == "JPX":
            want["ColorSpace"] = COLOURS.get(colour, (colour,))[0]
        for key, value in want.items():
            if info.get(key) != value:
                fail(label, "%s is %s, pdfimages -list says %s" % (key, info.get(key), value))
        count(kind)


# ---- readers

def check_dct(tmp):
    cases = [("gray", 1, []), ("rgb", 3, ["-sample", "1x1"]), ("rgb progressive", 3, ["-sample", "1x1", "-progressive"]),
             ("rgb restarts", 3, ["-sample", "1x1", "-restart", "1"]), ("gray q95", 1, ["-quality", "95"])]
    images, labels = [], []
    for label, channels, options in cases:
        w, h = 61, 37
        src, jpg = os.path.join(tmp, "src.pnm"), os.path.join(tmp, "src.jpg")
        write_pnm(src, w, h, channels, smooth_image(w, h, channels))
        subprocess.run(["cjpeg"] + options + ["-outfile", jpg, src], check=True)
        with open(jpg, "rb") as f:
            data = f.read()
        space = b"/DeviceGray" if channels == 1 else b"/DeviceRGB"
        images.append((b"/Width %d /Height %d /BitsPerComponent 8 /ColorSpace %s /Filter /DCTDecode" % (w, h, space), data, None))
        labels.append(label)
    compare_pdf("DCT", labels, images, tmp, tolerance=(4, 1.0))


def check_ccitt(tmp):
    images, labels = [], []
    fixtures = [img for img in make_images() if img[0] in ("stripes100", "noise7", "blocks301", "long2561", "text640")]
    plain, coded = os.path.join(tmp, "plain.tif"), os.path.join(tmp, "coded.tif")
    for name, w, h, rows in fixtures:
        write_tiff(plain, w, h, pack_rows(rows, w))
        for kind, k in (("g4", -1), ("g3", 0), ("g3:2d", 1), ("g3:fill", 0)):
            subprocess.run(["tiffcp", "-c", kind, "-r", "1000000", plain, coded], check=True)
            data, _ = read_tiff_strips(coded)
            parms = b"/K %d /Columns %d /Rows %d /BlackIs1 true" % (k, w, h)
            if k >= 0:
                parms += b" /EndOfLine true"
            if "fill" in kind:
                parms += b" /EncodedByteAlign true"
            images.append((b"/Width %d /Height %d /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /CCITTFaxDecode"
                           b" /DecodeParms << %s >>" % (w, h, parms), data, None))
            labels.append("libtiff %s %s" % (kind, name))
    # Ghostscript's encoder with PDF's own parameters.
    name, w, h, rows = [img for img in fixtures if img[0] == "blocks301"][0]
    raw, out, script = (os.path.join(tmp, n) for n in ("plain.raw", "gs.fax", "encode.ps"))
    flag = lambda v: "true" if v else "false"
    for k, eol, eba, b1 in ((-1, False, False, False), (-1, False, True, True), (0, False, False, True), (0, True, True, False),
                            (2, True, False, False), (2, True, True, True)):
        with open(raw, "wb") as f:
            f.write(pack_rows(rows, w, b1))
        parms = "/K %d /Columns %d /Rows %d /EndOfLine %s /EncodedByteAlign %s /BlackIs1 %s" % (k, w, h, flag(eol), flag(eba), flag(b1))
        with open(script, "w") as f:
            f.write("/in (%s) (r) file def /out (%s) (w) file def\n" % (raw, out))
            f.write("/enc out << %s >> /CCITTFaxEncode filter def\n" % parms)
            f.write("/buf 4096 string def { in buf readstring exch enc exch writestring not { exit } if } loop\n")
            f.write("enc closefile out closefile\n")
        subprocess.run(["gs", "-q", "-dNODISPLAY", "-dBATCH", "-dNOPAUSE", "-dNOSAFER", script], check=True, capture_output=True)
        with open(out, "rb") as f:
            data = f.read()
        images.append((b"/Width %d /Height %d /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /CCITTFaxDecode"
                       b" /DecodeParms << %s >>" % (w, h, parms.encode()), data, None))
        labels.append("ghostscript %s" % parms)
    compare_pdf("CCITT", labels, images, tmp)


def jbig2_segments(blob):
    """The segments of a sequential JBIG2 file as (page, type, bytes), or None for files this split does
    not take (random access, unknown data lengths, more than one page)."""
    if blob[:8] != b"\x97\x4a\x42\x32\x0d\x0a\x1a\x0a":
        return None
    flags = blob[8]
    if not flags & 1:
        return None
    i = 9 if flags & 2 else 13
    out = []
    while i < len(blob):
        start = i
        number, = struct.unpack(">I", blob[i:i + 4])
        seg_flags = blob[i + 4]
        i += 5
        refs = blob[i] >> 5
        if refs == 7:
            refs = struct.unpack(">I", blob[i:i + 4])[0] & 0x1FFFFFFF
            i += 4 + (refs + 8) // 8
        else:
            i += 1
        i += refs * (1 if number <= 256 else 2 if number <= 65536 else 4)
        if seg_flags & 0x40:
            page, = struct.unpack(">I", blob[i:i + 4])
            i += 4
        else:
            page = blob[i]
            i += 1
        length, = struct.unpack(">I", blob[i:i + 4])
        i += 4
        if length == 0xFFFFFFFF:
            return None
        i += length
        out.append((page, seg_flags & 0x3F, blob[start:i]))
    if any(p > 1 for p, _, _ in out):
        return None
    return out


def check_jbig2(tmp):
    images, labels = [], []
    for path in sorted(glob.glob(os.path.join(CORPUS, "*.jbig2"))):
        with open(path, "rb") as f:
            segments = jbig2_segments(f.read())
        if not segments:
            continue
        globals_data = b"".join(s for p, t, s in segments if p == 0)
        page = b"".join(s for p, t, s in segments if p == 1 and t != 51)
        images.append((b"/Width 1 /Height 1 /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /JBIG2Decode"
                       + (b" /DecodeParms << /JBIG2Globals GLOBALS >>" if globals_data else b""), page, globals_data))
        labels.append(os.path.basename(path) + (" (globals)" if globals_data else ""))
    # The image dictionary's size must be the page's: read it from pdfimages' own decoding first.
    pdf = os.path.join(tmp, "sizes.pdf")
    with open(pdf, "wb") as f:
        f.write(image_pdf(images))
    theirs = run_pdfimages(pdf, tmp)
    kept, kept_labels = [], []
    for i, (dictionary, data, g) in enumerate(images):
        if i < len(theirs) and theirs[i][1] is not None:
            _, w, h, _ = theirs[i][1]
            kept.append((dictionary.replace(b"/Width 1 /Height 1", b"/Width %d /Height %d" % (w, h)), data, g))
            kept_labels.append(labels[i])
    if len(kept) < 40:
        fail("JBIG2", "only %d corpus streams were usable" % len(kept))
    compare_pdf("JBIG2", kept_labels, kept, tmp)


def check_jpx(tmp):
    images, labels = [], []
    for label, channels, ext, options in (("gray jp2", 1, "jp2", []), ("rgb jp2", 3, "jp2", []), ("gray j2k", 1, "j2k", []),
                                          ("rgb j2k lossy", 3, "j2k", ["-r", "20"]), ("rgb jp2 tiles", 3, "jp2", ["-t", "16,16"])):
        w, h = 45, 29
        src, coded = os.path.join(tmp, "src" + (".pgm" if channels == 1 else ".ppm")), os.path.join(tmp, "coded." + ext)
        write_pnm(src, w, h, channels, smooth_image(w, h, channels, 3))
        subprocess.run(["opj_compress", "-i", src, "-o", coded, "-n", "3"] + options, check=True, capture_output=True)
        with open(coded, "rb") as f:
            images.append((b"/Width %d /Height %d /Filter /JPXDecode" % (w, h), f.read(), None))
        labels.append(label)
    compare_pdf("JPX", labels, images, tmp)


def check_jpx_components(tmp):
    """DeviceN images of n components in raw codestreams: every component must reach the reader, as
    opj_decompress decodes it. mutool draws each one several times on pages of its size, each time with a
    tint transform that keeps four of the colourants as CMYK, which a CMYK rendering gives back exactly
    (8-bit images; 16-bit ones to their high byte)."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    pages, images = [], []  # images: (object, n, bits, width, height, interleaved samples, first colourant kept)
    for n, bits, w, h in ((5, 8, 37, 22), (10, 8, 64, 48), (17, 8, 21, 30), (6, 16, 19, 13)):
        raw, coded, ref = (os.path.join(tmp, "devn" + e) for e in (".raw", ".j2k", "_ref.raw"))
        size = 2 if bits > 8 else 1
        with open(raw, "wb") as f:
            f.write(b"".join(((x * (5 + 2 * c) + y * (3 + c) + 29 * c) % (1 << bits)).to_bytes(size, "big")
                             for c in range(n) for y in range(h) for x in range(w)))
        subprocess.run(["opj_compress", "-i", raw, "-o", coded, "-F", "%d,%d,%d,%d,u" % (w, h, n, bits), "-n", "3"],
                       check=True, capture_output=True)
        subprocess.run(["opj_decompress", "-i", coded, "-o", ref], check=True, capture_output=True)
        with open(coded, "rb") as f:
            data = f.read()
        with open(ref, "rb") as f:
            planes = f.read()
        # opj_decompress writes planes of little-endian samples; the reader rows of big-endian ones.
        want = b"".join(int.from_bytes(planes[(c * w * h + i) * size:(c * w * h + i + 1) * size], "little").to_bytes(size, "big")
                        for i in range(w * h) for c in range(n))
        names = b" ".join(b"/C%d" % c for c in range(n))
        for first in sorted(set(list(range(0, n - 3, 4)) + [n - 4])):
            function = b"{%d %d roll%s}" % (n, -first, b" pop" * (n - 4))
            base = len(objs) + 1  # page, contents, image, function
            objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 %d 0 R >> >>"
                        b" /Contents %d 0 R >>" % (w, h, base + 2, base + 1))
            content = b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % (w, h)
            objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
            objs.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /BitsPerComponent %d /ColorSpace [/DeviceN [%s]"
                        b" /DeviceCMYK %d 0 R] /Filter /JPXDecode /Length %d >>\nstream\n" % (w, h, bits, names, base + 3, len(data))
                        + data + b"\nendstream")
            objs.append(b"<< /FunctionType 4 /Domain [%s] /Range [0 1 0 1 0 1 0 1] /Length %d >>\nstream\n"
                        % (b"0 1 " * n, len(function)) + function + b"\nendstream")
            pages.append(base)
            images.append((base + 2, n, bits, w, h, want, first))
    objs[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % p for p in pages), len(pages))
    pdf = os.path.join(tmp, "devicen.pdf")
    with open(pdf, "wb") as f:
        f.write(make_pdf_of_objects(objs))
    out = subprocess.run([TOOL, "read", pdf, tmp], capture_output=True, text=True)
    ours = {int(line.split()[0]): line.split() for line in out.stdout.splitlines()}
    subprocess.run(["mutool", "draw", "-r", "72", "-c", "cmyk", "-o", os.path.join(tmp, "devn-%d.pam"), pdf],
                   check=True, capture_output=True)
    for page, (number, n, bits, w, h, want, first) in enumerate(images, 1):
        label = "JPX DeviceN %d components of %d bits, colourants %d to %d" % (n, bits, first, first + 3)
        fields = ours.get(number, [str(number), "missing"])
        info = dict(p.split("=", 1) for p in fields[3:])
        with open(os.path.join(tmp, "%d.raw" % number), "rb") as f:
            data = f.read()
        expected = {"Width": str(w), "Height": str(h), "ChannelsCount": str(n), "BPC": str(bits), "ColorSpace": "NChannel"}
        if fields[1] != "0x00000000" or any(info.get(k) != v for k, v in expected.items()):
            fail(label, "read ended with %s, information %s" % (fields[1], " ".join(fields[3:])))
        if data != want:
            fail(label, "%d bytes differ from opj_decompress's %d" % (len(data), len(want)))
        with open(os.path.join(tmp, "devn-%d.pam" % page), "rb") as f:
            drawn = f.read().split(b"ENDHDR\n", 1)[1]
        size = 2 if bits > 8 else 1
        kept = bytes(data[(i * n + first + k) * size] for i in range(w * h) for k in range(4))
        if len(drawn) != len(kept) or any(abs(a - b) > (size - 1) for a, b in zip(drawn, kept)):
            fail(label + " mutool", "CMYK rendering differs from the four colourants read")
        count("JPX components")


# ---- writers

def encode(tmp, filter_name, w, h, channels, pixels, *params):
    raw, out = os.path.join(tmp, "w.raw"), os.path.join(tmp, "w.bin")
    with open(raw, "wb") as f:
        f.write(pixels)
    r = subprocess.run([TOOL, "encode", filter_name, str(w), str(h), str(channels), raw, out] + list(params),
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("encoding %s failed: %s" % (filter_name, r.stderr))
    with open(out, "rb") as f:
        return f.read(), r.stdout.strip().encode()


def check_writers(tmp):
    pdf = os.path.join(tmp, "written.pdf")
    cases = []  # (label, dictionary, data, expected samples (1-bit: packed rows, 0 = black), w, h, tolerance)
    fixtures = [img for img in make_images() if img[0] in ("blocks301", "edges1", "long2561")]
    for name, w, h, rows in fixtures:
        pixels = pack_rows(rows, w, black_is_1=False)
        for params in ([], ["K=-1"], ["K=2", "EndOfLine=true"], ["K=0", "EncodedByteAlign=true", "BlackIs1=true"],
                       ["K=-1", "EndOfBlock=false"], ["K=3", "EncodedByteAlign=true"]):
            data = pixels if "BlackIs1=true" not in params else bytes(b ^ 0xFF for b in pixels)
            coded, parms = encode(tmp, "CCITTFaxDecode", w, h, 1, data, *params)
            dictionary = b"/Width %d /Height %d /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /CCITTFaxDecode" % (w, h)
            if parms != b"null":
                dictionary += b" /DecodeParms " + parms
            cases.append(("CCITT %s %s" % (name, " ".join(params)), dictionary, coded, data, w, h, None))
        coded, parms = encode(tmp, "JBIG2Decode", w, h, 1, pixels)
        cases.append(("JBIG2 %s" % name, b"/Width %d /Height %d /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /JBIG2Decode"
                      % (w, h), coded, pixels, w, h, None))
    for channels, space in ((1, b"/DeviceGray"), (3, b"/DeviceRGB")):
        w, h = 53, 31
        pixels = smooth_image(w, h, channels, 7)
        coded, _ = encode(tmp, "JPXDecode", w, h, channels, pixels, "EncodeLosslessly=true")
        cases.append(("JPX lossless %d" % channels, b"/Width %d /Height %d /BitsPerComponent 8 /ColorSpace %s /Filter /JPXDecode"
                      % (w, h, space), coded, pixels, w, h, (0, 0)))
        coded, parms = encode(tmp, "DCTDecode", w, h, channels, pixels, "Quality=95")
        cases.append(("DCT %d" % channels, b"/Width %d /Height %d /BitsPerComponent 8 /ColorSpace %s /Filter /DCTDecode"
                      % (w, h, space) + (b" /DecodeParms " + parms if parms != b"null" else b""), coded, pixels, w, h, (12, 2.0)))
    with open(pdf, "wb") as f:
        f.write(image_pdf([(d, c, None) for _, d, c, _, _, _, _ in cases]))
    theirs = run_pdfimages(pdf, tmp)
    for i, (label, dictionary, coded, want, w, h, tolerance) in enumerate(cases):
        got = theirs[i][1] if i < len(theirs) else None
        if got is None:
            fail(label + " pdfimages", "nothing extracted")
            continue
        if tolerance is None:
            if bits_of(got[3], w, h, True) != bits_of(want, w, h, False):
                fail(label + " pdfimages", "rows differ")
        else:
            samples_match(label + " pdfimages", want, got[3], tolerance)
        if b"JPXDecode" not in dictionary:  # mupdf hands out JPEG 2000 data undecoded
            mu = subprocess.run(["mutool", "show", "-b", pdf, str(5 + 4 * i)], capture_output=True).stdout
            if tolerance is None:
                if bits_of(mu, w, h, False) != bits_of(want, w, h, False):
                    fail(label + " mutool", "rows differ")
            else:
                samples_match(label + " mutool", mu[:len(want)], want, tolerance)
        count("writer")


with tempfile.TemporaryDirectory() as tmp:
    for step in (check_dct, check_ccitt, check_jbig2, check_jpx, check_jpx_components, check_writers):
        step(tmp)
for f in failures:
    print("FAIL " + f)
print("checked: " + ", ".join("%s %d" % kv for kv in sorted(checked.items())))
sys.exit(1 if failures else 0)
