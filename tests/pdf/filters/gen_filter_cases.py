#!/usr/bin/env python3
"""Predictor and LZW fixtures for the filter tests, made independently of the code under test.

Rows are predicted here (PNG filter types and TIFF differencing written from the PNG and TIFF
specifications), compressed with Python's zlib, and checked against qpdf when it is installed; an
xref stream that qpdf itself writes (Predictor 12) is added with qpdf's decoded bytes. LZW streams of
every shape other writers make (with or without a leading clear code or an end code, clear codes
within, EarlyChange 0 and 1, a full table) are written here and read by qpdf. The output is a C++
include of byte arrays; the LZW fixtures go to lzw_cases.inc beside it.

Wide rows (past 2^20 columns, more than 32 colours) are too large to keep: their stored rows are made
from a recipe the test repeats (random blocks from a seeded xorshift, repeated along each row), and
only qpdf's decoded length and CRC-32 are kept, checked against mutool where it takes the parameters.
"""
import base64, concurrent.futures, json, os, random, re, shutil, subprocess, sys, tempfile, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdf_fixture import make_pdf

rng = random.Random(20261214)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_encode(raw_rows, bpp, types):
    out = bytearray()
    prev = bytes(len(raw_rows[0]))
    for row, t in zip(raw_rows, types):
        f = bytearray()
        for i, x in enumerate(row):
            left = row[i - bpp] if i >= bpp else 0
            up = prev[i]
            ul = prev[i - bpp] if i >= bpp else 0
            pred = [0, left, up, (left + up) // 2, paeth(left, up, ul)][t]
            f.append((x - pred) & 255)
        out.append(t)
        out += f
        prev = row
    return bytes(out)


def samples_of(row, bpc, n):
    if bpc == 8:
        return list(row[:n])
    if bpc == 16:
        return [(row[2 * i] << 8) | row[2 * i + 1] for i in range(n)]
    vals = []
    for i in range(n):
        bit = i * bpc
        vals.append((row[bit // 8] >> (8 - bpc - bit % 8)) & ((1 << bpc) - 1))
    return vals


def pack(vals, bpc, size):
    if bpc == 8:
        return bytes(vals)
    if bpc == 16:
        return b"".join(bytes([v >> 8, v & 255]) for v in vals)
    row = bytearray(size)
    for i, v in enumerate(vals):
        bit = i * bpc
        row[bit // 8] |= v << (8 - bpc - bit % 8)
    return bytes(row)


def tiff_encode(raw_rows, colors, bpc, columns, size):
    out = bytearray()
    n = colors * columns
    mask = (1 << bpc) - 1
    for row in raw_rows:
        s = samples_of(row, bpc, n)
        d = [s[i] if i < colors else (s[i] - s[i - colors]) & mask for i in range(n)]
        out += pack(d, bpc, size)
    return bytes(out)


def raw_rows(colors, bpc, columns, nrows, style):
    n = colors * columns
    size = (n * bpc + 7) // 8
    mask = (1 << bpc) - 1
    rows = []
    for _ in range(nrows):
        if style == "ties":  # small values: many Paeth ties
            vals = [rng.choice([0, 1, 2]) & mask for _ in range(n)]
        elif style == "wrap":  # values that wrap around
            vals = [rng.choice([0, mask, mask // 2 + 1]) for _ in range(n)]
        else:
            vals = [rng.randint(0, mask) for _ in range(n)]
        rows.append(pack(vals, bpc, size))
    return rows, size


cases = []
for bpc in (1, 2, 4, 8, 16):
    for colors in (1, 2, 3, 4, 32):
        if colors == 32 and bpc < 8:
            continue
        columns = rng.randint(1, 9)
        for predictor in (10, 11, 12, 13, 14, 15, 2):
            style = ["random", "ties", "wrap"][len(cases) % 3]
            rows, size = raw_rows(colors, bpc, columns, 6, style)
            if predictor == 2:
                encoded = tiff_encode(rows, colors, bpc, columns, size)
            else:
                bpp = max(1, (colors * bpc + 7) // 8)
                types = [predictor - 10] * len(rows) if predictor < 15 else [rng.randint(0, 4) for _ in rows]
                encoded = png_encode(rows, bpp, types)
            cases.append(dict(predictor=predictor, colors=colors, bpc=bpc, columns=columns,
                              encoded=zlib.compress(encoded, 9), raw=b"".join(rows), checked=False))


def qpdf_streams(path):
    """Object number -> decoded stream bytes, from one qpdf run."""
    out = subprocess.run(["qpdf", "--json=2", "--json-stream-data=inline", "--decode-level=generalized", path],
                         capture_output=True, check=False).stdout
    objects = json.loads(out)["qpdf"][1]
    result = {}
    for key, value in objects.items():
        m = re.match(r"obj:(\d+) 0 R", key)
        if m and "stream" in value and "data" in value["stream"]:
            result[int(m.group(1))] = base64.b64decode(value["stream"]["data"])
    return result


def lzw_codes(data, early, leading_clear, end_code, clear_one_in, clear_when_full):
    """Codes with the widths a reader expects them at: the reader counts one table entry per code
    after the first of a table, so it runs one entry behind the writer."""
    codes = []
    reader = dict(width=9, next=258, limit=512 - early, first=True)

    def put(code):
        codes.append((code, reader["width"]))
        if code == 256:
            reader.update(width=9, next=258, limit=512 - early, first=True)
            return
        if not reader["first"] and reader["next"] < 4096:
            reader["next"] += 1
            if reader["next"] == reader["limit"] and reader["width"] < 12:
                reader["width"] += 1
                reader["limit"] = (1 << reader["width"]) - early
        reader["first"] = False

    if leading_clear:
        put(256)
    table, nxt, cur = {}, 258, None
    for b in data:
        if cur is None:
            cur = b
            continue
        if (cur, b) in table:
            cur = table[(cur, b)]
            continue
        put(cur)
        if nxt < 4096:
            table[(cur, b)] = nxt
            nxt += 1
        cur = b
        if (nxt == 4096 and clear_when_full) or (clear_one_in and rng.randrange(clear_one_in) == 0):
            put(256)
            table, nxt = {}, 258
    if cur is not None:
        put(cur)
    if end_code:
        put(257)
    return codes


def pack_msb_first(codes):
    out, bits, pending = bytearray(), 0, 0
    for code, width in codes:
        bits, pending = (bits << width) | code, pending + width
        while pending >= 8:
            pending -= 8
            out.append((bits >> pending) & 0xFF)
    if pending:
        out.append((bits << (8 - pending)) & 0xFF)
    return bytes(out)


lzw_cases = []
for early in (0, 1):
    for leading_clear in (False, True):
        for end_code in (False, True):
            for clear_one_in in (0, 40):
                for n in (1, 2, 3, 5, 8, 12, 20, 60, 300, 5200):
                    for kind in ("random", "few"):
                        # Random bytes fill the table: once with each EarlyChange, cleared or not.
                        if n == 5200 and (kind == "few" or clear_one_in or not leading_clear or not end_code):
                            continue
                        data = bytearray(rng.randrange(256) if kind == "random" else rng.choice(b"\x00\x01ab") for _ in range(n))
                        if n < 100 and rng.randrange(3):
                            data[0] = rng.randrange(2)  # a stream written the usual way that begins with a zero byte
                        for clear_when_full in (early == 1,):
                            codes = lzw_codes(bytes(data), early, leading_clear, end_code, clear_one_in, clear_when_full)
                            lzw_cases.append(dict(early=early, encoded=pack_msb_first(codes), raw=bytes(data), checked=False,
                                                  frozen=n == 5200 and not clear_when_full))


extra = []
if shutil.which("qpdf"):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "predictors.pdf")
        streams = []
        for c in cases:
            parms = b"<< /Predictor %d /Colors %d /BitsPerComponent %d /Columns %d >>" % (
                c["predictor"], c["colors"], c["bpc"], c["columns"])
            streams.append((b"/Filter /FlateDecode /DecodeParms " + parms, c["encoded"]))
        with open(path, "wb") as f:
            f.write(make_pdf(streams))
        decoded = qpdf_streams(path)
        for i, c in enumerate(cases):
            got = decoded.get(i + 3)
            if got is None:
                continue  # qpdf leaves parameters it does not take encoded
            if got != c["raw"]:
                sys.exit("qpdf decodes case %d (%r) differently" % (i, {k: c[k] for k in ("predictor", "colors", "bpc", "columns")}))
            c["checked"] = True

        # An xref stream written by qpdf: Predictor 12 rows from another writer.
        src = os.path.join(tmp, "src.pdf")
        with open(src, "wb") as f:
            f.write(make_pdf([(b"", b"BT /F1 12 Tf (x) Tj ET")] * 40))
        gen = os.path.join(tmp, "gen.pdf")
        subprocess.run(["qpdf", "--object-streams=generate", src, gen], check=True)
        data = open(gen, "rb").read()
        m = re.search(rb"(\d+) 0 obj\s*<<([^>]*?/Type\s*/XRef.*?)>>\s*stream", data, re.S)
        num = int(m.group(1))
        parms = re.search(rb"/DecodeParms\s*<<(.*?)>>", m.group(2), re.S).group(1)
        columns = int(re.search(rb"/Columns\s+(\d+)", parms).group(1))
        raw = subprocess.run(["qpdf", "--show-object=%d" % num, "--raw-stream-data", gen], capture_output=True,
                             check=True).stdout
        filtered = subprocess.run(["qpdf", "--show-object=%d" % num, "--filtered-stream-data", gen],
                                  capture_output=True, check=True).stdout
        extra.append(dict(predictor=12, colors=1, bpc=8, columns=columns, encoded=raw, raw=filtered, checked=True))

        # qpdf's reading of the LZW streams, which must be their data.
        path = os.path.join(tmp, "lzw.pdf")
        with open(path, "wb") as f:
            f.write(make_pdf([(b"/Filter /LZWDecode" + (b" /DecodeParms << /EarlyChange 0 >>" if c["early"] == 0 else b""),
                               c["encoded"]) for c in lzw_cases]))
        decoded = qpdf_streams(path)
        for i, c in enumerate(lzw_cases):
            got = decoded.get(i + 3, b"")
            # qpdf stops where a full table is not cleared, with a warning (its JSON then holds the stream
            # undecoded); this library goes on with the full table.
            if c["frozen"]:
                got = subprocess.run(["qpdf", "--show-object=%d" % (i + 3), "--filtered-stream-data", path],
                                     capture_output=True).stdout
            if got != c["raw"] and not (c["frozen"] and len(got) > 3000 and c["raw"].startswith(got)):
                first = next((k for k in range(min(len(got), len(c["raw"]))) if got[k] != c["raw"][k]), None)
                sys.exit("qpdf decodes LZW case %d (EarlyChange %d, %d bytes) differently: %d bytes, first difference at %s" % (
                    i, c["early"], len(c["raw"]), len(got), first))
            c["checked"] = True


def xorshift32(x):
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return x


def wide_stored_rows(c):
    """The rows as stored (type byte and filtered bytes for PNG): each row repeats a block of period
    bytes, drawn from the high bytes of a xorshift32 run that goes on across the rows."""
    size = (c["colors"] * c["columns"] * c["bpc"] + 7) // 8
    x, out = c["seed"], bytearray()
    for r in range(c["rows"]):
        block = bytearray()
        for _ in range(c["period"]):
            x = xorshift32(x)
            block.append(x >> 24)
        if c["predictor"] >= 10:
            out.append(int(c["types"][r]))
        out += (bytes(block) * (size // c["period"] + 1))[:size]
    return bytes(out)


# (predictor, colors, bpc, columns, PNG row types); the periods are primes, so no row repeats in step
# with its pixels.
wide_cases = []
for predictor, colors, bpc, columns, types in (
        (12, 1, 8, 1048577, "222"),  # one column past the old cap
        (10, 1, 8, 1048579, "00"),
        (11, 3, 8, 2000003, "11"),
        (13, 4, 16, 1048583, "33"),
        (14, 2, 4, 3000017, "44"),
        (15, 1, 1, 4000037, "402"),
        (15, 3, 2, 1500007, "13"),
        (15, 33, 8, 40009, "241"),
        (15, 40, 16, 30011, "30"),
        (2, 1, 8, 2097153, "xx"),
        (2, 3, 16, 1048589, "xx"),
        (2, 4, 1, 3000029, "xx"),
        (2, 2, 2, 2000011, "xx"),
        (2, 1, 4, 1048601, "xxx"),
        (2, 35, 8, 50021, "xx")):
    wide_cases.append(dict(predictor=predictor, colors=colors, bpc=bpc, columns=columns, rows=len(types), types=types,
                           seed=rng.randrange(1, 1 << 32), period=rng.choice((1009, 2003, 3001, 4001, 4099)),
                           size=0, crc=0, checked=False))

if shutil.which("qpdf"):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "wide.pdf")
        streams = []
        for c in wide_cases:
            parms = b"<< /Predictor %d /Colors %d /BitsPerComponent %d /Columns %d >>" % (
                c["predictor"], c["colors"], c["bpc"], c["columns"])
            streams.append((b"/Filter /FlateDecode /DecodeParms " + parms, zlib.compress(wide_stored_rows(c), 6)))
        with open(path, "wb") as f:
            f.write(make_pdf(streams))

        def read_wide(i):
            """qpdf's reading of wide case i (None when it refuses), and mutool's when it takes Colors."""
            q = subprocess.run(["qpdf", "--show-object=%d" % (i + 3), "--filtered-stream-data", path], capture_output=True)
            m = None
            if q.returncode == 0 and wide_cases[i]["colors"] <= 32 and shutil.which("mutool"):
                m = subprocess.run(["mutool", "show", "-b", path, str(i + 3)], capture_output=True).stdout
            return (q.stdout if q.returncode == 0 else None), m

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            readings = list(pool.map(read_wide, range(len(wide_cases))))
        for i, (c, (q, m)) in enumerate(zip(wide_cases, readings)):
            if q is None:
                continue
            if len(q) != (c["colors"] * c["columns"] * c["bpc"] + 7) // 8 * c["rows"]:
                sys.exit("qpdf decodes wide case %d to %d bytes" % (i, len(q)))
            if m is not None and m != q:
                sys.exit("mutool and qpdf decode wide case %d differently" % i)
            c.update(size=len(q), crc=zlib.crc32(q), checked=True)


def arr(b):
    return "{" + ",".join(str(x) for x in b) + "}" if b else "{0}"


with open(sys.argv[1], "w") as f:
    f.write("// Generated by gen_filter_cases.py; do not edit.\n")
    for i, c in enumerate(cases + extra):
        f.write("static const uint8_t kEnc%d[] = %s;\nstatic const uint8_t kRaw%d[] = %s;\n" % (i, arr(c["encoded"]), i, arr(c["raw"])))
    f.write("static const PredictorFixture kPredictorFixtures[] = {\n")
    for i, c in enumerate(cases + extra):
        f.write("  {%d, %d, %d, %d, kEnc%d, %d, kRaw%d, %d, %s},\n" % (
            c["predictor"], c["colors"], c["bpc"], c["columns"], i, len(c["encoded"]), i, len(c["raw"]),
            "true" if c["checked"] else "false"))
    f.write("};\n")
    f.write("static const WidePredictorCase kWidePredictorCases[] = {\n")
    for c in wide_cases:
        f.write("  {%d, %d, %d, %d, %d, \"%s\", %du, %d, %du, %du, %s},\n" % (
            c["predictor"], c["colors"], c["bpc"], c["columns"], c["rows"], c["types"], c["seed"], c["period"],
            c["size"], c["crc"], "true" if c["checked"] else "false"))
    f.write("};\n")

with open(os.path.join(os.path.dirname(sys.argv[1]), "lzw_cases.inc"), "w") as f:
    f.write("// Generated by gen_filter_cases.py; do not edit.\n")
    for i, c in enumerate(lzw_cases):
        f.write("static const uint8_t kLzwEnc%d[] = %s;\nstatic const uint8_t kLzwRaw%d[] = %s;\n" % (i, arr(c["encoded"]), i, arr(c["raw"])))
    f.write("static const LzwFixture kLzwFixtures[] = {\n")
    for i, c in enumerate(lzw_cases):
        f.write("  {%d, kLzwEnc%d, %d, kLzwRaw%d, %d, %s},\n" % (
            c["early"], i, len(c["encoded"]), i, len(c["raw"]), "true" if c["checked"] else "false"))
    f.write("};\n")
