#!/usr/bin/env python3
"""Saves every PDF of the given folders with pdfsave and checks the results with qpdf, mutool and pdfcanon.

Usage: check_save_corpus.py [--share N[:BYTES]] [--shard K/N] PDFSAVE PDFCANON QPDF_CANON DIR...
(--share and --shard choose the files as tests/tools/corpus_share.py does.)

For each file our reader opens:
- full saves (classic table; cross-reference stream with object streams) pass `qpdf --check` and read back
  as the same object graph (`pdfcanon --graph`, the trailer's cross-reference keys aside);
- qpdf's reading of each full save (qpdf_canon.py --graph) equals ours, wherever the two readings of
  the source agree: the serialised values parse back the same in both;
- the producer stamp of each save: python's hashlib recomputes its digest and its recorded length is the
  file's;
- an incremental save (catalog marked changed) keeps the source's bytes as its prefix, passes
  `qpdf --check`, has /Prev = the source's startxref in mutool's trailer, keeps the source's kind of
  cross-reference data, keeps generation numbers, and reads back as the same graph.
Files our reader refuses are skipped. Exit 0 when every check holds.
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor, as_completed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import corpus_share  # noqa: E402

XREF_KEYS = re.compile(r" ?/(Size|Prev|XRefStm|Length) \d+| ?/Type /XRef| ?/(W|Index) \[[^\]]*\]"
                       r"| ?/Filter /[A-Za-z]+| ?/DecodeParms <<[^>]*>>")


def startxref(data):
    at = data.rfind(b"startxref")
    return int(data[at + 9:].split()[0])


def uses_xref_stream(data, offset):
    return not data[offset:offset + 4] == b"xref"


def generations(path):
    out = subprocess.run(["qpdf", "--show-xref", path], capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        m = re.match(r"(\d+)/(\d+): uncompressed", line)
        if m:
            result[int(m.group(1))] = int(m.group(2))
    return result


def qpdf_side(qpdf_canon, path, keep=True):
    # A saved file is read once (its stamp differs on every run): only the sources' readings are kept.
    env = None if keep else {k: v for k, v in os.environ.items() if k != "QK_QPDF_CANON_CACHE"}
    run = subprocess.run([sys.executable, qpdf_canon, path, "--graph"], capture_output=True, timeout=900, env=env)
    return run.stdout if run.returncode == 0 else None


def raw_canon(pdfcanon, path):
    run = subprocess.run([pdfcanon, path, "--graph"], capture_output=True, timeout=600)
    return run.stdout if run.returncode == 0 else None


def comparable(raw):
    """canon()'s lines from raw_canon()'s output, so one pdfcanon run serves both."""
    if raw is None:
        return None
    lines = raw.decode("latin-1").splitlines()
    return [XREF_KEYS.sub("", line).replace("<< ", "<<") if line.startswith("trailer") else line for line in lines]


STAMP = re.compile(rb"%MRK(?:-Ver:[^\n-]*)?-Date:\d{14}-SHA:([0-9A-F]{8}|[0-9A-F]{16}):([0-9A-F]{64})\n")


def stamp_problem(data):
    """None when the last stamp of the file checks out with hashlib, else what is wrong."""
    stamps = list(STAMP.finditer(data))
    if not stamps:
        return "no stamp"
    m = stamps[-1]
    if int(m.group(1), 16) != len(data):
        return f"recorded length {int(m.group(1), 16)} != {len(data)}"
    digest_start, line_end = m.start(2), m.end(2)
    expected = hashlib.sha256(data[:digest_start] + data[line_end:]).hexdigest().upper()
    return None if expected == m.group(2).decode() else "digest differs"


def check_source(pdfcanon, qpdf_canon, source):
    """What the saves of one source are checked against: None when our reader refuses it (or it is
    encrypted: check_encrypted_save.py has those), else (notes, our reading, qpdf --check status, whether
    the two readings agree)."""
    name = os.path.basename(source)
    if subprocess.run(["qpdf", "--is-encrypted", source], capture_output=True).returncode == 0:
        return [f"{name}: skipped, encrypted"], None
    # The three readings side by side: a large file's saves wait for all of them.
    with ThreadPoolExecutor(max_workers=3) as side:
        ours = side.submit(raw_canon, pdfcanon, source)
        check = side.submit(subprocess.run, ["qpdf", "--check", source], capture_output=True)
        theirs = side.submit(qpdf_side, qpdf_canon, source)
        raw_before = ours.result()
        if raw_before is None:
            return [], None
        return [], (comparable(raw_before), check.result().returncode, raw_before == theirs.result())


def check_save(pdfsave, pdfcanon, qpdf_canon, source, reading, mode, out):
    """The failures of one save of a source (a mode of pdfsave) written to out."""
    name = os.path.basename(source)
    before, source_check, readings_agree = reading
    failures = []
    label = f"{name} {' '.join(mode) or 'full'}"
    run = subprocess.run([pdfsave, source, out] + mode, capture_output=True, text=True, timeout=600)
    if run.returncode != 0 and "--incremental" in mode and "0x82141016" in run.stderr:
        return failures  # a damaged source (here: bytes before the header) takes no strict update
    if run.returncode != 0 and source_check != 0 and "0x82141016" in run.stderr:
        return failures  # a source whose trailer names no catalog gives no file to write
    if run.returncode != 0:
        return [f"{label}: not saved: {run.stderr.strip()}"]
    check = subprocess.run(["qpdf", "--check", out], capture_output=True, text=True)
    # A source that qpdf already warns about (exit 3) may keep its warnings.
    if check.returncode not in (0, source_check):
        failures.append(f"{label}: qpdf --check {check.returncode}: {check.stdout.strip().splitlines()[-1:]}")
    raw_after = raw_canon(pdfcanon, out)
    after = comparable(raw_after)
    if after != before:
        diff = next((f"{a!r} / {b!r}" for a, b in zip(before, after or []) if a != b), "length")
        failures.append(f"{label}: graph differs: {diff[:300]}")
    with open(out, "rb") as f:
        saved = f.read()
    problem = stamp_problem(saved)
    if problem:
        failures.append(f"{label}: stamp: {problem}")
    if "--incremental" not in mode:
        if readings_agree and raw_after != qpdf_side(qpdf_canon, out, keep=False):
            failures.append(f"{label}: qpdf reads the saved file differently")
        return failures
    with open(source, "rb") as f:
        original = f.read()
    if not saved.startswith(original) or len(saved) <= len(original):
        failures.append(f"{label}: the source is not the untouched prefix")
        return failures
    trailer = subprocess.run(["mutool", "show", out, "trailer"], capture_output=True, text=True).stdout
    prev = re.search(r"/Prev (\d+)", trailer)
    if not prev or int(prev.group(1)) != startxref(original):
        failures.append(f"{label}: /Prev {prev and prev.group(1)} != {startxref(original)}")
    if uses_xref_stream(original, startxref(original)) != uses_xref_stream(saved, startxref(saved)):
        # A hybrid source reads as a classic table: its update is classic too.
        if b"/XRefStm" not in original:
            failures.append(f"{label}: the update changed the kind of cross-reference data")
    old, new = generations(source), generations(out)
    for number, generation in new.items():
        if number in old and old[number] != generation:
            failures.append(f"{label}: object {number} generation {old[number]} -> {generation}")
    return failures


MODES = ([], ["--object-streams"], ["--incremental", "--touch"])


def main():
    args = sys.argv[1:]
    shard = share = None
    while len(args) > 1 and args[0] in ("--shard", "--share"):
        if args[0] == "--shard":
            shard = args[1]
        else:
            share = args[1]
        args = args[2:]
    pdfsave, pdfcanon, qpdf_canon, folders = args[0], args[1], args[2], args[3:]
    sources = [os.path.join(folder, name) for folder in folders for name in sorted(os.listdir(folder))
               if name.lower().endswith(".pdf")]
    # Largest first, and every save of a file a task of its own once the file's own reading is done: the
    # work of one large file then spreads over every core instead of ending the run on one.
    sources = corpus_share.select(sources, shard, share)
    results = {source: ([], None, []) for source in sources}
    with tempfile.TemporaryDirectory() as scratch, \
            ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        readings = {pool.submit(check_source, pdfcanon, qpdf_canon, source): (index, source)
                    for index, source in enumerate(sources)}
        saves = []
        for future in as_completed(readings):
            index, source = readings[future]
            notes, reading = future.result()
            results[source] = (notes, reading, [])
            if reading is None:
                continue
            for m, mode in enumerate(MODES):
                out = os.path.join(scratch, f"{index}-{m}.pdf")
                saves.append((source, pool.submit(check_save, pdfsave, pdfcanon, qpdf_canon, source, reading,
                                                  list(mode), out)))
        for source, future in saves:
            results[source][2].extend(future.result())
    failures = []
    checked = 0
    for source in sorted(sources):
        notes, reading, file_failures = results[source]
        checked += reading is not None
        failures += file_failures
        for line in notes:
            print(line)
    for line in failures:
        print(line)
    print(f"files {checked}, failures {len(failures)}")
    return 1 if failures or (checked == 0 and (sources or (shard is None and share is None))) else 0


if __name__ == "__main__":
    sys.exit(main())
