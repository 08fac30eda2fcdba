#!/usr/bin/env python3
"""Files encrypted by qpdf at every revision: our password check must tell user, owner and wrong passwords apart
as qpdf does, and derive the key `qpdf --show-encryption-key` prints. Usage: qpdf_files.py <qk_password_tool>"""
import os
import re
import subprocess
import sys
import tempfile

import qpdf_oracle

tool = sys.argv[1]



def qpdf(*args):
    # Latin-1 keeps every byte: qpdf prints a string whose bytes look printable as a literal, not as hex.
    return subprocess.run(["qpdf", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, encoding="latin-1")


def entry(dictionary, key, default=None):
    m = re.search(r"/" + key + r"\b\s*(\(|<[0-9a-fA-F]*>|-?\d+|/\w+|true|false)", dictionary)
    if not m:
        return default
    v = m.group(1)
    if v == "(":
        return qpdf_oracle.literal(dictionary, m.start(1))[0]
    return v[1:-1] if v.startswith("<") else v


failures = 0
with tempfile.TemporaryDirectory() as tmp:
    for name, user, owner, extra in qpdf_oracle.CONFIGS:
        path = os.path.join(tmp, name + ".pdf")
        made = qpdf("--allow-weak-crypto", "--empty", "--encrypt", user, owner, *extra, "--", path)
        if made.returncode not in (0, 3):
            print("qpdf could not make", name, made.stdout)
            failures += 1
            continue
        good = user or owner
        trailer = qpdf("--show-object=trailer", "--password=" + good, path).stdout
        ref = re.search(r"/Encrypt (\d+) 0 R", trailer).group(1)
        ident = qpdf_oracle.first_id(trailer)
        enc = qpdf("--show-object=" + ref, "--password=" + good, path).stdout
        v, r = int(entry(enc, "V")), int(entry(enc, "R"))
        length = int(entry(enc, "Length", "40"))
        key_bytes = 5 if v == 1 else 16 if r == 4 else 32 if r >= 5 else length // 8
        meta = {"true": "1", "false": "0", None: "-1" if r >= 5 else "1"}[entry(enc, "EncryptMetadata")]
        values = [entry(enc, k) or "-" for k in ("O", "U", "OE", "UE", "Perms")]
        for password in sorted({user, owner, "wrong"}):
            expected = qpdf_oracle.access(path, password)
            ours = subprocess.run([tool, str(r), str(key_bytes), entry(enc, "P"), ident or "-", meta, *values,
                                   password.encode().hex() or "-"], stdout=subprocess.PIPE, text=True).stdout.strip()
            status = "ok" if ours == expected else "MISMATCH"
            if ours != expected:
                failures += 1
            print(f"{status} {name} V{v} R{r} password={password!r}: ours '{ours}' qpdf '{expected}'")

print("failures:", failures)
sys.exit(1 if failures else 0)
