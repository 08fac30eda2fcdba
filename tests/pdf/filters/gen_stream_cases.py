#!/usr/bin/env python3
"""Stream fixtures for the stream-object tests, read by qpdf.

A small PDF file with streams under several filter chains is written here and passed through qpdf
(object and cross-reference streams, whose data carry a PNG predictor) and mutool (deflated, and
hex-encoded over deflate). For every stream object of each result the stored bytes are located in the
file (offsets from qpdf --show-xref and startxref), checked against qpdf --raw-stream-data, and the
decoded bytes taken from qpdf --filtered-stream-data; the bytes after the first filter alone are
decoded here. The output is a C++ include: the files, and per stream its dictionary's and data's place
in the file with the expected bytes for the filter counts.
"""
import base64, binascii, os, re, subprocess, sys, tempfile, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdf_fixture import make_pdf


def a85(data):
    return base64.a85encode(data, adobe=True)[2:]  # without the leading "<~"


def run_length(data):
    out, i = bytearray(), 0
    while i < len(data):
        j = i
        while j < len(data) and j - i < 128 and data[j] == data[i]:
            j += 1
        if j - i >= 2:
            out += bytes([257 - (j - i), data[i]])
            i = j
            continue
        j = i + 1
        while j < len(data) and j - i < 128 and not (j + 1 < len(data) and data[j] == data[j + 1]):
            j += 1
        out += bytes([j - i - 1]) + data[i:j]
        i = j
    return bytes(out + b"\x80")


def png_up(data, columns):
    rows = [data[i:i + columns] for i in range(0, len(data), columns)]
    out, prev = bytearray(), bytes(columns)
    for r in rows:
        out.append(2)
        out += bytes((x - p) & 255 for x, p in zip(r, prev))
        prev = r
    return bytes(out)


text = b"".join(b"BT /F1 %d Tf 72 %d Td (Line %d of the page) Tj ET\n" % (9 + i % 5, 700 - i * 12, i) for i in range(60))
binary = bytes((i * 37 + (i >> 3)) & 255 for i in range(3000))
table = bytes(range(256)) * 8

source_streams = [
    (b"", text),
    (b"/Filter /FlateDecode", zlib.compress(text, 9)),
    (b"/Filter [/ASCII85Decode /FlateDecode]", a85(zlib.compress(binary, 6))),
    (b"/Filter /ASCIIHexDecode", binascii.hexlify(binary[:500]).upper() + b">"),
    (b"/Filter /RunLengthDecode", run_length(b"\0" * 300 + binary[:200] + b"\xff" * 90)),
    (b"/Filter [/FlateDecode /FlateDecode]", zlib.compress(zlib.compress(text))),
    (b"/Filter [/AHx /RL]", binascii.hexlify(run_length(text[:400]))),
    (b"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 8 >>", zlib.compress(png_up(table, 8))),
    (b"/Filter [/FlateDecode] /DecodeParms [<< /Predictor 12 /Columns 16 >>]", zlib.compress(png_up(table, 16))),
]


def first_filter_decode(name, data):
    """The bytes after the first filter of a chain (filters without parameters only)."""
    if name in (b"FlateDecode", b"Fl"):
        return zlib.decompress(data)
    if name in (b"ASCII85Decode", b"A85"):
        return base64.a85decode(b"<~" + data.strip() if not data.strip().endswith(b"~>") else b"<~" + data.strip(),
                                adobe=True)
    if name in (b"ASCIIHexDecode", b"AHx"):
        digits = re.sub(rb"\s", b"", data.split(b">")[0])
        return binascii.unhexlify(digits + (b"0" if len(digits) % 2 else b""))
    raise ValueError(name)


def qpdf(*args):
    return subprocess.run(["qpdf", *args], capture_output=True, check=False)


