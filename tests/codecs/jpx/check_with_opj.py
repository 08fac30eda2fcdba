#!/usr/bin/env python3
"""Our JPEG 2000 adapters against OpenJPEG's command-line tools and pdfimages.

Decoding: every kind below is made with opj_compress from a generated raw image, as a raw codestream
and as a JP2 file (also named .jpx), decoded by opj_decompress (raw planar output, components
upsampled) and by imgdecode; the samples must be equal (16-bit output shifted down to the source
precision).
Sampling: seeded images of every sampling from 1 to 4 with image and tile origins off the canvas corner,
tiled and not, decode to opj_decompress's upsampled samples.
Bands: images of one tile taller than a band of rows, lossy, in layers and precincts, decode to
opj_decompress's samples; so do tall ones, lossy and lossless, 8 and 16 bits, with a component sampled
every 3, 5, 6, 7 or 9 rows (a band's edge once cut its code-blocks and gave samples one off).
Components: seeded images of 1 to 20 components, 8 or 16 bits, some signed, some subsampled, some in
tiles, as raw codestreams and JP2 files, decode to opj_decompress's samples, every component a channel.
Encoding: imgencode's lossless codestreams decode in opj_decompress, and inside a PDF in pdfimages,
to the source exactly; lossy ones stay within the byte budget imgencode prints plus 64 bytes of
headers, decode to at least 30 dB PSNR at quality 50, and improve with quality.

Usage: check_with_opj.py IMGDECODE IMGENCODE
"""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pdf", "filters"))
from pdf_fixture import make_pdf_of_objects  # noqa: E402

W, H = 45, 33

# name: (components, bits, signed, subsampling, extra opj_compress arguments)
KINDS = {
    "grey": (1, 8, False, None, []),
    "rgb": (3, 8, False, None, []),
    "rgba": (4, 8, False, None, []),
    "grey12": (1, 12, False, None, []),
    "rgb16": (3, 16, False, None, []),
    "signed12": (1, 12, True, None, []),
    "bilevel": (1, 1, False, None, []),
    "grey4": (1, 4, False, None, []),
    # Four components: opj_decompress would take three subsampled ones for YCC and convert them.
    "subsampled": (4, 8, False, "1x1:2x2:2x1:1x2", []),
    "tiles": (3, 8, False, None, ["-t", "16,16"]),
    "layers": (3, 8, False, None, ["-n", "4", "-r", "40,20,10"]),
    "lossy_tiles_layers": (1, 8, False, None, ["-I", "-t", "32,32", "-n", "3", "-q", "30,40"]),
    # Tiled images are decoded tile by tile: every depth, sign and sampling, tiles that split a
    # subsampled component's samples, and image and tile origins off the canvas corner.
    "tiles_rgb16": (3, 16, False, None, ["-t", "16,16"]),
    "tiles_signed12": (1, 12, True, None, ["-t", "8,16"]),
    "tiles_grey4": (1, 4, False, None, ["-t", "16,8"]),
    "tiles_subsampled": (4, 8, False, "1x1:2x2:2x1:1x2", ["-t", "15,13"]),
    "tiles_offset": (3, 8, False, None, ["-t", "16,16", "-d", "5,3", "-T", "2,1"]),
    "tiles_bilevel": (1, 1, False, None, ["-t", "16,16"]),
}


