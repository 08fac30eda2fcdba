#!/usr/bin/env python3
"""The fax codec against outside coders: streams that libtiff codes (Group 4, Group 3 one- and
two-dimensional, with and without fill bits) and that ghostscript's CCITTFaxEncode codes (every framing
flag but mixed mode without EndOfLine) decode to the image, fed whole and in small pieces; our
encoder's output, for every parameter combination, decodes to the image in poppler (pdfimages), mupdf
(mutool) and libtiff (fax2tiff), and in our own decoder."""
import glob
import itertools
import os
import subprocess
import sys
import shutil
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fax_fixtures import make_images, pack_rows, unpack_rows, write_tiff, read_tiff_strips, make_image_pdf, read_pbm

tool = sys.argv[1]
failures = []

BLACK_IS_1, EOB, G3, TWO_D, NO_EOL_YET, EOL, ALIGN8, PAD8 = 0x40, 0x100, 0x200, 0x400, 0x800, 0x4000, 0x1, 0x8


def decoder_mode(k, eol, eba, eob, black_is_1):
    """The mode bits the CCITTFaxDecode reader sets for these parameters."""
    m = PAD8 | NO_EOL_YET
    m |= EOB if eob else 0
    m |= EOL if eol else 0
    m |= BLACK_IS_1 if black_is_1 else 0
    m |= ALIGN8 if eba and (k != 0 or not eol) else 0
    m |= G3 if k >= 0 else 0
    m |= TWO_D if k != 0 else 0
    return m


def encoder_mode(k, eol, eba, eob, black_is_1):
    m = PAD8
    m |= EOB if eob else 0
    m |= EOL if eol else 0
    m |= BLACK_IS_1 if black_is_1 else 0
    m |= ALIGN8 if eba else 0
    m |= G3 if k >= 0 else 0
    m |= TWO_D if k != 0 else 0
    return m


_local = threading.local()
_servers = []
_servers_lock = threading.Lock()


