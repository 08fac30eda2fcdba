#!/usr/bin/env python3
"""The standard security handler against two independent PDF writers and readers.

Reading: a small file is encrypted by qpdf (every revision, cleartext metadata, owner-only and user+owner
passwords) and by mutool; the Encrypt dictionary, the ID and the stored (encrypted) bytes of one string object
and one stream are taken from the file and fed to qk_security_tool. The access (user/owner/wrong) and the file
key must match `qpdf --show-encryption-key`, and the decrypted string and stream must equal what qpdf decrypts.

Writing: qk_security_tool sets up encryption for every V/R it offers, encrypts one string and one stream, and a
file is assembled around them; qpdf --check and mutool must open it with both passwords and read the same text
and content. Usage: encrypted_files.py <qk_security_tool>"""
import json
import os
import re
import subprocess
import sys
import tempfile

import qpdf_oracle

tool = sys.argv[1]
failures = 0

TITLE = b"Security check (A)"
BINARY = bytes(range(0, 256, 7))
CONTENT = b"BT /F1 12 Tf 72 712 Td (Encrypted content stream) Tj ET\n" * 5 + b"% tail of odd length\n"

MUTOOL_CONFIGS = [("mutool-" + m, "mu", "mo", m) for m in ("rc4-40", "rc4-128", "aes-128", "aes-256")]
# V, R, key bytes, EncryptMetadata, user, owner
WRITE_CONFIGS = [
    (1, 2, 5, 1, "wu", "wo"),
    (2, 3, 16, 1, "wu", "wo"),
    (2, 3, 7, 1, "wu", "wo"),
    (4, 4, 16, 1, "wu", "wo"),
    (4, 4, 16, 0, "", "wo"),
    (5, 5, 32, 1, "wu", "wo"),
    (5, 6, 32, 1, "wu", "wo"),
    (5, 6, 32, 0, "", "wo"),
]


def run(*args, binary=False):
    out = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out.returncode, (out.stdout if binary else out.stdout.decode("latin-1"))


def check(ok, what):
    global failures
    print(("ok " if ok else "MISMATCH ") + what)
    if not ok:
        failures += 1


def hexarg(b):
    return b.hex() or "-"


