#!/usr/bin/env python3
"""Protected texts decrypt with openssl: after the U+0000 marker come a 16-byte IV and one AES-CBC chain
(no padding removed by openssl) holding the MD5 of the UTF-16LE plain text, then the text with PKCS #7
padding. Keys of 5, 16, 24, 32 and 40 bytes (zero-filled to 16, cut to 32)."""
import hashlib
import subprocess
import sys
import tempfile

tool = sys.argv[1]
cases = [("0102030405", "abc"), ("00112233445566778899aabbccddeeff", ""), ("11" * 24, "password 123"),
         ("22" * 32, "x" * 40), ("33" * 40, "longer than one block of text")]
bad = 0
for key_hex, text in cases:
    out = bytes.fromhex(subprocess.run([tool, key_hex, text], capture_output=True, text=True, check=True).stdout.strip())
    plain = text.encode("utf-16-le")
    key = bytes.fromhex(key_hex)
    n = min(len(key), 32) // 8
    n = min(max(n, 2), 4) * 8
    key = (key + bytes(32))[:n]
    want_chars = (len(text) & ~7) + 25
    if out[:2] != b"\0\0" or len(out) != 2 * want_chars:
        print(f"{text!r}: {len(out) // 2} characters, want {want_chars} starting with U+0000")
        bad += 1
        continue
    body = out[2:]
    with tempfile.NamedTemporaryFile() as f:
        f.write(body[16:])
        f.flush()
        dec = subprocess.run(["openssl", "enc", "-d", f"-aes-{8 * n}-cbc", "-K", key.hex(), "-iv", body[:16].hex(),
                              "-nopad", "-in", f.name], capture_output=True, check=True).stdout
    pad = 16 - len(plain) % 16
    if dec[:16] != hashlib.md5(plain).digest() or dec[16:] != plain + bytes([pad]) * pad:
        print(f"{text!r}: openssl gives {dec.hex()}")
        bad += 1
print(f"{len(cases)} protected texts, {bad} wrong")
sys.exit(1 if bad else 0)
