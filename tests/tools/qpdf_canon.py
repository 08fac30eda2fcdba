#!/usr/bin/env python3
"""Prints qpdf's view of a PDF in the canonical object form that pdfcanon prints for ours.

Usage: qpdf_canon.py FILE [--password PW] [--graph]

One line per object of the cross-reference table, sorted by number: `N G <value>`; a stream prints
its dictionary without /Length, then ` stream raw=<sha256> data=<sha256|raw|error>`. Then
`trailer <dict>`. With --graph the objects are renumbered breadth-first from the trailer.

The values come from `qpdf --json=2`. Its JSON writes a string as "u:<text>" whenever the bytes read
as text, which loses whether they were PDFDocEncoding or UTF-16 with a byte-order mark; the exact
bytes of those strings are taken from qpdf's QDF output of the same objects, which keeps their
original numbers in comments. Exit 0 with the lines on stdout, 1 with one error line on stderr.
"""
import base64
import collections
import decimal
import fcntl
import hashlib
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile

# The filters whose decoded data is compared, long and short names: what qpdf decodes at
# --decode-level=specialized (its generalized level leaves RunLength encoded).
DECODED_FILTERS = {
    b"FlateDecode", b"Fl", b"LZWDecode", b"LZW", b"ASCIIHexDecode", b"AHx",
    b"ASCII85Decode", b"A85", b"RunLengthDecode", b"RL",
}
DELIMITERS = b"()<>[]{}/%#"


class Failure(Exception):
    pass


class Real(float):
    """A JSON number written with a fraction, kept apart from integers."""


class Ref(tuple):
    """(number, generation) of a reference value."""


class Name(bytes):
    pass


class PdfString(bytes):
    pass


class UnicodeString(str):
    """A "u:" string whose bytes are still to be found."""


class Stream:
    def __init__(self, dictionary, raw, data):
        self.dictionary = dictionary
        self.raw = raw
        self.data = data


# ---- running qpdf

def run_qpdf(args, password):
    command = ["qpdf"]
    if password is not None:
        command.append("--password=" + password)
    command += args
    # The JSON of a large file runs to hundreds of megabytes: written to a file and read at once, not
    # pulled through a pipe in small pieces.
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(command, stdout=out, stderr=subprocess.PIPE)
        # 0: fine, 3: fine with warnings, anything else: qpdf could not read the file.
        if done.returncode not in (0, 3):
            lines = done.stderr.decode("utf-8", "replace").strip().splitlines()
            raise Failure(lines[-1] if lines else "qpdf failed with status %d" % done.returncode)
        out.seek(0)
        return out.read()


XREF_LINE = re.compile(rb"^(\d+)/(\d+): (?:uncompressed|compressed)", re.M)


def xref_objects(path, password):
    out = run_qpdf(["--show-xref", path], password)
    return {(int(m.group(1)), int(m.group(2))) for m in XREF_LINE.finditer(out)}


# qpdf writes reals as they were written (5. or 1.0), some of which JSON has no form for.
JSON_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|([-+]?[0-9.][-+0-9.eE]*)')
JSON_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?\Z")


def _fix_number(match):
    token = match.group(1)
    if token is None or JSON_NUMBER.match(token):
        return match.group(0)
    if "." in token or "e" in token or "E" in token:
        return repr(float(token))
    return str(int(token))


def load_json(raw):
    # Names are written as their bytes, which need not be UTF-8: keep every byte.
    text = raw.decode("utf-8", "surrogateescape")
    # Most files have no such real: when the text parses as it stands, every number in it is already
    # one that the rewrite would leave alone.
    try:
        return json.loads(text, parse_float=lambda s: Real(float(s)))
    except json.JSONDecodeError:
        pass
    text = JSON_TOKEN.sub(_fix_number, text)
    return json.loads(text, parse_float=lambda s: Real(float(s)))


def qpdf_objects(path, password, level):
    out = run_qpdf(["--json=2", "--json-key=qpdf", "--json-stream-data=inline",
                    "--decode-level=" + level, path], password)
    document = load_json(out)
    return document["qpdf"][1]


