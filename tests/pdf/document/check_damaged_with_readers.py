#!/usr/bin/env python3
"""Generated damaged files read as qpdf and mutool read them.

Seeded: small valid files (classic tables or cross-reference streams, object streams, updates, encrypted
by qpdf) and damaged variants of each: table rows that cannot be read (a type letter, text after rows,
NUL rows, a cut inside a row, `xref 0 0`, wrong counts, overlapping sections, short or long row ends),
cross-reference streams zeroed or cut, the newest table of an update damaged, and `endstream` glued to
data of every kind (binary, a letter, a brace, a bracket, a parenthesis, after CR, CRLF, LF) with a
Length missing, short, long, indirect or naming a wrong number.

For each damaged file, where qpdf and mutool both read every object of the intact file as the intact
file holds it, our reading (pdfcanon) must be the intact reading too; every intact file must read as
qpdf reads it. Exit 1 with the failures listed.

Usage: check_damaged_with_readers.py PDFCANON [--files N] [--seed S] [--jobs J] [--keep DIR] [--write DIR]
--keep DIR keeps every file whose reading differs (with its .intact.pdf); --write DIR only writes the
generated files.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import zlib

# ---- valid files


def obj_text(number, body):
    return b"%d 0 obj\n%s\nendobj\n" % (number, body)


def stream_body(dictionary, data, length=None, after_stream=b"\n", before_end=b"\n"):
    length = len(data) if length is None else length
    entry = b"" if length == b"" else b"/Length " + (length if isinstance(length, bytes) else b"%d" % length)
    return b"<< %s %s >>\nstream%s%s%sendstream" % (dictionary, entry, after_stream, data, before_end)


def classic_table(offsets, size, trailer_extra=b"", first=0):
    rows = [b"0000000000 65535 f \n"] if first == 0 else []
    for n in range(max(first, 1), size):
        if n in offsets:
            rows.append(b"%010d 00000 n \n" % offsets[n])
        else:
            rows.append(b"0000000000 00001 f \n")
    return b"xref\n%d %d\n" % (first, len(rows)) + b"".join(rows)


def xref_stream(number, entries, size, offset_at, trailer):
    """A cross-reference stream object (uncompressed, W [1 4 2]) of entries {n: (type, f2, f3)}."""
    data = b""
    index = []
    for n in sorted(entries):
        index += [n, 1]
        t, f2, f3 = entries[n]
        data += bytes([t]) + f2.to_bytes(4, "big") + f3.to_bytes(2, "big")
    dictionary = b"/Type /XRef /Size %d /W [1 4 2] /Index [%s] %s" % (
        size, b" ".join(b"%d" % v for v in index), trailer)
    return obj_text(number, stream_body(dictionary, data))


class Built:
    def __init__(self):
        self.text = b""
        self.tables = []  # (kind, start of the section, rows from, rows to)
        self.revision_starts = []


def build(revisions, use_stream=False, head=b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n"):
    """revisions: list of {number: body}; each after the first is an update."""
    b = Built()
    text = bytearray(head)
    offsets = {}
    prev = None
    size = max(max(r) for r in revisions) + 1
    if use_stream:
        size += len(revisions)
    next_xref_number = max(max(r) for r in revisions) + 1
    for k, rev in enumerate(revisions):
        b.revision_starts.append(len(text))
        written = {}
        for n in sorted(rev):
            written[n] = len(text)
            offsets[n] = len(text)
            text += obj_text(n, rev[n])
        start = len(text)
        trailer = b"/Root 1 0 R" + (b" /Prev %d" % prev if prev is not None else b"")
        if use_stream:
            xn = next_xref_number + k
            entries = {n: (1, written[n], 0) for n in written}
            entries[xn] = (1, start, 0)
            if k == 0:
                entries[0] = (0, 0, 65535)
            section = xref_stream(xn, entries, size, start, trailer)
            rows_from = section.index(b"stream\n") + 7
            rows_to = section.rindex(b"\nendstream")
            text += section
            b.tables.append(("stream", start, start + rows_from, start + rows_to))
        else:
            if k == 0:
                table = classic_table(written, size)
            else:
                rows = b""
                subs = b""
                for n in sorted(written):
                    subs += b"%d 1\n%010d 00000 n \n" % (n, written[n])
                table = b"xref\n" + subs
            rows_from = start + table.index(b"\n", 5) + 1
            text += table
            b.tables.append(("classic", start, rows_from, len(text)))
            text += b"trailer\n<< /Size %d %s >>\n" % (size, trailer)
        text += b"startxref\n%d\n%%%%EOF\n" % start
        prev = start
    b.text = bytes(text)
    return b


# ---- contents


def rand_name(r):
    return b"/" + bytes(r.choice(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(r.randint(1, 6)))


def rand_value(r, depth=0):
    k = r.randrange(8 if depth < 2 else 5)
    if k == 0:
        return b"%d" % r.randint(-1000, 100000)
    if k == 1:
        return rand_name(r)
    if k == 2:
        return b"(" + bytes(r.choice(b"abc xyz019") for _ in range(r.randint(0, 12))) + b")"
    if k == 3:
        return r.choice([b"true", b"false", b"null"])
    if k == 4:
        return b"<%s>" % bytes(r.choice(b"0123456789abcdef") for _ in range(2 * r.randint(0, 6)))
    if k == 5:
        return b"[" + b" ".join(rand_value(r, depth + 1) for _ in range(r.randint(0, 4))) + b"]"
    return b"<< " + b" ".join(rand_name(r) + b" " + rand_value(r, depth + 1) for _ in range(r.randint(0, 3))) + b" >>"


GLUE_KINDS = ["binary", "letter", "brace", "bracket", "paren", "cr", "crlf", "lf", "angle", "digit", "name"]


def glued_data(r, kind):
    if kind == "binary":
        return bytes(r.randrange(256) for _ in range(r.randint(1, 200))) + bytes([r.randint(0x80, 0xff)])
    if kind == "letter":
        return b"q 1 0 0 1 0 0 cm " + bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(1, 8)))
    if kind == "brace":
        return r.choice([b"{ 1 exch sub }", b"{dup mul}", b"{ 0.5 lt { 0 } { 1 } ifelse }", b"{}"])
    if kind == "bracket":
        return b"[1 2 3]" if r.randrange(2) else b"[(a) (b)] TJ ["
    if kind == "paren":
        return r.choice([b"(text)", b"(a (b) c)", b"BT (Hello) Tj ET (x)"])
    if kind == "cr":
        return b"0 0 m 10 10 l S\r"
    if kind == "crlf":
        return b"0 0 m 10 10 l S\r\n"
    if kind == "lf":
        return b"0 0 m 10 10 l S\n"
    if kind == "angle":
        return r.choice([b"<41 42>", b"<< /A 1 >>"])
    if kind == "digit":
        return b"%d" % r.randint(0, 99999)
    return b"/Name" + b"%d" % r.randrange(100)


LENGTH_KINDS = ["right", "missing", "short", "long", "indirect", "indirect-wrong", "indirect-missing", "huge"]


class Case:
    def __init__(self, name, intact, damaged, numbers, password=None):
        self.name = name
        self.intact = intact
        self.damaged = damaged
        self.numbers = numbers
        self.password = password


def base_objects(r, extra_count):
    objs = {
        1: b"<< /Type /Catalog /Pages 2 0 R /Extra [%s] >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    }
    refs = []
    for i in range(extra_count):
        n = 4 + i
        refs.append(b"%d 0 R" % n)
        if r.randrange(3) == 0:
            data = b"BT /F1 12 Tf (%d) Tj ET" % r.randrange(10 ** 6)
            objs[n] = stream_body(b"/Kind %d" % n, data)
        else:
            objs[n] = b"<< /Kind %d /V %s >>" % (n, rand_value(r))
    objs[1] = objs[1] % b" ".join(refs)
    return objs


# ---- damage of tables


def row_positions(text, start, end):
    rows = []
    for m in re.finditer(rb"(?m)^\d{10} \d{5} [nf]", text[start:end]):
        rows.append(start + m.start())
    return rows


def numbered_rows(text, start, end):
    """(number, position) of each row of the classic table at start, as its subsections number them."""
    out = []
    at = text.index(b"\n", start) + 1
    number = None
    for m in re.finditer(rb"(\d+) (\d+)[ \t]*[fn]?[ \t]*\r?\n", text[at:end]):
        if len(m.group(1)) == 10 and len(m.group(2)) == 5:
            if number is not None:
                out.append((number, at + m.start()))
                number += 1
        else:
            number = int(m.group(1))
    return out


def damage_table(r, built, which):
    """Damages the table of section `which`; returns (kind, text) or None."""
    kind_, start, rows_from, rows_to = built.tables[which]
    text = bytearray(built.text)
    if kind_ == "stream":
        k = r.choice(["zeroed", "cut", "random-bytes", "w-wrong", "size-small"])
        if k == "zeroed":
            text[rows_from:rows_to] = b"\0" * (rows_to - rows_from)
        elif k == "cut":
            return "xrefstm cut", bytes(text[:r.randint(rows_from, rows_to - 1)])
        elif k == "random-bytes":
            for _ in range(r.randint(1, 4)):
                text[r.randrange(rows_from, rows_to)] = r.randrange(256)
        elif k == "w-wrong":
            m = re.compile(rb"/W ?\[ ?(\d+) (\d+) (\d+) ?\]").search(bytes(text), start)
            if not m:
                return None
            w = [int(v) for v in m.groups()]
            w[r.randrange(3)] += r.choice([-1, 1])
            text[m.start():m.end()] = (b"/W [%d %d %d]" % tuple(max(0, v) for v in w)).ljust(m.end() - m.start())
        else:
            m = re.compile(rb"/Size (\d+)").search(bytes(text), start)
            text[m.start():m.end()] = b"/Size %d" % r.randint(1, 3) + b" " * (len(m.group(0)) - 7)
        return "xrefstm " + k, bytes(text)
    rows = row_positions(built.text, rows_from, rows_to)
    inuse = [p for p in rows if built.text[p + 17:p + 18] == b"n"]
    k = r.choice(["type-letter", "text-after-rows", "text-after-one-row", "nul-rows", "nul-one-row", "cut-in-row",
                  "xref00", "count-small", "count-large", "overlap", "first-one", "row-ends", "offset-off",
                  "spaces-in-row", "zeroed", "generation"])
    if k == "type-letter" and inuse:
        p = r.choice(inuse)
        text[p + 17] = r.choice(b"xNo0 \0")
    elif k == "text-after-rows":
        junk = r.choice([b" junk", b"x", b" 0", b"\0", b"%c", b" n"])
        for p in reversed(rows):
            text[p + 18:p + 18] = junk
    elif k == "text-after-one-row" and rows:
        p = r.choice(rows)
        text[p + 18:p + 18] = r.choice([b" junk", b"x", b"  "])
    elif k == "nul-rows":
        text[rows_from:rows_to] = b"\0" * (rows_to - rows_from)
    elif k == "nul-one-row" and inuse:
        p = r.choice(inuse)
        text[p:p + 20] = b"\0" * 20
    elif k == "cut-in-row" and rows:
        p = r.choice(rows)
        return "table " + k, bytes(text[:p + r.randint(1, 18)])
    elif k == "xref00":
        text[built.text.index(b"\n", start) + 1:rows_to] = b"0 0\n"
    elif k in ("count-small", "count-large"):
        m = re.compile(rb"(\d+) (\d+)\r?\n").match(built.text, built.text.index(b"\n", start) + 1)
        count = int(m.group(2))
        new = max(0, count - r.randint(1, 3)) if k == "count-small" else count + r.randint(1, 4)
        text[m.start():m.end()] = b"%s %d\n" % (m.group(1), new)
    elif k == "overlap":
        # A second subsection repeats rows of the first one after it. Which row of a number listed twice
        # holds is a choice readers make apart (here the later one, as a later definition wins throughout),
        # so the repeated rows are the same rows and every reader has one answer.
        numbered = numbered_rows(built.text, built.tables[which][1], rows_to)
        if not numbered:
            return None
        a = r.randrange(len(numbered))
        cnt = r.randint(1, len(numbered) - a)
        run = numbered[a:a + cnt]
        if any(run[i][0] != run[0][0] + i for i in range(cnt)):
            run = run[:1]
        repeated = b"".join(built.text[p:p + 20] for _, p in run)
        text[rows_to:rows_to] = b"%d %d\n" % (run[0][0], len(run)) + repeated
    elif k == "first-one":
        m = re.compile(rb"0 (\d+)\r?\n").match(built.text, built.text.index(b"\n", start) + 1)
        if not m:
            return None
        # "1 N" with rows from object 0: every number off by one.
        text[m.start():m.end()] = b"1 %s\n" % m.group(1)
    elif k == "row-ends":
        end = r.choice([b"\r\n", b" \r", b"\n", b"  \n"])
        for p in reversed(rows):
            text[p + 18:p + 20] = end
    elif k == "offset-off" and inuse:
        p = r.choice(inuse)
        off = int(built.text[p:p + 10]) + r.choice([-3, -1, 1, 2, 7])
        text[p:p + 10] = b"%010d" % max(0, off)
    elif k == "spaces-in-row" and inuse:
        p = r.choice(inuse)
        text[p + 10] = ord("\t")
    elif k == "generation" and inuse:
        p = r.choice(inuse)
        text[p + 11:p + 16] = b"%05d" % r.randint(1, 65535)
    elif k == "zeroed":
        for i in range(rows_from, rows_to):
            if text[i] not in (10, 13):
                text[i] = ord("0")
    else:
        return None
    return "table " + k, bytes(text)


def table_case(r, seed):
    extra = r.randint(2, 6)
    objs = base_objects(r, extra)
    numbers = sorted(objs)
    use_stream = r.randrange(3) == 0
    revisions = [objs]
    if r.randrange(2):
        update = {4: b"<< /Kind 4 /Updated %d >>" % seed}
        if r.randrange(2):
            n = max(objs) + 1
            update[n] = b"<< /New %d >>" % n
            update[1] = objs[1].replace(b"/Extra [", b"/Extra [%d 0 R " % n)
            numbers.append(n)
        revisions.append(update)
    built = build(revisions, use_stream)
    which = len(built.tables) - 1 if r.randrange(3) else r.randrange(len(built.tables))
    got = damage_table(r, built, which)
    if not got:
        return None
    kind, damaged = got
    name = "%s%s rev %d/%d" % (kind, " (xref streams)" if use_stream else "", which + 1, len(built.tables))
    return Case(name, built.text, damaged, numbers)


def glued_case(r, seed):
    objs = base_objects(r, 0)
    refs = []
    numbers = [1, 2, 3]
    damaged_objs = dict(objs)
    kinds = []
    for k in range(r.randint(1, 3)):
        n = 10 + 10 * k
        kind = r.choice(GLUE_KINDS)
        lk = r.choice(LENGTH_KINDS)
        data = glued_data(r, kind)
        after_stream = r.choice([b"\n", b"\r\n"])
        end = r.choice([b"", b"\r", b" ", b"\n"])
        size = len(data)
        body = lambda length: stream_body(b"/Type /X", data, length, after_stream, b"") + end
        objs[n] = body(size)
        if lk == "right":
            damaged_objs[n] = body(size)
        elif lk == "missing":
            damaged_objs[n] = body(b"")
        elif lk == "short":
            damaged_objs[n] = body(max(0, size - r.randint(1, 3)))
        elif lk == "long":
            damaged_objs[n] = body(size + r.randint(1, 8))
        elif lk == "huge":
            damaged_objs[n] = body(size + 100000)
        elif lk == "indirect":
            objs[n + 9] = damaged_objs[n + 9] = b"%d" % size
            objs[n] = body(b"%d 0 R" % (n + 9))
            damaged_objs[n] = objs[n]
        elif lk == "indirect-wrong":
            objs[n + 9] = b"%d" % size
            objs[n] = body(b"%d 0 R" % (n + 9))
            damaged_objs[n + 9] = b"%d" % (size + r.choice([-2, -1, 1, 3]))
            damaged_objs[n] = objs[n]
        else:
            damaged_objs[n] = body(b"%d 0 R" % (n + 8))
        objs[n + 1] = damaged_objs[n + 1] = b"<< /After %d >>" % n
        objs[n + 2] = damaged_objs[n + 2] = stream_body(b"/Next %d" % n, b"q Q")
        refs += [n, n + 1, n + 2]
        numbers += [n, n + 1, n + 2]
        kinds.append("%s/%s/%r" % (kind, lk, end))
    cat = b"<< /Type /Catalog /Pages 2 0 R /Extra [%s] >>" % b" ".join(b"%d 0 R" % n for n in refs)
    objs[1] = damaged_objs[1] = cat
    use_stream = r.randrange(4) == 0
    intact = build([objs], use_stream).text
    damaged_built = build([damaged_objs], use_stream)
    damaged = damaged_built.text
    where = r.randrange(3)
    if where == 1:
        m = damaged.rindex(b"startxref\n")
        damaged = damaged[:m] + b"startxref\n%d\n%%%%EOF\n" % (len(damaged) // 2)
    elif where == 2:
        damaged = damaged[:damaged_built.tables[0][1]]
    name = "glued %s, table %s" % (" ".join(kinds), ["intact", "startxref wrong", "removed"][where])
    return Case(name, intact, damaged, numbers)


def qpdf_rewrite(intact, args):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.pdf")
        out = os.path.join(tmp, "out.pdf")
        with open(src, "wb") as f:
            f.write(intact)
        p = subprocess.run(["qpdf"] + args + [src, out], capture_output=True)
        if p.returncode not in (0, 3):
            return None
        with open(out, "rb") as f:
            return f.read()


def sections_of(text):
    """Sections the startxref values name, as (kind, start, rows_from, rows_to)."""
    out = []
    for m in re.finditer(rb"startxref\s+(\d+)", text):
        start = int(m.group(1))
        if text[start:start + 4] == b"xref":
            # After the first subsection line.
            rows_from = text.index(b"\n", text.index(b"\n", start) + 1) + 1
            rows_to = text.index(b"trailer", start)
            out.append(("classic", start, rows_from, rows_to))
        else:
            s = text.index(b"stream", start)
            rows_from = s + 6 + (2 if text[s + 6:s + 8] == b"\r\n" else 1)
            rows_to = text.index(b"endstream", rows_from)
            while text[rows_to - 1:rows_to] in (b"\n", b"\r"):
                rows_to -= 1
            out.append(("stream", start, rows_from, rows_to))
    return out


def rewritten_case(r, seed):
    """Files qpdf writes: encrypted, with object streams, or both; their newest table damaged."""
    extra = r.randint(2, 6)
    objs = base_objects(r, extra)
    numbers = sorted(objs)
    plain = build([objs]).text
    mode = r.choice(["encrypt-aes256", "encrypt-aes128", "encrypt-rc4", "objstm", "objstm-encrypt"])
    args = ["--static-id"]
    if "objstm" in mode:
        args += ["--object-streams=generate"]
    else:
        args += ["--object-streams=disable"]
    if "encrypt" in mode:
        bits = {"encrypt-aes256": "256", "encrypt-aes128": "128", "encrypt-rc4": "128", "objstm-encrypt": "256"}[mode]
        args += ["--encrypt", "", "owner", bits]
        if mode == "encrypt-aes128":
            args += ["--use-aes=y"]
        if mode == "encrypt-rc4":
            args = ["--allow-weak-crypto"] + args + ["--use-aes=n"]
        args += ["--"]
    if r.randrange(2):
        args = ["--keep-inline-images"] + args
    written = qpdf_rewrite(plain, args)
    if written is None:
        return None
    # qpdf renumbers: the objects compared are the ones it wrote (all but the table and object streams).
    b = Built()
    b.text = written
    b.tables = sections_of(written)
    if not b.tables:
        return None
    got = damage_table(r, b, len(b.tables) - 1)
    if not got:
        return None
    kind, damaged = got
    # The cross-reference streams are the damaged objects themselves: not compared.
    nums = sorted(int(m.group(1)) for m in re.finditer(rb"(?m)^(\d+) 0 obj", written)
                  if b"/XRef" not in written[m.end():m.end() + 300].split(b"stream", 1)[0])
    return Case("qpdf %s, %s" % (mode, kind), written, damaged, nums)


GENERATORS = [table_case, table_case, glued_case, glued_case, rewritten_case]


def generate(seed):
    r = random.Random(seed)
    for _ in range(20):
        c = r.choice(GENERATORS)(r, seed)
        if c:
            return c
    return None


# ---- readings


def norm_text(s):
    return re.sub(rb"/Length \d+( \d+ R)?", b"", s)


def qpdf_reading(path, numbers):
    p = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=inline", "--decode-level=none",
                        path], capture_output=True, timeout=60)
    if p.returncode not in (0, 3):
        return None
    try:
        objects = json.loads(p.stdout)["qpdf"][1]
    except (ValueError, KeyError, IndexError):
        return None
    out = []
    for n in numbers:
        v = objects.get("obj:%d 0 R" % n)
        if v is None or v.get("value", 0) is None:
            out.append("%d: none" % n)
            continue
        if "stream" in v:
            d = dict(v["stream"]["dict"])
            d.pop("/Length", None)
            out.append("%d: %s stream %s" % (n, json.dumps(d, sort_keys=True), v["stream"].get("data")))
        else:
            out.append("%d: %s" % (n, json.dumps(v["value"], sort_keys=True)))
    return "\n".join(out)


def mutool_reading_fast(path, numbers):
    """Every object in one run; streams with their data raw."""
    p = subprocess.run(["mutool", "show", path] + [str(n) for n in numbers], capture_output=True, timeout=60)
    if p.returncode != 0:
        return None
    text = norm_text(p.stdout)
    text = re.sub(rb"(?m)^\s*\n", b"", text)
    # A missing object reads as null.
    return hashlib.sha256(text).hexdigest() + " " + text.decode("latin-1")


QPDF_CANON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "qpdf_canon.py")


def canon_lines(command, numbers):
    """The object lines of a canonical listing (ours or qpdf's) for the numbers, or an error line."""
    p = subprocess.run(command, capture_output=True, timeout=120)
    if p.returncode != 0:
        return "does not open: " + p.stderr.decode("latin-1").strip()[-200:]
    lines = {}
    for line in p.stdout.decode("latin-1").splitlines():
        m = re.match(r"(\d+) (\d+) (.*)", line)
        if m:
            lines[int(m.group(1))] = m.group(3)
    return "\n".join("%d: %s" % (n, "none" if lines.get(n, "null") == "null" else lines[n]) for n in numbers)


def ours_reading(pdfcanon, path, numbers, password=None):
    return canon_lines([pdfcanon, path] + (["--password", password] if password else []), numbers)


def check(args, seed):
    c = generate(seed)
    if c is None:
        return seed, None, "skip", ""
    with tempfile.TemporaryDirectory() as tmp:
        ip = os.path.join(tmp, "intact.pdf")
        dp = os.path.join(tmp, "damaged.pdf")
        with open(ip, "wb") as f:
            f.write(c.intact)
        with open(dp, "wb") as f:
            f.write(c.damaged)
        oi = ours_reading(args.pdfcanon, ip, c.numbers)
        od = ours_reading(args.pdfcanon, dp, c.numbers)
        qi = qpdf_reading(ip, c.numbers)
        mi = mutool_reading_fast(ip, c.numbers)
        verdict = "same"
        detail = ""
        qc = canon_lines([sys.executable, QPDF_CANON, ip], c.numbers) if args.intact_with_qpdf else oi
        if oi.startswith("does not open") or "none" in oi.split("\n")[0]:
            verdict = "intact-fails"
            detail = oi
        elif qc != oi and not qc.startswith("does not open"):
            verdict = "intact-differs-from-qpdf"
            detail = "ours:\n%s\nqpdf:\n%s" % (oi, qc)
        elif od != oi:
            qd = qpdf_reading(dp, c.numbers)
            md = mutool_reading_fast(dp, c.numbers)
            q_same = qd is not None and qd == qi
            m_same = md is not None and md == mi
            if q_same and m_same:
                verdict = "FAULT"
            elif q_same or m_same:
                verdict = "differs-one-agrees(%s)" % ("qpdf" if q_same else "mutool")
            else:
                verdict = "differs-outside-too"
            detail = "ours:\n%s\nintact:\n%s" % (od, oi)
        if args.keep and verdict not in ("same",):
            os.makedirs(args.keep, exist_ok=True)
            base = os.path.join(args.keep, "%s-%d" % (verdict.split("(")[0], seed))
            with open(base + ".pdf", "wb") as f:
                f.write(c.damaged)
            with open(base + ".intact.pdf", "wb") as f:
                f.write(c.intact)
        return seed, c.name, verdict, detail


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pdfcanon")
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--keep")
    ap.add_argument("--intact-with-qpdf", type=int, default=1, help="compare every intact file with qpdf_canon.py")
    ap.add_argument("--write", help="only write the generated files into this folder")
    ns = ap.parse_args()
    if ns.write:
        os.makedirs(ns.write, exist_ok=True)
        for seed in range(ns.seed, ns.seed + ns.files):
            c = generate(seed)
            if c:
                with open(os.path.join(ns.write, "%d.pdf" % seed), "wb") as f:
                    f.write(c.damaged)
                with open(os.path.join(ns.write, "%d.intact.pdf" % seed), "wb") as f:
                    f.write(c.intact)
        return 0
    counts = {}
    faults = []
    with concurrent.futures.ThreadPoolExecutor(ns.jobs) as pool:
        for seed, name, verdict, detail in pool.map(lambda s: check(ns, s), range(ns.seed, ns.seed + ns.files)):
            kind = " ".join((name or "").split(",")[0].split(" rev")[0].split()[:2])
            counts.setdefault(verdict.split("(")[0], {}).setdefault(kind, 0)
            counts[verdict.split("(")[0]][kind] += 1
            if verdict in ("FAULT", "intact-fails", "intact-differs-from-qpdf"):
                faults.append("seed %d %s: %s\n%s" % (seed, name, verdict, detail))
    for verdict, kinds in sorted(counts.items()):
        print(verdict, sum(kinds.values()))
        for kind, n in sorted(kinds.items()):
            print("   %5d %s" % (n, kind))
    for f in faults[:40]:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