def run_tool(args, data):
    """One job for this thread's fax_tool server: ("decode", mode, columns, chunk) or
    ("encode", mode, columns, rows, chunk) over data; the output bytes and the last step result."""
    server = getattr(_local, "server", None)
    if server is None:
        server = subprocess.Popen([tool, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        _local.server = server
        _local.scratch = tempfile.mkdtemp(prefix="fax_tool.")
        with _servers_lock:
            _servers.append((server, _local.scratch))
    verb, rest = args[0], [str(a) for a in args[1:]]
    if verb == "decode":
        rest.insert(2, "0")  # no row count
    job_in = os.path.join(_local.scratch, "in")
    job_out = os.path.join(_local.scratch, "out")
    with open(job_in, "wb") as f:
        f.write(data)
    server.stdin.write(" ".join([verb] + rest + [job_in, job_out]) + "\n")
    server.stdin.flush()
    answer = server.stdout.readline().strip()
    if not answer.lstrip("-").isdigit():
        raise RuntimeError("fax_tool %s failed: %r" % (args, answer))
    with open(job_out, "rb") as f:
        return f.read(), int(answer)


def stop_servers():
    """Ends the servers; a server that ended badly (a sanitizer report, say) is a failure."""
    for server, scratch in _servers:
        server.stdin.close()
        if server.wait() != 0:
            failures.append("fax_tool server exit status %d" % server.returncode)
            print("FAIL fax_tool server exit status", server.returncode)
        shutil.rmtree(scratch, ignore_errors=True)


def check(label, got, want):
    if got != want:
        failures.append(label)
        print("FAIL", label)


def side_by_side(cases, check_case):
    """Runs check_case(case, scratch) for every case, side by side, each in a scratch folder of its own;
    the cases share no files and append to failures only."""
    with tempfile.TemporaryDirectory() as tmp:
        def one(item):
            index, case = item
            scratch = os.path.join(tmp, str(index))
            os.mkdir(scratch)
            return check_case(case, scratch)
        with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
            return sum(pool.map(one, enumerate(cases)))


# libtiff's streams through our decoder.
TIFF_KINDS = {"g4": -1, "g3": 0, "g3:2d": 1, "g3:fill": 0, "g3:2d:fill": 1}


def libtiff_case(case, tmp):
    (name, w, h, rows), (kind, k) = case
    plain = os.path.join(tmp, "plain.tif")
    coded = os.path.join(tmp, "coded.tif")
    write_tiff(plain, w, h, pack_rows(rows, w))
    subprocess.run(["tiffcp", "-c", kind, "-r", "1000000", plain, coded], check=True)
    data, fields = read_tiff_strips(coded)
    decoded = 0
    for chunk, black_is_1 in ((1, True), (7, False), (1 << 20, True)):
        mode = decoder_mode(k, k >= 0, "fill" in kind, True, black_is_1)
        out, step = run_tool(["decode", hex(mode), w, chunk], data)
        check("libtiff %s %s chunk %d" % (kind, name, chunk), unpack_rows(out, w, h, black_is_1), rows)
        if k < 0:
            check("libtiff %s %s ends at EOFB" % (kind, name), step, 3)
        decoded += 1
    return decoded


# Ghostscript's CCITTFaxEncode through our decoder, for every framing flag it offers; one ghostscript run codes
# an image under every flag combination.
def ghostscript_case(case, tmp):
    (name, w, h, rows), b1 = case
    raw_in = os.path.join(tmp, "plain.raw")
    script = os.path.join(tmp, "encode.ps")
    with open(raw_in, "wb") as f:
        f.write(pack_rows(rows, w, b1))
    flag = lambda v: "true" if v else "false"
    combos = []
    with open(script, "w") as f:
        f.write("/buf 4096 string def\n")
        for k, eol, eba, eob in itertools.product((-1, 0, 2), flags, flags, flags):
            # Without EndOfLine ghostscript's mixed mode writes no 1-D/2-D tag bits; poppler and mupdf read
            # tag bits there, as we do, and decode those streams wrongly too.
            if k > 0 and not eol:
                continue
            gs_out = os.path.join(tmp, "gs%d.fax" % len(combos))
            combos.append((k, eol, eba, eob, gs_out))
            f.write("/in (%s) (r) file def /out (%s) (w) file def\n" % (raw_in, gs_out))
            f.write("/enc out << /K %d /Columns %d /Rows %d /EndOfLine %s /EncodedByteAlign %s /EndOfBlock %s "
                    "/BlackIs1 %s >> /CCITTFaxEncode filter def\n" % (k, w, h, flag(eol), flag(eba), flag(eob), flag(b1)))
            f.write("{ in buf readstring exch enc exch writestring not { exit } if } loop\n")
            f.write("enc closefile out closefile in closefile\n")
    subprocess.run(["gs", "-q", "-dNODISPLAY", "-dBATCH", "-dNOPAUSE", "-dNOSAFER", script],
                   check=True, capture_output=True)
    for k, eol, eba, eob, gs_out in combos:
        label = "ghostscript %s K=%d EOL=%d EBA=%d EOB=%d BlackIs1=%d" % (name, k, eol, eba, eob, b1)
        with open(gs_out, "rb") as f:
            data = f.read()
        chunk = 1 if b1 else 1 << 20  # byte by byte or whole, half the cases each
        out, _ = run_tool(["decode", hex(decoder_mode(k, eol, eba, eob, b1)), w, chunk], data)
        check("%s chunk %d" % (label, chunk), unpack_rows(out, w, h, b1), rows)
    return len(combos)


# Our encoder through the three outside decoders and our own.
def encoder_case(case, tmp):
    (name, w, h, rows), k, eol, eba, eob, b1 = case
    pdf = os.path.join(tmp, "image.pdf")
    raw = os.path.join(tmp, "coded.fax")
    plain = os.path.join(tmp, "plain.tif")
    coded = os.path.join(tmp, "coded.tif")
    label = "%s K=%d EOL=%d EBA=%d EOB=%d BlackIs1=%d" % (name, k, eol, eba, eob, b1)
    data, step = run_tool(["encode", hex(encoder_mode(k, eol, eba, eob, b1)), w, h, 5], pack_rows(rows, w, b1))
    check(label + " encoder step", step, 0 if eob else 1)
    out, _ = run_tool(["decode", hex(decoder_mode(k, eol, eba, eob, b1)), w, 3], data)
    check(label + " own decoder", unpack_rows(out, w, h, b1), rows)

    flag = lambda v: b"true" if v else b"false"
    parms = b"/K %d /Columns %d /Rows %d /EndOfLine %s /EncodedByteAlign %s /EndOfBlock %s /BlackIs1 %s" % (
        k, w, h, flag(eol), flag(eba), flag(eob), flag(b1))
    with open(pdf, "wb") as f:
        f.write(make_image_pdf(w, h, data, parms))
    mu = subprocess.run(["mutool", "show", "-b", pdf, "5"], capture_output=True)
    check(label + " mutool", unpack_rows(mu.stdout, w, h, b1), rows)
    subprocess.run(["pdfimages", pdf, os.path.join(tmp, "img")], check=True, capture_output=True)
    pbm = glob.glob(os.path.join(tmp, "img-*.pbm"))
    # pdfimages writes the samples inverted (a PBM 1 is a 0 sample, DeviceGray black).
    got = read_pbm(pbm[0])[2] if pbm else None
    want = rows if b1 else [[1 - p for p in r] for r in rows]
    check(label + " pdfimages", got, [[1 - p for p in r] for r in want])

    # fax2tiff reads plain T.6 (no EOLs, no fill, ended by EOFB) and EOL-framed Group 3.
    if (k < 0 and not eol and not eba and eob) or (k >= 0 and eol):
        with open(raw, "wb") as f:
            f.write(data)
        opts = ["-4"] if k < 0 else ["-1" if k == 0 else "-2"]
        opts += ["-M", "-W" if b1 else "-B"]  # bit order; which bit value is white
        subprocess.run(["fax2tiff"] + opts + ["-X", str(w), "-o", coded, raw], check=True, capture_output=True)
        subprocess.run(["tiffcp", "-c", "none", "-f", "msb2lsb", coded, plain], check=True)
        strips, fields = read_tiff_strips(plain)
        photometric = fields.get(262, [0])[0]
        got = unpack_rows(strips, w, h, photometric == 0)
        check(label + " fax2tiff", got, rows)
    return 1


images = make_images()
flags = (False, True)
decoded = side_by_side(list(itertools.product(images, TIFF_KINDS.items())), libtiff_case)
print("decoded %d libtiff streams" % decoded)
gs_images = [img for img in images if img[0] in ("blocks301", "long2561", "noise7", "black9")]
gs_decoded = side_by_side(list(itertools.product(gs_images, flags)), ghostscript_case)
print("decoded %d ghostscript streams" % gs_decoded)
matrix = [img for img in images if img[0] in ("blocks301", "long2561", "edges1", "noise7")]
encoded = side_by_side(list(itertools.product(matrix, (-1, 0, 3), flags, flags, flags, flags)), encoder_case)
print("encoded %d combinations" % encoded)

stop_servers()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
