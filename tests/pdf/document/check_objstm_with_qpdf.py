#!/usr/bin/env python3
"""Object streams read as qpdf reads them, on files generated here from a fixed seed:

  members inside members   object streams whose members start inside another member's value, up to a
                           megabyte (the look-back) before the end of it, listed in any order, among
                           values of every kind: each member reads as qpdf reads it;
  numbers redefined        files of several revisions in which numbers move between plain objects,
                           object streams and members of object streams: they read as qpdf reads them,
                           and so do the same files with their cross-reference data lost (rebuilt
                           from a scan) or their startxref wrong.

Both readings are canonical graphs from the trailer: ours is pdfcanon's, qpdf's is qpdf_canon.py's (for
the members inside members, of qpdf's rewrite of the file without object streams, which leaves out
the megabytes of values that the graph does not reach).

Usage: check_objstm_with_qpdf.py PDFCANON QPDF_CANON [--seed N] [--scale X] [--only overlaps|redefined]"""
import math
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import zlib

MEGABYTE = 1 << 20


def xref_stream(number, rows, size, trailer, prev=None):
    """A cross-reference stream object's text: rows are (number, type, field2, field3)."""
    rows = sorted(rows)
    index = []
    data = bytearray()
    start = None
    last = None
    for n, kind, f2, f3 in rows:
        if start is None or n != last + 1:
            if start is not None:
                index += [start, last - start + 1]
            start = n
        last = n
        data += bytes([kind]) + f2.to_bytes(4, "big") + f3.to_bytes(2, "big")
    index += [start, last - start + 1]
    packed = zlib.compress(bytes(data))
    extra = b" /Prev %d" % prev if prev is not None else b""
    return (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Index [%s] %s%s /Filter /FlateDecode /Length %d >>\n"
            b"stream\n" % (number, size, b" ".join(b"%d" % i for i in index), trailer, extra, len(packed)) +
            packed + b"\nendstream\nendobj\n")


def object_stream(number, members, data):
    """An object stream's text: members are (number, offset into data), listed in the order given."""
    pairs = b"".join(b"%d %d " % (n, offset) for n, offset in members)
    packed = zlib.compress(pairs + data, 6)
    return (b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n"
            % (number, len(members), len(pairs), len(packed)) + packed + b"\nendstream\nendobj\n")


# ---- members inside members

