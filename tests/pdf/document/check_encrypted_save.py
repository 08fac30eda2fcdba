#!/usr/bin/env python3
"""Saves the encrypted files of the generated corpus with pdfsave and checks that they stay encrypted.

Usage: check_encrypted_save.py PDFSAVE PDFCANON QPDF_CANON CORPUS_DIR

For each file named *encrypted* (password in <name>.password, else the empty one), saved full (classic
table), full with object streams, and incrementally (catalog marked changed):
- `qpdf --check --password=..` passes (or warns no more than for the source) and qpdf still calls the
  file encrypted;
- our reading of the result (`pdfcanon --graph`) equals our reading of the source, the Encrypt dictionary
  and the trailer's cross-reference keys aside; for one file of each method qpdf's reading
  (qpdf_canon.py --graph) of the object-stream save equals qpdf's reading of the source likewise;
- no text the corpus stores in strings or unfiltered streams shows in the clear in what the save wrote,
  while the metadata stream shows in the clear exactly when the source's EncryptMetadata is false;
- an incremental save keeps the source as its untouched prefix.
Exit 0 when every check holds.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

XREF_KEYS = re.compile(r" ?/(Size|Prev|XRefStm|Length) \d+| ?/Type /XRef| ?/(W|Index) \[[^\]]*\]"
                       r"| ?/Filter /[A-Za-z]+| ?/DecodeParms <<[^>]*>>")
# Bytes of the corpus's base document that an unencrypted save would show: an Info string, the catalog's
# destination name and an unfiltered content stream.
PLAIN_MARKERS = (b"A. N. Other", b"(first)", b"q 1 0 0 1 0 0 cm Q")
METADATA_MARKER = b"xmpmeta"
# One file of each method for the slower reading through qpdf.
QPDF_READ = {"qpdf-encrypted-rc4-40-user", "qpdf-encrypted-rc4-128-v4", "qpdf-encrypted-aes128-objstm",
             "qpdf-encrypted-aes256-cleartext-metadata"}
MODES = ([], ["--object-streams"], ["--incremental", "--touch"])


def drop_value(text, key):
    """text without key and its value (a reference, or a direct dictionary with nested brackets)."""
    at = text.find(key + " ")
    if at < 0:
        return text
    end = at + len(key) + 1
    if text.startswith("<<", end):
        depth = 0
        while end < len(text):
            if text.startswith("<<", end):
                depth, end = depth + 1, end + 2
            elif text.startswith(">>", end):
                depth, end = depth - 1, end + 2
                if depth == 0:
                    break
            else:
                end += 1
    else:
        end = re.match(r"\d+ \d+ R", text[end:]).end() + end
    return (text[:at] + text[end:]).replace("  ", " ").replace("<< ", "<<").replace(" >>", ">>")


def comparable(lines):
    """The graph without the Encrypt dictionary (rewritten in a form of its own, direct or indirect), the
    objects numbered again in order, the trailer's cross-reference keys removed, and a crypt filter without
    parameters (no encryption) in front of a stream's filters ignored."""
    kept = [line for line in lines if "/Filter /Standard" not in line or line.startswith("trailer")]
    numbers = {}
    for line in kept:
        m = re.match(r"(\d+) (\d+) ", line)
        if m:
            numbers[m.group(1)] = str(len(numbers) + 1)
    renumber = lambda m: numbers.get(m.group(1), "?") + " " + m.group(2)
    out = []
    for line in kept:
        if line.startswith("trailer"):
            line = XREF_KEYS.sub("", drop_value(line, "/Encrypt")).replace("<< ", "<<")
        line = re.sub(r"^(\d+) (\d+)(?= )", renumber, line)
        line = re.sub(r"(?<![\d.])(\d+) (\d+)(?= R)", renumber, line)
        line = line.replace("<</Filter /Crypt ", "<<").replace("<</Filter /Crypt>>", "<<>>")
        out.append(re.sub(r"raw=(\w+) data=raw", r"raw=\1 data=\1", line))
    return out


def canon(command):
    run = subprocess.run(command, capture_output=True, timeout=600)
    return comparable(run.stdout.decode("latin-1").splitlines()) if run.returncode == 0 else None


def check_file(tools, folder, name, scratch):
    pdfsave, pdfcanon, qpdf_canon = tools
    source = os.path.join(folder, name + ".pdf")
    password_file = os.path.join(folder, name + ".password")
    password = open(password_file).read().strip() if os.path.exists(password_file) else ""
    failures = []
    with open(source, "rb") as f:
        original = f.read()
    clear_metadata = re.search(rb"/EncryptMetadata\s+false", original) is not None
    before = canon([pdfcanon, source, "--password", password, "--graph"])
    if before is None:
        return [f"{name}: the source does not read"]
    source_check = subprocess.run(["qpdf", "--check", "--password=" + password, source],
                                  capture_output=True).returncode
    qpdf_before = None
    if name in QPDF_READ:
        qpdf_before = canon([sys.executable, qpdf_canon, source, "--password", password, "--graph"])
    for mode in MODES:
        label = f"{name} {' '.join(mode) or 'full'}"
        out = os.path.join(scratch, f"{name}-{len(mode)}{'o' if mode == MODES[1] else ''}.pdf")
        run = subprocess.run([pdfsave, source, out, "--password", password] + mode, capture_output=True, text=True,
                             timeout=600)
        if run.returncode != 0:
            failures.append(f"{label}: not saved: {run.stderr.strip()}")
            continue
        check = subprocess.run(["qpdf", "--check", "--password=" + password, out], capture_output=True, text=True)
        if check.returncode not in (0, source_check):
            failures.append(f"{label}: qpdf --check {check.returncode}: {check.stdout.strip().splitlines()[-1:]}")
        if subprocess.run(["qpdf", "--is-encrypted", out]).returncode != 0:
            failures.append(f"{label}: saved in the clear")
        after = canon([pdfcanon, out, "--password", password, "--graph"])
        if after != before:
            diff = next((f"{a!r} / {b!r}" for a, b in zip(before, after or []) if a != b), "length")
            failures.append(f"{label}: graph differs: {diff[:300]}")
        with open(out, "rb") as f:
            saved = f.read()
        written = saved
        if "--incremental" in mode:
            if not saved.startswith(original) or len(saved) <= len(original):
                failures.append(f"{label}: the source is not the untouched prefix")
            written = saved[len(original):]
        for marker in PLAIN_MARKERS:
            if marker in written:
                failures.append(f"{label}: {marker!r} written in the clear")
        if "--incremental" not in mode and (METADATA_MARKER in written) != clear_metadata:
            failures.append(f"{label}: metadata {'encrypted' if clear_metadata else 'in the clear'}")
        if qpdf_before is not None and mode == MODES[1]:
            qpdf_after = canon([sys.executable, qpdf_canon, out, "--password", password, "--graph"])
            if qpdf_after != qpdf_before:
                failures.append(f"{label}: qpdf reads the saved file differently")
    return failures


def main():
    tools, folder = sys.argv[1:4], sys.argv[4]
    names = sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".pdf") and "encrypted" in n)
    failures = []
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for result in pool.map(lambda name: check_file(tools, folder, name, scratch), names):
            failures += result
    for line in failures:
        print(line)
    print(f"files {len(names)}, failures {len(failures)}")
    return 1 if failures or not names else 0


if __name__ == "__main__":
    sys.exit(main())
