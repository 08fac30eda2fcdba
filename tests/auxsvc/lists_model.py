#!/usr/bin/env python3
"""Number, integer and sorted-text lists and bit arrays against python3 models: seeded random operation
sequences, every status, result and resulting content compared. Sorted texts follow python's ordering of
their UTF-16LE bytes and bisect; bit arrays are python ints."""
import bisect
import random
import subprocess
import sys

tool = sys.argv[1]
rng = random.Random(1701)
S_OK, S_FALSE, E_INVALIDARG = 0, 1, 0x80070057
U32 = 0xFFFFFFFF


def u32(v):
    return v & U32


class ValueList:
    def __init__(self, integer):
        self.items, self.integer = [], integer

    def fmt(self, v):
        return str(int(v)) if self.integer else "%.17g" % v

    def state(self):
        return ",".join(self.fmt(v) for v in self.items) or "-"

    def clip(self, pos):
        return min(u32(pos), len(self.items))

    def insert_many(self, values, pos):
        at = self.clip(pos)
        self.items[at:at] = values
        return S_OK

    def remove(self, index, count):
        index, count = u32(index), u32(count)
        if count == 0:
            return S_FALSE
        if index >= len(self.items):
            return E_INVALIDARG
        del self.items[index:index + count]
        return S_OK


def value_case(kind, lists, line, want):
    name = rng.choice("AB")
    a, other = lists[name], lists["B" if name == "A" else "A"]
    op = rng.choice(["insert", "insert", "array", "remove", "put", "get", "from", "assign", "clear"])
    val = lambda: rng.randrange(-1000, 1000) if a.integer else rng.choice([rng.uniform(-1e6, 1e6), 0.1, -0.0, 2.5])
    pos = lambda: rng.choice([-1, 0, rng.randrange(0, 12), 1 << 31])
    result = "-"
    if op == "insert":
        v, p = val(), pos()
        line.append(f"{kind} {name} insert {v!r} {p}")
        hr = a.insert_many([v], p)
    elif op == "array":
        vs, p = [val() for _ in range(rng.randrange(1, 5))], pos()
        line.append(f"{kind} {name} array {p} " + ",".join(repr(v) for v in vs))
        hr = a.insert_many(vs, p)
    elif op == "remove":
        i, n = rng.randrange(0, 10), rng.choice([0, 1, 2, 5, 100, -1])
        line.append(f"{kind} {name} remove {i} {n}")
        hr = a.remove(i, n)
    elif op == "put":
        i, v = rng.randrange(0, 10), val()
        line.append(f"{kind} {name} put {i} {v!r}")
        hr = E_INVALIDARG if i >= len(a.items) else S_OK
        if hr == S_OK:
            a.items[i] = v
    elif op == "get":
        i = rng.randrange(0, 10)
        line.append(f"{kind} {name} get {i}")
        hr = E_INVALIDARG if i >= len(a.items) else S_OK
        if hr == S_OK:
            result = a.fmt(a.items[i])
    elif op == "from":
        src_name = rng.choice(["A", "B", "B"]) if name == "A" else rng.choice(["A", "A", "B"])
        src = lists[src_name]
        first, n, p = rng.randrange(0, 6), rng.choice([0, 1, 3, 50]), pos()
        line.append(f"{kind} {name} from {src_name} {first} {n} {p}")
        if src is a or first >= len(src.items):
            hr = E_INVALIDARG
        else:
            hr = a.insert_many(src.items[first:first + n], p)
    elif op == "assign":
        src_name = rng.choice("AB")
        line.append(f"{kind} {name} assign {src_name}")
        if lists[src_name] is a:
            hr = E_INVALIDARG
        else:
            a.items, hr = list(lists[src_name].items), S_OK
    else:
        line.append(f"{kind} {name} clear")
        a.items, hr = [], S_OK
    want.append(f"{hr:08x} {result} {a.state()}")


class Bits:
    def __init__(self, size):
        self.size, self.v = size, 0

    def state(self):
        return f"{self.size}:{self.v:x}"