class Filler:
    """Values and white space of every kind, with the offsets where a value starts."""

    def __init__(self, rng, tag):
        self.rng = rng
        self.tag = tag
        self.data = bytearray()
        self.starts = []

    def value(self, depth=0):
        r = self.rng.random()
        start = len(self.data)
        if r < 0.3:
            self.data += b"%d" % self.rng.randrange(-999, 99999)
        elif r < 0.4:
            self.data += b"%d.%d" % (self.rng.randrange(0, 999), self.rng.randrange(1, 99))
        elif r < 0.55:
            self.data += b"(%s-%d \\) (in) x)" % (self.tag, self.rng.randrange(1000))
        elif r < 0.65:
            self.data += b"/N%d" % self.rng.randrange(1000)
        elif r < 0.7:
            self.data += b"<%04X>" % self.rng.randrange(65536)
        elif r < 0.75:
            self.data += self.rng.choice([b"true", b"false", b"null"])
        elif r < 0.85 and depth < 4:
            self.data += b"["
            for _ in range(self.rng.randrange(4)):
                self.blank()
                self.value(depth + 1)
            self.blank()
            self.data += b"]"
        elif depth < 4:
            self.data += b"<<"
            for k in range(self.rng.randrange(4)):
                self.blank()
                self.data += b"/K%d" % k
                self.blank()
                self.value(depth + 1)
            self.blank()
            self.data += b">>"
        else:
            self.data += b"0"
        self.starts.append(start)

    def blank(self):
        r = self.rng.random()
        if r < 0.7:
            self.data += b" "
        elif r < 0.85:
            self.data += self.rng.choice([b"\n", b"\r\n", b"\t", b"  \x00 ", b"\x0c"])
        else:
            self.data += b" %% note %d\n" % self.rng.randrange(100)

    def run(self, size):
        """Values at the outermost level while they fit in size bytes, then blanks up to it."""
        while len(self.data) < size:
            # Long runs of one kind fill a megabyte quickly.
            room = size - len(self.data)
            if room > 4096 and self.rng.random() < 0.9:
                count = self.rng.randrange(room // 8, room // 2)
                self.data += self.rng.choice([
                    lambda: b" " + b"1 " * (count // 2),
                    lambda: b" (" + b"a\\)b(c)" * (count // 8) + b")",
                    lambda: b" " * count,
                    lambda: b"\n" + b"% a comment line\r\n" * (count // 18),
                ])()
                continue
            if not self.add(size, lambda: (self.blank(), self.value())):
                break
        self.data += b" " * (size - len(self.data))

    def add(self, size, write):
        """Writes with write; undone (False) when the data then pass size bytes."""
        length, starts = len(self.data), len(self.starts)
        write()
        if len(self.data) <= size:
            return True
        del self.data[length:]
        del self.starts[starts:]
        return False


def distances(rng, count):
    """Distances from a member's offset to the end of the value it starts in, up to a megabyte: the edges
    first, then spread evenly over their logarithms."""
    edges = [2, 3, 1024, 4095, 4096, 4097, 65535, 65536, 65537, 66000, 131072, 200000, 524288,
             MEGABYTE - 4096, MEGABYTE - 1, MEGABYTE]
    out = edges[:count]
    while len(out) < count:
        out.append(min(MEGABYTE, int(math.exp(rng.uniform(math.log(2), math.log(MEGABYTE))))))
    return out


def overlap_stream(rng, stream_number, first_member, distance, tag):
    """An object stream whose first member is an array ending `distance` bytes after the offset of
    another member inside it; more members start at other values inside it and after it. Gives the
    stream's text and its member numbers."""
    filler = Filler(rng, tag)
    filler.data += b"["
    filler.blank()
    filler.run(len(filler.data) + rng.randrange(0, 3000))
    filler.blank()
    # The member that lies the distance before the end: a value, or white space before one.
    target = len(filler.data)
    close = target + distance - 1
    if not filler.add(close, lambda: (filler.data.extend(b"  " if rng.random() < 0.2 else b""), filler.value())):
        filler.data += b"7"
    filler.run(close)
    filler.data += b"]"
    assert len(filler.data) - target == distance
    inside = [s for s in filler.starts if s > 0 and len(filler.data) - s <= MEGABYTE]
    picked = [target] + rng.sample(inside, min(len(inside), rng.randrange(0, 4)))
    after = []
    filler.data += b"\n"
    for _ in range(rng.randrange(0, 3)):
        after.append(len(filler.data))
        filler.value()
        filler.data += b" "
    offsets = [0] + sorted(set(picked)) + after
    members = [(first_member + i, offset) for i, offset in enumerate(offsets)]
    listed = members[:]
    rng.shuffle(listed)
    return object_stream(stream_number, listed, bytes(filler.data)), [n for n, _ in members[1:]]


def overlap_file(rng, dists, tag):
    """One file of object streams, one per distance, with a catalog whose Targets array refers to every
    member but the enclosing arrays, so that the graphs stay small."""
    body = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    rows = []
    targets = []
    number = 3
    for i, distance in enumerate(dists):
        stream_number = number
        text, members = overlap_stream(rng, stream_number, stream_number + 1, distance, b"%s%d" % (tag, i))
        rows.append((stream_number, 1, len(body), 0))
        body += text
        all_members = [stream_number + 1] + members
        for index, n in enumerate(all_members):
            rows.append((n, 2, stream_number, index))
        targets += members
        number = all_members[-1] + 1
    rows.append((1, 1, len(body), 0))
    body += b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Targets [%s] >>\nendobj\n" % b" ".join(
        b"%d 0 R" % n for n in targets)
    rows.append((2, 1, len(body), 0))
    body += b"2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
    xref_number = number
    rows.append((xref_number, 1, len(body), 0))
    rows.append((0, 0, 0, 65535))
    xref_at = len(body)
    body += xref_stream(xref_number, rows, xref_number + 1, b"/Root 1 0 R")
    body += b"startxref\n%d\n%%%%EOF\n" % xref_at
    return bytes(body)


# ---- numbers redefined by updates

def redefined_file(rng, tag):
    """A file of several revisions, each appended with its own cross-reference stream. Numbers 10 to 19
    are defined again and again: as plain objects, as object streams, as members of object streams.
    A revision that replaces an object stream defines its members again too (as writers do). Gives the
    intact file, the same without its cross-reference streams (a trailer in their place), and the
    intact file with its last startxref wrong."""
    numbers = list(range(10, 20))
    body = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    stripped = bytearray(body)
    members_of = {}  # object stream number -> its members, while it is one
    prev = None
    size = 20
    xref_number = 100
    revisions = rng.randrange(2, 7)
    for revision in range(revisions):
        rows = []
        # Every number has a value from the first revision on, so that no reference names nothing.
        chosen = numbers[:] if revision == 0 else rng.sample(numbers, rng.randrange(1, 6))
        # Object streams replaced in this revision take their members along.
        k = 0
        while k < len(chosen):
            for m in members_of.get(chosen[k], ()):
                if m not in chosen:
                    chosen.append(m)
            k += 1
        for n in chosen:
            members_of.pop(n, None)
        plain = []
        streams = []
        pending = chosen[:]
        rng.shuffle(pending)
        while pending:
            n = pending.pop()
            kind = rng.random()
            if kind < 0.4 or len(pending) == 0:
                plain.append(n)
            else:
                k = rng.randrange(1, len(pending) + 1)
                streams.append((n, pending[-k:]))
                del pending[-k:]
        parts = []
        for n in plain:
            value = rng.choice([b"(%s r%d n%d)" % (tag, revision, n), b"[%d %d 0 R]" % (revision, rng.choice(numbers)),
                                b"<< /Rev %d /Of %d /Next %d 0 R >>" % (revision, n, rng.choice(numbers))])
            parts.append((n, b"%d 0 obj\n%s\nendobj\n" % (n, value), None))
        for n, members in streams:
            data = bytearray()
            listed = []
            for m in members:
                listed.append((m, len(data)))
                data += b"<< /Rev %d /Member %d /Ref %d 0 R >> " % (revision, m, rng.choice(numbers))
            rng.shuffle(listed)
            parts.append((n, object_stream(n, listed, bytes(data)), members))
            members_of[n] = members
        rng.shuffle(parts)
        for n, text, members in parts:
            rows.append((n, 1, len(body), 0))
            body += text
            stripped += text
        # Members' rows name their stream and their index in its table.
        for n, text, members in parts:
            if members:
                table = text.split(b"stream\n", 1)[1]
                decoded = zlib.decompress(table[:table.rindex(b"\nendstream")])
                tokens = decoded.split()[:2 * len(members)]
                for index in range(len(members)):
                    rows.append((int(tokens[2 * index]), 2, n, index))
        if revision == 0:
            catalog_at = len(body)
            catalog = (b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R /All [%s] >>\nendobj\n2 0 obj\n"
                       b"<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n" % b" ".join(b"%d 0 R" % n for n in numbers))
            rows.append((1, 1, catalog_at, 0))
            rows.append((2, 1, catalog_at + catalog.index(b"2 0 obj"), 0))
            rows.append((0, 0, 0, 65535))
            body += catalog
            stripped += catalog
        xref_number += 1
        rows.append((xref_number, 1, len(body), 0))
        size = max(size, xref_number + 1)
        xref_at = len(body)
        body += xref_stream(xref_number, rows, size, b"/Root 1 0 R", prev)
        body += b"startxref\n%d\n%%%%EOF\n" % xref_at
        prev = xref_at
    stripped += b"trailer\n<< /Root 1 0 R /Size %d >>\n%%%%EOF\n" % size
    wrong_startxref = bytes(body[:body.rindex(b"startxref\n")]) + b"startxref\n%d\n%%%%EOF\n" % (prev + 5)
    return bytes(body), bytes(stripped), wrong_startxref


# ---- readings

def ours(pdfcanon, path):
    r = subprocess.run([pdfcanon, path, "--graph"], capture_output=True, timeout=600)
    if r.returncode != 0:
        return None, r.stderr.decode("utf-8", "replace").strip()
    return r.stdout.decode("utf-8", "surrogateescape").splitlines()[:-1], ""


def qpdfs(qpdf_canon, path, scratch, rewrite):
    """qpdf's reading; with rewrite, that of its rewrite without object streams, which leaves out what
    the graph does not reach (the object streams' data decode to megabytes)."""
    if rewrite:
        rewritten = os.path.join(scratch, "qpdf-rewrite.pdf")
        r = subprocess.run(["qpdf", "--object-streams=disable", "--stream-data=preserve", path, rewritten],
                           capture_output=True, timeout=600)
        if r.returncode not in (0, 3):
            return None, r.stderr.decode("utf-8", "replace").strip()[-300:]
        path = rewritten
    try:
        objects, trailer = qpdf_canon.read_document(path, None)
        return qpdf_canon.canonical_lines(objects, trailer, True)[:-1], ""
    except (qpdf_canon.Failure, OSError, ValueError, KeyError, IndexError) as e:
        return None, str(e)


def compare(name, a, b, what):
    """Failure lines for two readings."""
    (la, ea), (lb, eb) = a, b
    if la is None or lb is None:
        return ["%s: %s" % (name, ea or eb)]
    if la == lb:
        return []
    out = ["%s: %s differ" % (name, what)]
    for i in range(max(len(la), len(lb))):
        x = la[i] if i < len(la) else "<none>"
        y = lb[i] if i < len(lb) else "<none>"
        if x != y:
            out.append("  ours %s\n  them %s" % (x[:300], y[:300]))
            if len(out) > 6:
                break
    return out


def main(argv):
    pdfcanon = argv[0]
    sys.path.insert(0, os.path.dirname(os.path.abspath(argv[1])))
    import qpdf_canon
    seed = 1
    scale = 1.0
    only = None
    args = argv[2:]
    while args:
        a = args.pop(0)
        if a == "--seed":
            seed = int(args.pop(0))
        elif a == "--scale":
            scale = float(args.pop(0))
        elif a == "--only":
            only = args.pop(0)
    rng = random.Random(seed)
    failures = []
    overlaps = int(1000 * scale)
    redefined = int(150 * scale) if only in (None, "redefined") else 0
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "case.pdf")
        # Members inside members: a hundred object streams to a file. With --only redefined they are made
        # and not read, so that either part has the cases of the whole run.
        all_distances = distances(rng, overlaps)
        for start in range(0, overlaps, 100):
            name = "overlaps %d-%d" % (start, min(overlaps, start + 100) - 1)
            text = overlap_file(rng, all_distances[start:start + 100], b"o%d-" % start)
            if only == "redefined":
                continue
            pathlib.Path(path).write_bytes(text)
            failures += compare(name, ours(pdfcanon, path), qpdfs(qpdf_canon, path, scratch, True), "members")
        # Numbers redefined.
        for i in range(redefined):
            intact, stripped, wrong = redefined_file(rng, b"f%d" % i)
            pathlib.Path(path).write_bytes(intact)
            reading = ours(pdfcanon, path)
            found = compare("redefined %d" % i, reading, qpdfs(qpdf_canon, path, scratch, False),
                            "intact file and qpdf")
            for damage, text in (("no cross-reference data", stripped), ("startxref wrong", wrong)):
                pathlib.Path(path).write_bytes(text)
                found += compare("redefined %d, %s" % (i, damage), ours(pdfcanon, path), reading, "damaged and intact")
            if found:
                kept = os.path.join(os.environ.get("TMPDIR", "/tmp"), "objstm-redefined-%d-%d.pdf" % (seed, i))
                pathlib.Path(kept).write_bytes(intact)
                found.append("  (intact file kept as %s)" % kept)
            failures += found
    for line in failures:
        print("FAIL " + line)
    print("%d object streams with members inside members, %d files of redefined numbers: %s" %
          (0 if only == "redefined" else overlaps, redefined, "%d failures" % len(failures) if failures else "all read as qpdf reads them"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