# ---- JSON values to PDF values

REF_TEXT = re.compile(r"(\d+) (\d+) R\Z")


def to_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def name_bytes(text):
    # qpdf keeps a "#" not followed by two hex digits as a zero byte, which its PDF output writes back
    # as "#" but its JSON does not.
    return Name(to_bytes(text).replace(b"\0", b"#"))


def convert(value):
    if value is None or isinstance(value, (bool, int, float)):
        return value
    if isinstance(value, list):
        return [convert(v) for v in value]
    if isinstance(value, dict):
        # Kept in qpdf's order (byte order of the keys), which is also the order of its PDF output.
        return {name_bytes(k[1:]): convert(v) for k, v in value.items()}
    if value.startswith("/"):
        return name_bytes(value[1:])
    if value.startswith("b:"):
        return PdfString(bytes.fromhex(value[2:]))
    if value.startswith("u:"):
        return UnicodeString(value[2:])
    m = REF_TEXT.match(value)
    if m:
        return Ref((int(m.group(1)), int(m.group(2))))
    raise Failure("unexpected JSON value %r" % value)


def has_unicode(value):
    if isinstance(value, UnicodeString):
        return True
    if isinstance(value, list):
        return any(has_unicode(v) for v in value)
    if isinstance(value, dict):
        return any(has_unicode(v) for v in value.values())
    if isinstance(value, Stream):
        return has_unicode(value.dictionary)
    return False


# PDFDocEncoding as qpdf reads it, from text back to bytes: the identity on the bytes listed, and the
# characters that the other bytes stand for (qpdf reads the undefined 9F as U+FFFD).
PDFDOC_SAME = set(range(0x08, 0x0E)) - {0x0B} | set(range(0x20, 0x7F)) | set(range(0xA1, 0x100)) - {0xAD}
PDFDOC_SPECIAL = dict(zip(
    [0x2D8, 0x2C7, 0x2C6, 0x2D9, 0x2DD, 0x2DB, 0x2DA, 0x2DC, 0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x192,
     0x2044, 0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02,
     0x141, 0x152, 0x160, 0x178, 0x17D, 0x131, 0x142, 0x153, 0x161, 0x17E, 0xFFFD, 0x20AC],
    list(range(0x18, 0x20)) + list(range(0x80, 0xA1))))


def text_bytes(text):
    """The likelier bytes of a "u:" string, for objects that qpdf's PDF output leaves out: PDFDocEncoding
    when every character has a byte there, else UTF-16BE with its byte-order mark."""
    out = bytearray()
    for ch in text:
        c = ord(ch)
        if c in PDFDOC_SAME:
            out.append(c)
        elif c in PDFDOC_SPECIAL:
            out.append(PDFDOC_SPECIAL[c])
        else:
            return b"\xfe\xff" + text.encode("utf-16-be", "surrogatepass")
    return bytes(out)


def guess_strings(value):
    if isinstance(value, UnicodeString):
        return PdfString(text_bytes(value))
    if isinstance(value, list):
        return [guess_strings(v) for v in value]
    if isinstance(value, dict):
        return {k: guess_strings(v) for k, v in value.items()}
    return value


def replace_strings(value, exact):
    """Puts the exact bytes of every string, taken in order from the list exact."""
    if isinstance(value, (PdfString, UnicodeString)):
        if not exact:
            raise Failure("fewer strings in qpdf's PDF output than in its JSON")
        return PdfString(exact.popleft())
    if isinstance(value, list):
        return [replace_strings(v, exact) for v in value]
    if isinstance(value, dict):
        return {k: replace_strings(v, exact) for k, v in value.items()}
    return value


# ---- exact strings from qpdf's PDF syntax

WHITESPACE = b"\0\t\n\f\r "
ESCAPES = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord("b"): b"\b", ord("f"): b"\f"}