def streams_of(path):
    data = open(path, "rb").read()
    offsets = {}
    for line in qpdf("--show-xref", path).stdout.decode().splitlines():
        m = re.match(r"(\d+)/(\d+): uncompressed; offset = (\d+)", line)
        if m:
            offsets[int(m.group(1))] = int(m.group(3))
    startxref = int(re.findall(rb"startxref\s+(\d+)", data)[-1])
    m = re.match(rb"(\d+)\s+\d+\s+obj", data[startxref:])
    if m:
        offsets[int(m.group(1))] = startxref  # a cross-reference stream
    cases = []
    for number, offset in sorted(offsets.items()):
        head = re.match(rb"\d+\s+\d+\s+obj", data[offset:])
        end = data.index(b"endobj", offset)
        at = data.find(b"stream", offset, end)
        if not head or at < 0:
            continue
        dict_start, dict_end = offset + head.end(), at
        start = at + 6 + (2 if data[at + 6:at + 8] == b"\r\n" else 1)
        raw = qpdf("--show-object=%d" % number, "--raw-stream-data", path)
        filtered = qpdf("--show-object=%d" % number, "--filtered-stream-data", "--decode-level=specialized", path)
        if raw.returncode != 0 or filtered.returncode != 0:
            raise SystemExit("qpdf could not read object %d of %s" % (number, path))
        if data[start:start + len(raw.stdout)] != raw.stdout:
            raise SystemExit("stored bytes of object %d of %s not found at %d" % (number, path, start))
        dictionary = data[dict_start:dict_end]
        names = re.search(rb"/Filter\s*(\[[^\]]*\]|/[A-Za-z0-9]+)", dictionary)
        names = re.findall(rb"/([A-Za-z0-9]+)", names.group(1)) if names else []
        parms = b"/DecodeParms" in dictionary
        if len(names) <= 1:
            once = filtered.stdout
        elif parms:
            once = None  # the first filter has parameters: not modelled here
        else:
            once = first_filter_decode(names[0], raw.stdout)
        cases.append((number, dict_start, dict_end, start, len(raw.stdout), raw.stdout, once, filtered.stdout))
    return data, cases


def c_bytes(b):
    return "{" + ",".join(str(x) for x in b) + "}" if b else "{0}"


def main(out_path):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "source.pdf")
        open(src, "wb").write(make_pdf(source_streams, referenced=True))
        made = {
            "qpdf_object_streams": ["qpdf", "--object-streams=generate", src],
            "qpdf_compressed": ["qpdf", "--compress-streams=y", "--decode-level=none", src],
            "mutool_deflated": ["mutool", "clean", "-z", src],
            "mutool_hex_deflated": ["mutool", "clean", "-a", "-z", src],
        }
        files = []
        for name, command in made.items():
            path = os.path.join(tmp, name + ".pdf")
            subprocess.run(command + [path], check=True, capture_output=True)
            files.append((name, *streams_of(path)))
    lines = ["// Generated by gen_stream_cases.py; do not edit.", "#include <cstddef>", "#include <cstdint>", ""]
    rows = []
    for f, (name, data, cases) in enumerate(files):
        lines.append("static const uint8_t kStreamFile%d[] = %s;" % (f, c_bytes(data)))
        for k, (number, ds, de, start, length, raw, once, decoded) in enumerate(cases):
            tag = "%d_%d" % (f, k)
            lines.append("static const uint8_t kRaw%s[] = %s;" % (tag, c_bytes(raw)))
            lines.append("static const uint8_t kDecoded%s[] = %s;" % (tag, c_bytes(decoded)))
            if once is not None:
                lines.append("static const uint8_t kOnce%s[] = %s;" % (tag, c_bytes(once)))
            rows.append('  {"%s", kStreamFile%d, sizeof kStreamFile%d, %d, %d, %d, %d, %d, kRaw%s, %d, %s, %d, kDecoded%s, %d},'
                        % (name, f, f, number, ds, de, start, length, tag, len(raw),
                           "kOnce" + tag if once is not None else "nullptr", len(once) if once is not None else 0,
                           tag, len(decoded)))
    lines += ["", "struct StreamFixture {", "  const char* maker;", "  const uint8_t* file;", "  size_t fileSize;",
              "  int32_t object;", "  int64_t dictStart, dictEnd, dataStart, length;",
              "  const uint8_t* raw;", "  size_t rawSize;", "  const uint8_t* once;  // after the first filter, or null",
              "  size_t onceSize;", "  const uint8_t* decoded;", "  size_t decodedSize;", "};", "",
              "static const StreamFixture kStreamFixtures[] = {"] + rows + ["};", ""]
    open(out_path, "w").write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1])