def bit_case(bits, line, want):
    name = rng.choice("AB")
    a = bits[name]
    op = rng.choice(["put", "get", "range", "grow", "reset", "count", "or", "and", "andnot", "assign", "inter",
                     "equal", "put", "range"])
    result = 0
    idx = lambda: rng.choice([rng.randrange(0, a.size + 5) if a.size else 0, rng.randrange(0, 260)])
    if op == "put":
        i, b = idx(), rng.randrange(2)
        line.append(f"b {name} put {i} {b}")
        hr = E_INVALIDARG if i >= a.size else S_OK
        if hr == S_OK:
            a.v = a.v | (1 << i) if b else a.v & ~(1 << i)
    elif op == "get":
        i = idx()
        line.append(f"b {name} get {i}")
        hr, result = S_OK, (-1 if (i < a.size and a.v >> i & 1) else 0)
    elif op == "range":
        first, count, b = idx(), rng.choice([0, 1, 7, 64, 300]), rng.randrange(2)
        line.append(f"b {name} range {first} {count} {b}")
        if count == 0 or first >= a.size:
            hr = S_FALSE
        else:
            end = min(first + count, a.size)
            mask = ((1 << (end - first)) - 1) << first
            a.v = a.v | mask if b else a.v & ~mask
            hr = S_OK
    elif op == "grow":
        i, b = rng.choice([idx(), rng.randrange(0, 400), 1 << 31]), rng.randrange(2)
        line.append(f"b {name} grow {i} {b}")
        if i >= 1 << 31:
            hr = E_INVALIDARG
        else:
            a.size = max(a.size, i + 1)
            a.v = a.v | (1 << i) if b else a.v & ~(1 << i)
            hr = S_OK
    elif op == "reset":
        n = rng.choice([0, 1, 63, 64, 65, 200])
        line.append(f"b {name} reset {n}")
        a.size, a.v, hr = n, 0, S_OK
    elif op == "count":
        first, end = idx(), rng.choice([idx(), 1000])
        line.append(f"b {name} count {first} {end}")
        end = min(end, a.size)
        result = bin(a.v >> first & ((1 << (end - first)) - 1)).count("1") if first < end else 0
        hr = S_OK
    else:
        oname = rng.choice("AB")
        o = bits[oname]
        line.append(f"b {name} {op} {oname}")
        hr = S_OK
        if op == "or":
            a.size, a.v = max(a.size, o.size), a.v | o.v
        elif op == "and":
            a.v &= o.v
        elif op == "andnot":
            a.v &= ~o.v
        elif op == "assign":
            a.size, a.v = o.size, o.v
        elif op == "inter":
            result = -1 if a.v & o.v else 0
        else:
            result = -1 if (a.size, a.v) == (o.size, o.v) else 0
    want.append(f"{hr:08x} {result} {a.state()}")


WORDS = ["a", "b", "c", "A", "ab", "\u0100", "\u00ff", "\u00ff\u0001", "", "zz", "\u4e2d", "a\u0000b", "ba"]


def text_case(texts, line, want):
    op = rng.choice(["add", "add", "add", "find", "find", "remove"])
    result = 0
    if op in ("add", "find"):
        t = rng.choice(WORDS) + rng.choice(["", "", rng.choice(WORDS)])
        raw = t.encode("utf-16-le")
        line.append(f"s {op} {raw.hex() or '-'}")
        pos = bisect.bisect_left(texts, raw)
        found = pos < len(texts) and texts[pos] == raw
        if op == "add":
            hr = S_FALSE if found else S_OK
            if not found:
                texts.insert(pos, raw)
        else:
            hr, result = S_OK, (pos if found else ~pos)
    else:
        i, n = rng.randrange(0, 8), rng.choice([0, 1, 3])
        line.append(f"s remove {i} {n}")
        if n == 0:
            hr = S_FALSE
        elif i >= len(texts):
            hr = E_INVALIDARG
        else:
            del texts[i:i + n]
            hr = S_OK
    want.append(f"{hr:08x} {result} " + (",".join(t.hex() or "-" for t in texts) or "-"))


ops, want = [], []
numbers = {"A": ValueList(False), "B": ValueList(False)}
integers = {"A": ValueList(True), "B": ValueList(True)}
bits = {"A": Bits(70), "B": Bits(130)}
texts = []
for _ in range(4000):
    kind = rng.choice("nibs")
    if kind == "n":
        value_case("n", numbers, ops, want)
    elif kind == "i":
        value_case("i", integers, ops, want)
    elif kind == "b":
        bit_case(bits, ops, want)
    else:
        text_case(texts, ops, want)

out = subprocess.run([tool], input="\n".join(ops) + "\n", capture_output=True, text=True, check=True).stdout
got = out.splitlines()
for i, (op, w, g) in enumerate(zip(ops, want, got)):
    if w != g:
        print(f"step {i}: {op}\n  model: {w}\n  tool:  {g}")
        sys.exit(1)
if len(got) != len(want):
    print(f"{len(got)} lines for {len(want)} operations")
    sys.exit(1)
print(f"{len(ops)} operations agree")