def strings_of_value(data, pos):
    """The strings of the value starting at pos, in order of appearance."""
    found = []
    depth = 0
    started = False
    n = len(data)
    while pos < n:
        c = data[pos]
        if c in WHITESPACE:
            pos += 1
            continue
        if started and depth == 0:
            break
        started = True
        if c == ord("%"):
            while pos < n and data[pos] not in b"\r\n":
                pos += 1
        elif data.startswith(b"<<", pos) or data.startswith(b">>", pos):
            depth += 1 if c == ord("<") else -1
            pos += 2
        elif c in b"[]":
            depth += 1 if c == ord("[") else -1
            pos += 1
        elif c == ord("<"):
            end = data.index(b">", pos)
            digits = bytes(x for x in data[pos + 1:end] if x not in WHITESPACE)
            if len(digits) % 2:
                digits += b"0"
            found.append(bytes.fromhex(digits.decode("ascii")))
            pos = end + 1
        elif c == ord("("):
            text, pos = literal_string(data, pos + 1)
            found.append(text)
        else:
            pos += 1
            while pos < n and data[pos] not in WHITESPACE and data[pos] not in b"()<>[]{}/%":
                pos += 1
    return found


def literal_string(data, pos):
    out = bytearray()
    nesting = 0
    while True:
        c = data[pos]
        pos += 1
        if c == ord("\\"):
            e = data[pos]
            pos += 1
            if e in ESCAPES:
                out += ESCAPES[e]
            elif ord("0") <= e <= ord("7"):
                digits = bytes([e])
                while len(digits) < 3 and ord("0") <= data[pos] <= ord("7"):
                    digits += bytes([data[pos]])
                    pos += 1
                out.append(int(digits, 8) & 0xFF)
            elif e == ord("\r"):
                if data[pos] == ord("\n"):
                    pos += 1
            elif e != ord("\n"):
                out.append(e)
        elif c == ord("("):
            nesting += 1
            out.append(c)
        elif c == ord(")"):
            if nesting == 0:
                return bytes(out), pos
            nesting -= 1
            out.append(c)
        else:
            out.append(c)


ORIGINAL_ID = re.compile(rb"%% Original object ID: (\d+) (\d+)\r?\n\d+ \d+ obj\b")


def exact_strings(path, password, wanted, trailer_wanted):
    """Per object of wanted (and for the trailer), the exact bytes of its strings in order."""
    found = {}
    if wanted:
        qdf = run_qpdf(["--qdf", "--object-streams=disable", "--stream-data=preserve",
                        "--decode-level=none", "--preserve-unreferenced", "--decrypt",
                        "--no-warn", path, "-"], password)
        for m in ORIGINAL_ID.finditer(qdf):
            key = (int(m.group(1)), int(m.group(2)))
            if key in wanted:
                found[key] = strings_of_value(qdf, m.end())
    if trailer_wanted:
        trailer = run_qpdf(["--show-object=trailer", path], password)
        found["trailer"] = strings_of_value(trailer, 0)
    return found


# ---- canonical text

def sha256(data):
    return hashlib.sha256(data).hexdigest()


