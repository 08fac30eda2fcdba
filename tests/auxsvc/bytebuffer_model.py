#!/usr/bin/env python3
"""The byte buffer against a bytearray model: random operation sequences, every result compared
(status, size, capacity, content). Uncovered bytes are zero in the model."""
import random
import subprocess
import sys

tool = sys.argv[1]
rng = random.Random(181)
S_OK, S_FALSE, E_INVALIDARG, E_OOM = 0, 1, 0x80070057, 0x8007000E
MAXB = (1 << 63) - 1 - 1023


class Model:
    def __init__(self):
        self.data, self.cap = bytearray(), 0

    def reserve(self, n):
        if self.cap >= n:
            return S_OK
        if n > MAXB:
            return E_OOM
        self.cap = (n + 1023) // 1024 * 1024
        return S_OK

    def setsize(self, n, exact):
        if exact:
            self.cap = n
        else:
            hr = self.reserve(n)
            if hr:
                return hr
        self.data = self.data[:n] + bytes(max(0, n - len(self.data)))
        return S_OK

    def grow(self, n):
        if len(self.data) + n >= 1 << 64:
            return E_OOM
        return self.reserve(len(self.data) + n)


def line(hr, m):
    return f"{hr:08x} {len(m.data)} {m.cap} {m.data.hex() or '-'}"


m, ops, want = Model(), [], []
for _ in range(3000):
    kind = rng.choice(["reserve", "grow", "setsize", "compact", "clear", "append", "assign", "write", "read",
                       "read", "write"])
    blob = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
    if kind == "reserve":
        n = rng.choice([rng.randrange(0, 3000), (1 << 64) - 1])
        ops.append(f"reserve {n}")
        want.append(line(m.reserve(n), m))
    elif kind == "grow":
        n = rng.choice([rng.randrange(0, 3000), (1 << 64) - 1 - rng.randrange(0, 10)])
        ops.append(f"grow {n}")
        want.append(line(m.grow(n), m))
    elif kind == "setsize":
        n, exact = rng.randrange(0, 2500), rng.choice([0, 0, 1])
        ops.append(f"setsize {n} {exact}")
        want.append(line(m.setsize(n, exact), m))
    elif kind == "compact":
        ops.append("compact")
        m.cap = len(m.data) if len(m.data) < m.cap or not m.data else m.cap
        want.append(line(S_OK, m))
    elif kind == "clear":
        ops.append("clear")
        m.data, m.cap = bytearray(), 0
        want.append(line(S_OK, m))
    elif kind == "append":
        ops.append(f"append {blob.hex()}")
        hr = m.grow(len(blob))
        if hr == S_OK:
            m.data += blob
        want.append(line(hr, m))
    elif kind == "assign":
        ops.append(f"assign {blob.hex()}")
        m.reserve(len(blob))
        m.data = bytearray(blob)
        want.append(line(S_OK, m))
    elif kind == "write":
        off = rng.choice([rng.randrange(0, len(m.data) + 50), rng.randrange(0, 3000), -1])
        ops.append(f"write {off} {blob.hex()}")
        if off < 0:
            want.append(line(E_INVALIDARG, m))
        else:
            m.reserve(off + len(blob))
            if off > len(m.data):
                m.data += bytes(off - len(m.data))
            m.data[off:off + len(blob)] = blob
            want.append(line(S_OK, m))
    else:
        off, n = rng.randrange(-1, len(m.data) + 20), rng.randrange(-1, 60)
        ops.append(f"read {off} {n}")
        if off < 0 or n <= 0:
            want.append(f"{E_INVALIDARG:08x} 0 - -")
        elif off >= len(m.data):
            want.append(f"{S_FALSE:08x} 0 - -")
        else:
            got = m.data[off:off + n]
            want.append(f"{S_OK:08x} {len(got)} - {got.hex()}")

out = subprocess.run([tool], input="\n".join(ops) + "\n", capture_output=True, text=True, check=True).stdout.splitlines()
assert len(out) == len(ops), (len(out), len(ops))
bad = [(o, g, w) for o, g, w in zip(ops, out, want) if g != w]
for o, g, w in bad[:5]:
    print(f"MISMATCH after {o}\n  ours  {g}\n  model {w}")
print(f"{len(ops)} operations, {len(bad)} mismatches")
sys.exit(1 if bad else 0)