def write_pdf(path, objects, trailer):
    """objects: list of (number, bytes body without obj/endobj)."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number, body in objects:
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    size = max(offsets) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        out += b"%010d 00000 n \n" % offsets[n] if n in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n" + trailer.replace(b"$SIZE", b"%d" % size) + b"\nstartxref\n%d\n%%%%EOF\n" % xref
    with open(path, "wb") as f:
        f.write(out)


def stream_body(dictionary, data):
    return dictionary.replace(b"$LEN", b"%d" % len(data)) + b"\nstream\n" + data + b"\nendstream"


def source_pdf(path):
    write_pdf(path, [
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
        (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"),
        (4, stream_body(b"<< /Length $LEN >>", CONTENT)),
        (5, b"<< /Title <" + TITLE.hex().encode() + b"> /Subject <" + BINARY.hex().encode() + b"> >>"),
    ], b"<< /Size $SIZE /Root 1 0 R /Info 5 0 R >>")


def raw_object(data, number):
    """The text of an object after 'obj' (up to 'stream' or 'endobj') and, for a stream, its stored bytes."""
    m = re.search(rb"(?:^|[\r\n])%d 0 obj" % number, data)
    start = m.end()
    end = data.index(b"endobj", start)
    s = data.find(b"stream", start, end)
    if s < 0:
        return data[start:end], None
    text = data[start:s]
    length = re.search(rb"/Length (\d+)( 0 R)?", text)
    n = int(length.group(1))
    if length.group(2):
        n = int(raw_object(data, n)[0].strip())
    body = s + len(b"stream")
    body += 2 if data[body:body + 2] == b"\r\n" else 1
    return text, data[body:body + n]


def qpdf_strings(path, password, number):
    code, out = run("qpdf", "--json", "--json-object=%d" % number, "--password=" + password, path)
    value = json.loads(out)["qpdf"][1]["obj:%d 0 R" % number]["value"]
    result = {}
    for key, v in value.items():
        if isinstance(v, str) and v[:2] in ("u:", "b:"):
            result[key[1:]] = v[2:].encode("latin-1").hex() if v.startswith("u:") else v[2:]
    return result


def read_file(tmp, name, path, user, owner):
    good = user or owner
    code, trailer = run("qpdf", "--show-object=trailer", "--password=" + good, path)
    ref = re.search(r"/Encrypt (\d+) 0 R", trailer)
    ident = qpdf_oracle.first_id(trailer)
    info = int(re.search(r"/Info (\d+) 0 R", trailer).group(1))
    code, pages = run("qpdf", "--json", "--json-key=pages", "--password=" + good, path)
    content = int(json.loads(pages)["pages"][0]["contents"][0].split()[0])
    data = open(path, "rb").read()
    enc_file = os.path.join(tmp, name + ".encrypt")
    with open(enc_file, "wb") as f:
        # An indirect dictionary, or a direct one in the (last) trailer.
        f.write(raw_object(data, int(ref.group(1)))[0] if ref else data[[m.end() for m in re.finditer(rb"/Encrypt(?=\s*<<)", data)][-1]:])

    for password in sorted({user, owner, "wrong"}):
        expected = qpdf_oracle.access(path, password)
        code, ours = run(tool, "open", enc_file, ident, hexarg(password.encode()))
        check(ours.strip() == expected, f"{name} password={password!r}: ours '{ours.strip()}' qpdf '{expected}'")

    info_file = os.path.join(tmp, name + ".info")
    with open(info_file, "wb") as f:
        f.write(raw_object(data, info)[0])
    text, stored = raw_object(data, content)
    stream_file = os.path.join(tmp, name + ".stream")
    with open(stream_file, "wb") as f:
        f.write(stored)
    code, out = run(tool, "decrypt", enc_file, ident, hexarg(good.encode()), str(info), "0", info_file, "-")
    ours = dict(line.split(" ", 1) for line in out.strip().splitlines())
    theirs = qpdf_strings(path, good, info)
    check(ours == theirs and theirs.get("Title") == TITLE.hex(), f"{name} strings of object {info}: {sorted(ours)}")
    code, out = run(tool, "decrypt", enc_file, ident, hexarg(good.encode()), str(content), "0", info_file,
                    stream_file)
    code, raw = run("qpdf", "--show-object=%d" % content, "--raw-stream-data", "--password=" + good, path,
                    binary=True)
    stream_line = out.strip().splitlines()[-1]
    check(stream_line == "stream " + raw.hex(), f"{name} stream {content}: {stream_line[:60]}")


def write_file(tmp, v, r, key_bytes, meta, user, owner):
    name = f"ours-V{v}-R{r}-{key_bytes * 8}{'-cleartext' if not meta else ''}{'-owner-only' if not user else ''}"
    ident = os.urandom(16)
    content_file = os.path.join(tmp, name + ".content")
    with open(content_file, "wb") as f:
        f.write(CONTENT)
    code, out = run(tool, "encrypt", str(v), str(r), "-3904", str(meta), str(key_bytes), hexarg(owner.encode()),
                    hexarg(user.encode()), ident.hex(), "4", TITLE.hex(), content_file)
    if code != 0:
        check(False, f"{name}: tool failed: {out}")
        return
    lines = dict(line.split(" ", 1) for line in out.strip().splitlines())
    path = os.path.join(tmp, name + ".pdf")
    stream = bytes.fromhex(lines["stream"])
    write_pdf(path, [
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
        (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>"),
        (4, b"<< /Title <" + lines["string"].encode() + b"> >>"),
        (5, stream_body(b"<< /Length $LEN >>", stream)),
        (6, lines["encrypt"].encode()),
    ], b"<< /Size $SIZE /Root 1 0 R /Info 4 0 R /Encrypt 6 0 R /ID [<%s> <%s>] >>" %
       (ident.hex().encode(), ident.hex().encode()))

    for password, kind in ((user, "user"), (owner, "owner")):
        code, shown = run("qpdf", "--check", "--show-encryption", "--password=" + password, path)
        check(code == 0 and f"Supplied password is {kind} password" in shown and "No syntax or stream encoding errors"
              in shown, f"{name} qpdf --check as {kind}: {shown.splitlines()[-1] if shown else ''}")
    code, shown = run("qpdf", "--check", "--password=nope", path)
    check(code != 0 and "invalid password" in shown, f"{name} qpdf refuses a wrong password")
    good = user or owner
    check(qpdf_strings(path, good, 4).get("Title") == TITLE.hex(), f"{name} qpdf reads the title")
    code, raw = run("qpdf", "--show-object=5", "--raw-stream-data", "--password=" + good, path, binary=True)
    check(raw == CONTENT, f"{name} qpdf reads the content stream")
    for password in {user, owner} - {""}:
        code, shown = run("mutool", "show", "-p", password, path, "4")
        check(code == 0 and TITLE.decode() in shown.replace("\\(", "(").replace("\\)", ")"),
              f"{name} mutool reads the title with {password!r}")
        code, raw = run("mutool", "show", "-b", "-p", password, path, "5", binary=True)
        check(code == 0 and raw == CONTENT, f"{name} mutool reads the content stream with {password!r}")


with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "source.pdf")
    source_pdf(src)
    for name, user, owner, extra in qpdf_oracle.CONFIGS:
        path = os.path.join(tmp, name + ".pdf")
        code, out = run("qpdf", "--allow-weak-crypto", "--object-streams=disable", src, "--encrypt", user, owner,
                        *extra, "--", path)
        if code not in (0, 3):
            check(False, f"qpdf could not make {name}: {out}")
            continue
        read_file(tmp, name, path, user, owner)
    for name, user, owner, method in MUTOOL_CONFIGS:
        path = os.path.join(tmp, name + ".pdf")
        code, out = run("mutool", "clean", "-E", method, "-U", user, "-O", owner, src, path)
        if code != 0:
            check(False, f"mutool could not make {name}: {out}")
            continue
        read_file(tmp, name, path, user, owner)
    for config in WRITE_CONFIGS:
        write_file(tmp, *config)

print("failures:", failures)
sys.exit(1 if failures else 0)