def name_text(name):
    out = ["/"]
    for b in name:
        if b < 0x21 or b > 0x7E or b in DELIMITERS:
            out.append("#%02X" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def real_text(value):
    # Shortest digits that read back to the same double, in fixed notation; a whole value has one
    # shortest fixed form only in its exact digits. A real keeps a fraction so it never reads as an
    # integer.
    value = float(value)
    if value == int(value):
        text = str(int(value))
        if text == "0" and str(value).startswith("-"):
            text = "-0"
        return text + ".0"
    text = format(decimal.Decimal(repr(value)), "f")
    return text.rstrip("0")


class Printer:
    """Canonical text of values; ref_text prints a reference, objects resolves one."""

    def __init__(self, objects, ref_text):
        self.objects = objects
        self.ref_text = ref_text

    def is_null(self, value):
        # A dictionary entry whose value is null, directly or through a reference to a null or missing
        # object, is the same as no entry.
        if isinstance(value, Ref):
            value = self.objects.get(value)
        return value is None

    def value(self, value):
        if value is None:
            return "null"
        if isinstance(value, bool):
            return "true" if value else "false"
        if isinstance(value, Real):
            return real_text(value)
        if isinstance(value, int):
            return str(value)
        if isinstance(value, float):
            return real_text(value)
        if isinstance(value, Name):
            return name_text(value)
        if isinstance(value, PdfString):
            return "<" + value.hex().upper() + ">"
        if isinstance(value, Ref):
            return self.ref_text(value)
        if isinstance(value, list):
            return "[" + " ".join(self.value(v) for v in value) + "]"
        if isinstance(value, dict):
            return self.dictionary(value)
        raise Failure("no canonical form for %r" % (value,))

    def dictionary(self, value, skip=()):
        return "<<" + " ".join(name_text(k) + " " + self.value(value[k]) for k in self.keys(value, skip)) + ">>"

    def keys(self, value, skip=()):
        return [k for k in sorted(value) if k not in skip and not self.is_null(value[k])]

    def object(self, value):
        if isinstance(value, Stream):
            return (self.dictionary(value.dictionary, (Name(b"Length"),)) +
                    " stream raw=" + value.raw + " data=" + value.data)
        return self.value(value)

    def references(self, value):
        """The references inside a value in the order they are printed."""
        if isinstance(value, Stream):
            for k in self.keys(value.dictionary, (Name(b"Length"),)):
                yield from self.references(value.dictionary[k])
        elif isinstance(value, Ref):
            yield value
        elif isinstance(value, list):
            for v in value:
                yield from self.references(v)
        elif isinstance(value, dict):
            for k in self.keys(value):
                yield from self.references(value[k])


def filter_names(dictionary):
    f = dictionary.get(Name(b"Filter"))
    if f is None:
        return []
    if isinstance(f, Name):
        return [f]
    if isinstance(f, list) and all(isinstance(x, Name) for x in f):
        return f
    return None  # a filter entry qpdf does not read as a chain of names


# ---- the whole document

def read_document(path, password):
    table = xref_objects(path, password)
    plain = qpdf_objects(path, password, "none")
    decoded = None
    objects = {}
    for key, entry in plain.items():
        if key == "trailer":
            continue
        m = re.match(r"obj:(\d+) (\d+) R\Z", key)
        if not m:
            continue
        number = (int(m.group(1)), int(m.group(2)))
        if number not in table:
            continue  # qpdf adds the targets of dangling references as nulls
        if "stream" in entry:
            s = entry["stream"]
            dictionary = convert(s["dict"])
            raw = base64.b64decode(s.get("data", ""))
            filters = filter_names(dictionary)
            if filters is not None and all(f in DECODED_FILTERS for f in filters):
                if not filters:
                    data = sha256(raw)
                else:
                    if decoded is None:
                        decoded = qpdf_objects(path, password, "specialized")
                    d = decoded[key]["stream"]
                    # qpdf drops /Filter from the dictionary when it decoded the data.
                    data = "error" if "/Filter" in d["dict"] else sha256(base64.b64decode(d.get("data", "")))
            else:
                data = "raw"
            objects[number] = Stream(dictionary, sha256(raw), data)
        else:
            objects[number] = convert(entry["value"])
    trailer = convert(plain["trailer"]["value"]) if "trailer" in plain else {}

    wanted = {k for k, v in objects.items() if has_unicode(v)}
    trailer_wanted = has_unicode(trailer)
    if wanted or trailer_wanted:
        exact = exact_strings(path, password, wanted, trailer_wanted)
        for k in sorted(wanted):
            # Cross-reference and object streams, and the encryption dictionary, are not in that output.
            v = objects[k]
            strings = collections.deque(exact[k]) if k in exact else None
            fill = (lambda x: replace_strings(x, strings)) if strings is not None else guess_strings
            if isinstance(v, Stream):
                v.dictionary = fill(v.dictionary)
            else:
                objects[k] = fill(v)
            if strings:
                raise Failure("more strings in qpdf's PDF output than in its JSON for object %d %d" % k)
        if trailer_wanted:
            strings = collections.deque(exact["trailer"])
            trailer = replace_strings(trailer, strings)
    return objects, trailer


def canonical_lines(objects, trailer, graph):
    if not graph:
        p = Printer(objects, lambda ref: "%d %d R" % ref)
        lines = ["%d %d %s" % (k[0], k[1], p.object(objects[k])) for k in sorted(objects)]
        lines.append("trailer " + p.dictionary(trailer))
        return lines

    order = {}
    queue = collections.deque()
    # A reference to an object the table does not hold reads as null.
    p = Printer(objects, lambda ref: "%d 0 R" % order[ref] if ref in order else "null")

    def reach(value):
        for ref in p.references(value):
            if ref in objects and ref not in order:
                order[ref] = len(order) + 1
                queue.append(ref)

    reach(trailer)
    while queue:
        reach(objects[queue.popleft()])
    lines = ["%d 0 %s" % (order[k], p.object(objects[k])) for k in sorted(order, key=order.get)]
    lines.append("trailer " + p.dictionary(trailer))
    return lines


# ---- reading cache

def cache_key(path, password):
    """What decides qpdf's reading: the file's bytes, the password, this script and the qpdf program."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    h.update(b"\0password:" + (b"-" if password is None else b"+" + password.encode("utf-8", "surrogateescape")))
    with open(__file__, "rb") as f:
        h.update(b"\0script:" + hashlib.sha256(f.read()).digest())
    qpdf = shutil.which("qpdf") or "qpdf"
    try:
        st = os.stat(qpdf)
        h.update(("\0qpdf:%s %d %d" % (os.path.realpath(qpdf), st.st_size, st.st_mtime_ns)).encode())
    except OSError:
        h.update(b"\0qpdf:none")
    return h.hexdigest()


def cached_read_document(path, password):
    """read_document, kept in QK_QPDF_CANON_CACHE when that names a folder: several checks of one test run
    read the same sources (both canonical forms come from one reading), and qpdf's reading of a large file
    costs more than everything else done with it. A failure is kept too. Concurrent readers of one file
    wait for the first instead of reading it again."""
    folder = os.environ.get("QK_QPDF_CANON_CACHE")
    if not folder:
        return read_document(path, password)
    os.makedirs(folder, exist_ok=True)
    entry = os.path.join(folder, cache_key(path, password))
    with open(entry + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(entry, "rb") as f:
                kind, value = pickle.load(f)
        except (OSError, EOFError, pickle.UnpicklingError):
            try:
                kind, value = "ok", read_document(path, password)
            except Failure as e:
                kind, value = "failure", str(e)
            with tempfile.NamedTemporaryFile(dir=folder, delete=False) as f:
                pickle.dump((kind, value), f, protocol=pickle.HIGHEST_PROTOCOL)
            os.replace(f.name, entry)
    if kind == "failure":
        raise Failure(value)
    return value


def main(argv):
    path = None
    password = None
    graph = False
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--graph":
            graph = True
        elif a == "--password" and args:
            password = args.pop(0)
        elif a.startswith("--password="):
            password = a.split("=", 1)[1]
        elif path is None and not a.startswith("--"):
            path = a
        else:
            path = None
            break
    if path is None:
        sys.stderr.write("usage: qpdf_canon.py FILE [--password PW] [--graph]\n")
        return 2
    try:
        objects, trailer = cached_read_document(path, password)
        lines = canonical_lines(objects, trailer, graph)
    except (Failure, OSError, ValueError, KeyError, IndexError) as e:
        sys.stderr.write("%s: %s\n" % (path, e))
        return 1
    try:
        sys.stdout.buffer.write(b"".join(to_bytes(line) + b"\n" for line in lines))
        sys.stdout.flush()
    except BrokenPipeError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