def sample(c, x, y, bits):
    v = (x * (7 + 3 * c) + y * (5 + c) + ((x // 4 + y // 3) % 2) * ((1 << bits) // 3)) % (1 << bits)
    return v


def make_bilevel_tiff(path, tmp):
    """opj_compress reads one-bit samples from a bi-level TIFF only: a PBM made into one, its
    photometric interpretation set to 1 = white."""
    pbm = os.path.join(tmp, "bilevel.pbm")
    rows = bytearray()
    for y in range(H):
        row = bytearray((W + 7) // 8)
        for x in range(W):
            if sample(0, x, y, 1):
                row[x // 8] |= 0x80 >> (x % 8)
        rows += row
    with open(pbm, "wb") as f:
        f.write(b"P4\n%d %d\n" % (W, H) + bytes(rows))
    run(["ppm2tiff", pbm, path])
    run(["tiffset", "-s", "262", "1", path])


def make_raw(path, comps, bits, signed, sub):
    dims = [(1, 1)] * comps
    if sub:
        dims = [tuple(int(v) for v in d.split("x")) for d in sub.split(":")]
    data = bytearray()
    for c in range(comps):
        dx, dy = dims[c]
        for y in range((H + dy - 1) // dy):
            for x in range((W + dx - 1) // dx):
                v = sample(c, x, y, bits)
                if signed:
                    v -= 1 << (bits - 1)
                    v &= (1 << (16 if bits > 8 else 8)) - 1
                data += v.to_bytes(2, "big") if bits > 8 else bytes([v])
    with open(path, "wb") as f:
        f.write(data)


def read_raw(path, comps, bits):
    """opj_decompress's planar output: per component, little-endian when deeper than 8 bits."""
    with open(path, "rb") as f:
        data = f.read()
    size = 2 if bits > 8 else 1
    n = W * H
    planes = []
    for c in range(comps):
        chunk = data[c * n * size:(c + 1) * n * size]
        planes.append([int.from_bytes(chunk[i * size:(i + 1) * size], "little", signed=False) for i in range(n)])
    return planes


def read_netpbm(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"P7"):
        head, _, body = data.partition(b"ENDHDR\n")
        fields = dict(line.split(b" ", 1) for line in head.split(b"\n")[1:] if b" " in line)
        w, h, depth, maxval = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
        return w, h, depth, maxval, body
    parts = data.split(maxsplit=4)
    depth = 1 if parts[0] == b"P5" else 3
    return int(parts[1]), int(parts[2]), depth, int(parts[3]), parts[4]


def run(args):
    result = subprocess.run(args, capture_output=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.decode(errors="replace")))
    return result.stdout


def check_decode(imgdecode, tmp):
    global W, H
    failures = 0
    for name, (comps, bits, signed, sub, extra) in KINDS.items():
        # opj_compress reads subsampled raw planes of whole multiples only.
        W, H = (44, 32) if sub else (45, 33)
        if bits == 1:
            raw = os.path.join(tmp, name + ".tif")
            make_bilevel_tiff(raw, tmp)
            source = []
        else:
            raw = os.path.join(tmp, name + ".raw")
            make_raw(raw, comps, bits, signed, sub)
            fmt = "%d,%d,%d,%d,%s" % (W, H, comps, bits, "s" if signed else "u")
            if sub:
                fmt += "@" + sub
            source = ["-F", fmt]
        for ext in ("j2k", "jpc", "jp2", "jpx"):
            coded = os.path.join(tmp, name + "." + ext)
            if ext == "jpx":
                shutil.copy(os.path.join(tmp, name + ".jp2"), coded)
            else:
                run(["opj_compress", "-i", raw, "-o", coded, "-n", "3"] + source + extra)
            ref = os.path.join(tmp, name + "_" + ext + "_ref.raw")
            opj_input = coded
            if ext == "jpx":
                opj_input = os.path.join(tmp, name + ".jp2")
            run(["opj_decompress", "-i", opj_input, "-o", ref, "-upsample"])
            ours = os.path.join(tmp, name + "_" + ext + ".pnm")
            run([imgdecode, "jpx", coded, ours])
            w, h, depth, maxval, body = read_netpbm(ours)
            planes = read_raw(ref, comps, bits)
            wide = maxval > 255
            shift = 16 - bits if wide else 0
            ok = (w, h, depth) == (W, H, comps)
            for i in range(W * H if ok else 0):
                for c in range(comps):
                    at = i * comps + c
                    v = (body[2 * at] << 8 | body[2 * at + 1]) if wide else body[at]
                    theirs = planes[c][i]
                    if signed:
                        theirs = (theirs + (1 << (bits - 1))) & ((1 << bits) - 1)
                    if v >> shift != theirs:
                        ok = False
                        break
                if not ok:
                    break
            if not ok:
                print("FAIL decode %s.%s: %dx%dx%d maxval %d" % (name, ext, w, h, depth, maxval))
                failures += 1
    return failures


def check_components(imgdecode, tmp, cases=40):
    rng = random.Random(1402)
    failures = 0
    for case in range(cases):
        comps = 1 + case % 20
        bits = rng.choice((8, 16))
        signed = rng.random() < 0.25
        dims = [(1, 1)] * comps
        if rng.random() < 0.4:
            dims = [(rng.choice((1, 2)), rng.choice((1, 2))) for _ in range(comps)]
            if comps >= 3:
                # opj_compress labels subsampled images of three or more components YCC, which opj_decompress
                # converts to RGB unless the first component is sampled unlike luminance.
                dims[0] = (2, 1)
        sub = any(d != (1, 1) for d in dims)
        # opj_compress reads subsampled raw planes of whole multiples only, and refuses raw parameters
        # whose four numbers share a set bit.
        while True:
            w, h = rng.randrange(1, 41), rng.randrange(1, 41)
            if sub:
                w, h = w + w % 2, h + h % 2
            if not w & h & comps & bits:
                break
        ext = rng.choice(("j2k", "jp2"))
        options = ["-n", "1" if min(w, h) < 16 else "2"]
        if rng.random() < 0.3:
            options += ["-t", "16,16"]
        label = "%d components of %dx%d, %d bits%s%s %s %s" % (comps, w, h, bits, ", signed" if signed else "",
                                                                ", subsampled" if sub else "", ext, " ".join(options))
        raw = os.path.join(tmp, "comps.raw")
        data = bytearray()
        for c in range(comps):
            dx, dy = dims[c]
            for y in range(h // dy):
                for x in range(w // dx):
                    v = (x * (7 + 3 * c) + y * (5 + c) + c * 41 + rng.randrange(4)) % (1 << bits)
                    if signed:
                        v = (v - (1 << (bits - 1))) & ((1 << bits) - 1)
                    data += v.to_bytes(2, "big") if bits > 8 else bytes([v])
        with open(raw, "wb") as f:
            f.write(data)
        fmt = "%d,%d,%d,%d,%s" % (w, h, comps, bits, "s" if signed else "u")
        if sub:
            fmt += "@" + ":".join("%dx%d" % d for d in dims)
        coded, ref, ours = (os.path.join(tmp, "comps" + e) for e in ("." + ext, "_ref.raw", ".pnm"))
        run(["opj_compress", "-i", raw, "-o", coded, "-F", fmt] + options)
        run(["opj_decompress", "-i", coded, "-o", ref, "-upsample"])
        run([imgdecode, "jpx", coded, ours])
        gw, gh, depth, maxval, body = read_netpbm(ours)
        size = 2 if bits > 8 else 1
        with open(ref, "rb") as f:
            planes = f.read()
        ok = (gw, gh, depth, maxval) == (w, h, comps, (1 << bits) - 1) and len(body) == w * h * comps * size
        for i in range(w * h if ok else 0):
            for c in range(comps):
                at = i * comps + c
                v = (body[2 * at] << 8 | body[2 * at + 1]) if size == 2 else body[at]
                theirs = int.from_bytes(planes[(c * w * h + i) * size:(c * w * h + i + 1) * size], "little")
                if signed:
                    theirs = (theirs + (1 << (bits - 1))) & ((1 << bits) - 1)
                if v != theirs:
                    ok = False
                    break
            if not ok:
                break
        if not ok:
            print("FAIL components %s: %dx%dx%d maxval %d" % (label, gw, gh, depth, maxval))
            failures += 1
    return failures


def check_sampling(imgdecode, tmp, cases=32):
    """Every sampling from 1 to 4 across and down, with image and tile origins off the canvas corner, in
    one tile and in tiles (some holding no sample of a component): our pixels are opj_decompress's
    upsampled ones, tiled or not, and those before a component's first sample its first sample."""
    rng = random.Random(7212)
    failures = 0
    for case in range(cases):
        # The first component at full resolution: opj_compress cannot code a tile without samples.
        dims = [(1, 1), (1 + case % 4, 1 + case // 4 % 4), (rng.randrange(1, 5), rng.randrange(1, 5))]
        # opj_compress reads subsampled raw planes of whole multiples only.
        w, h = 12 * rng.randrange(1, 3), 12 * rng.randrange(1, 3)
        x0, y0 = rng.randrange(0, 10), rng.randrange(0, 10)
        tw, th = rng.randrange(1, 10), rng.randrange(1, 10)
        tx0, ty0 = rng.randrange(max(0, x0 - tw + 1), x0 + 1), rng.randrange(max(0, y0 - th + 1), y0 + 1)
        raw = os.path.join(tmp, "sampling.raw")
        data = bytearray()
        for c, (dx, dy) in enumerate(dims):
            data += bytes(sample(c, x, y, 8) for y in range(h // dy) for x in range(w // dx))
        with open(raw, "wb") as f:
            f.write(data)
        fmt = "%d,%d,3,8,u@%s" % (w, h, ":".join("%dx%d" % d for d in dims))
        for layout in (["-d", "%d,%d" % (x0, y0)],
                       ["-d", "%d,%d" % (x0, y0), "-t", "%d,%d" % (tw, th), "-T", "%d,%d" % (tx0, ty0)]):
            label = "%s %s" % (fmt, " ".join(layout))
            coded, ref, ours = (os.path.join(tmp, "sampling" + e) for e in (".j2k", "_ref.raw", ".pnm"))
            # One resolution: the library's wavelet mishandles tile-components of one sample.
            run(["opj_compress", "-i", raw, "-o", coded, "-F", fmt, "-n", "1"] + layout)
            run(["opj_decompress", "-i", coded, "-o", ref, "-upsample"])
            run([imgdecode, "jpx", coded, ours])
            gw, gh, depth, _, body = read_netpbm(ours)
            with open(ref, "rb") as f:
                planes = f.read()
            # The first component is sampled like luminance and the others not: opj_decompress converts
            # nothing. It leaves the pixels before a component's first sample 0, where we give them that
            # sample: those are compared with the first sample's pixel.
            theirs = bytearray()
            for i in range(w * h):
                for c, (dx, dy) in enumerate(dims):
                    x = max(i % w, -(-x0 // dx) * dx - x0)
                    y = max(i // w, -(-y0 // dy) * dy - y0)
                    theirs.append(planes[c * w * h + y * w + x])
            if (gw, gh, depth) != (w, h, 3) or body != theirs:
                print("FAIL sampling %s: %dx%dx%d" % (label, gw, gh, depth))
                failures += 1
    return failures


def check_bands(imgdecode, tmp):
    """Images of one tile taller than a band of rows, which we decode band by band: lossy, in layers and
    precincts, with an origin off the canvas corner, decode to opj_decompress's samples of the whole."""
    failures = 0
    w, h = 300, 2600
    pixels = make_picture(3, w, h)
    src = os.path.join(tmp, "bands.ppm")
    with open(src, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + pixels)
    for options in (["-I", "-r", "20,10"], ["-I", "-p", "RLCP", "-c", "[64,64],[64,64],[32,32]", "-b", "32,32"],
                    ["-r", "40,10,1", "-n", "4", "-d", "3,1001"]):
        coded, ref, ours = (os.path.join(tmp, "bands" + e) for e in (".j2k", "_ref.raw", ".ppm"))
        run(["opj_compress", "-i", src, "-o", coded] + options)
        run(["opj_decompress", "-i", coded, "-o", ref])
        run([imgdecode, "jpx", coded, ours])
        got = read_netpbm(ours)
        planes = read_raw_sized(ref, 3, w, h)
        theirs = bytes(planes[c][i] for i in range(w * h) for c in range(3))
        if got[:3] != (w, h, 3) or got[4] != theirs:
            print("FAIL bands %s" % " ".join(options))
            failures += 1
    return failures


def check_seams(imgdecode, tmp):
    """Tall images of one tile with a component sampled every 3, 5, 6, 7 or 9 rows, coded with the
    irreversible wavelet and the reversible one, 8 and 16 bits: our samples are opj_decompress's (whole
    decode, components upsampled)."""
    failures = 0
    w, h = 150, 2520  # whole multiples of every sampling, as opj_compress reads raw planes
    for bits in (8, 16):
        for dy in (3, 5, 6, 7, 9):
            dims = [(1, 1), (1, dy)] if bits == 8 else [(3, dy)]
            size = 2 if bits > 8 else 1
            data = bytearray()
            for c, (dx, sy) in enumerate(dims):
                for y in range(h // sy):
                    for x in range(w // dx):
                        # Noise over waves: every code-block has detail in every sub-band.
                        noise = (x * 0x9E3779B1 ^ (y + 7 * c) * 0x85EBCA77) & 0xFFFFFFFF
                        noise = (noise ^ noise >> 15) & 63
                        v = int(80 + 40 * math.sin(x * 0.7 + c) * math.cos(y * 0.31)) + 2 * noise
                        v = v * 257 + noise if bits > 8 else v
                        data += v.to_bytes(size, "big")
            raw = os.path.join(tmp, "seams.raw")
            with open(raw, "wb") as f:
                f.write(data)
            fmt = "%d,%d,%d,%d,u@%s" % (w, h, len(dims), bits, ":".join("%dx%d" % d for d in dims))
            # Small code-blocks and precincts: the library's decode of a band then reads the code-blocks its
            # edge cuts apart from the rest.
            small = ["-b", "16,16", "-c", "[32,32],[16,16],[8,8],[4,4],[2,2],[2,2]"]
            for wavelet in (["-I"] + small, small):
                label = "%s %s" % (fmt, " ".join(wavelet))
                coded, ref, ours = (os.path.join(tmp, "seams" + e) for e in (".j2k", "_ref.raw", ".pnm"))
                run(["opj_compress", "-i", raw, "-o", coded, "-F", fmt] + wavelet)
                run(["opj_decompress", "-i", coded, "-o", ref, "-upsample"])
                run([imgdecode, "jpx", coded, ours])
                gw, gh, depth, _, body = read_netpbm(ours)
                with open(ref, "rb") as f:
                    planes = f.read()
                comps = len(dims)
                ok = (gw, gh, depth) == (w, h, comps)
                shift = 16 - bits if size == 2 else 0
                for i in range(w * h if ok else 0):
                    for c in range(comps):
                        at = i * comps + c
                        v = (body[2 * at] << 8 | body[2 * at + 1]) if size == 2 else body[at]
                        theirs = int.from_bytes(planes[(c * w * h + i) * size:(c * w * h + i + 1) * size], "little")
                        if v >> shift != theirs:
                            ok = False
                            print("FAIL seams %s: at %d,%d channel %d: %d, not %d" % (label, i % w, i // w, c, v, theirs))
                            break
                    if not ok:
                        break
                if not ok:
                    failures += 1
    return failures


def make_picture(comps, w, h):
    return bytes(int(128 + 90 * math.sin(x * 0.11 * (c + 1)) * math.cos(y * 0.09)) + ((x ^ y) & 15)
                 for y in range(h) for x in range(w) for c in range(comps))


def pdf_with_image(codestream, w, h, comps):
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /I 4 0 R >> >> "
        b"/Contents 5 0 R >>" % (w, h),
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /%s /BitsPerComponent 8 "
        b"/Filter /JPXDecode /Length %d >>\nstream\n" % (w, h, b"DeviceRGB" if comps == 3 else b"DeviceGray",
                                                       len(codestream)) + codestream + b"\nendstream",
    ]
    content = b"q %d 0 0 %d 0 0 cm /I Do Q" % (w, h)
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    return make_pdf_of_objects(objects)


def check_encode(imgencode, tmp):
    failures = 0
    w, h = 64, 48
    for comps in (1, 3):
        pixels = make_picture(comps, w, h)
        src = os.path.join(tmp, "enc%d.pnm" % comps)
        with open(src, "wb") as f:
            f.write(b"P%d\n%d %d\n255\n" % (5 if comps == 1 else 6, w, h) + pixels)
        coded = os.path.join(tmp, "enc%d.j2k" % comps)
        run([imgencode, "jpx", "--lossless", src, coded])
        back = os.path.join(tmp, "enc%d_back.raw" % comps)
        run(["opj_decompress", "-i", coded, "-o", back])
        planes = read_raw_sized(back, comps, w, h)
        if any(planes[c][i] != pixels[i * comps + c] for i in range(w * h) for c in range(comps)):
            print("FAIL lossless %d through opj_decompress" % comps)
            failures += 1
        with open(coded, "rb") as f:
            pdf = pdf_with_image(f.read(), w, h, comps)
        pdf_path = os.path.join(tmp, "enc%d.pdf" % comps)
        with open(pdf_path, "wb") as f:
            f.write(pdf)
        run(["pdfimages", pdf_path, os.path.join(tmp, "img%d" % comps)])
        # pdfimages writes grey images as PPM too.
        got = read_netpbm(os.path.join(tmp, "img%d-000.ppm" % comps))
        samples = got[4][::3] if comps == 1 else got[4]
        if got[:2] != (w, h) or samples != pixels:
            print("FAIL lossless %d through pdfimages" % comps)
            failures += 1

        previous = 0.0
        for quality in (20, 50, 80, 95):
            lossy = os.path.join(tmp, "enc%d_q%d.j2k" % (comps, quality))
            budget = int(run([imgencode, "jpx", "--quality", str(quality), src, lossy]))
            size = os.path.getsize(lossy)
            run(["opj_decompress", "-i", lossy, "-o", back])
            planes = read_raw_sized(back, comps, w, h)
            err = sum((planes[c][i] - pixels[i * comps + c]) ** 2 for i in range(w * h) for c in range(comps))
            psnr = 99.0 if err == 0 else 10 * math.log10(255 * 255 * w * h * comps / err)
            print("quality %d, %d component(s): %d bytes of a budget of %d, PSNR %.2f dB" % (quality, comps, size, budget, psnr))
            if size > budget + 64 or psnr + 1e-9 < previous or (quality == 50 and psnr < 30):
                print("FAIL lossy %d at quality %d" % (comps, quality))
                failures += 1
            previous = psnr
    return failures


def read_raw_sized(path, comps, w, h):
    with open(path, "rb") as f:
        data = f.read()
    return [list(data[c * w * h:(c + 1) * w * h]) for c in range(comps)]


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        failures = (check_decode(sys.argv[1], tmp) + check_components(sys.argv[1], tmp) +
                    check_sampling(sys.argv[1], tmp) + check_bands(sys.argv[1], tmp) + check_seams(sys.argv[1], tmp) +
                    check_encode(sys.argv[2], tmp))
    print("%d failure(s)" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
