#!/usr/bin/env python3
"""On the damaged mutations of the generated corpus, our open rebuilds the table from a scan exactly
when qpdf reports that it reconstructs the cross-reference table; and the files qpdf linearizes are
the ones in which we find a linearization dictionary.

The mutations of the object-stream rewrite hold their catalog and pages in an object stream. qpdf's
reconstruction does not read cross-reference streams and refuses most of them; mutool recovers them.
There our rebuilt document must name mutool's Root, hold mutool's object numbers, and give every
object the value qpdf reads from the intact file, but for references to objects the damage lost.

Usage: check_repair_with_qpdf.py XREF_TOOL PDFCANON"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent.parent / "tools"))
from make_corpus import BASE_TRAILER, base_objects, classic_file, damaged_files  # noqa: E402

tool = sys.argv[1]
pdfcanon = sys.argv[2]
qpdf_canon = str(here.parent.parent / "tools" / "qpdf_canon.py")

# Where we part from qpdf on purpose: name -> (ours, qpdf, why).
EXPECTED_DIFFERENCES = {
    "bad-root": ("rebuilt", "kept", "qpdf refuses a /Root that names no object without reconstructing; our "
                 "page-tree check fails, the rebuild takes the last Catalog object as Root"),
}


def ours(path, line=0):
    r = subprocess.run([tool, path, "--repair"], capture_output=True, text=True, timeout=60)
    return r.stdout.splitlines()[line] if r.returncode == 0 else "fails"


# Object-stream mutations mutool does not recover: name -> why we still do.
MUTOOL_REFUSES = {
    "objstm-truncated-in-xref-dict": "mutool's repair stops at the dictionary cut short; we take the "
                                     "catalog found in the object stream",
}


def canon_objects(command):
    """Object lines by number and the trailer line of a canonical listing."""
    r = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        return None, r.stderr.strip()[-300:]
    objects = {}
    trailer = ""
    for line in r.stdout.splitlines():
        if line.startswith("trailer "):
            trailer = line
        else:
            objects[int(line.split(" ", 1)[0])] = line
    return objects, trailer


def root_of(text):
    m = re.search(r"/Root (\d+) (\d+) R", text)
    return (int(m.group(1)), int(m.group(2))) if m else None


def mutool_recovery(path):
    """mutool's Root and its in-use object numbers, or None when it refuses the file."""
    shown = subprocess.run(["mutool", "show", path, "trailer"], capture_output=True, text=True, timeout=60)
    xref = subprocess.run(["mutool", "show", path, "xref"], capture_output=True, text=True, timeout=60)
    root = root_of(shown.stdout)
    if shown.returncode != 0 or xref.returncode != 0 or root is None:
        return None
    numbers = {int(m.group(1)) for m in re.finditer(r"^(\d+): \d+ \d+ [no]", xref.stdout, re.M)}
    return root, numbers


def check_objstm_recovery(name, path, intact):
    """Failure texts for one mutation of the object-stream rewrite."""
    ours, trailer = canon_objects([pdfcanon, path])
    if ours is None:
        return ["we fail: " + trailer]
    problems = []
    xref_streams = {n for n, line in intact.items() if "/Type /XRef" in line}
    mutool = mutool_recovery(path)
    if mutool is None:
        if name not in MUTOOL_REFUSES:
            problems.append("mutool refuses the file")
        root, numbers = root_of(intact["trailer"]), None
    else:
        if name in MUTOOL_REFUSES:
            problems.append("mutool recovers it now: drop it from MUTOOL_REFUSES")
        root, numbers = mutool
    if root_of(trailer) != root:
        problems.append("Root %s, expected %s" % (root_of(trailer), root))
    if numbers is not None and set(ours) - xref_streams != numbers - xref_streams:
        problems.append("objects %s, mutool %s" % (sorted(set(ours) - xref_streams), sorted(numbers - xref_streams)))
    data = pathlib.Path(path).read_bytes()
    for number in sorted(set(ours) & set(intact) - xref_streams):
        lost = {int(n) for n in re.findall(r"(\d+) \d+ R", intact[number])} - set(ours)
        header = re.search(rb"(?m)^%d 0 obj" % number, data)
        cut = header is not None and data.find(b"endobj", header.end()) < 0
        if ours[number] != intact[number] and not lost and not cut:
            problems.append("object %d: %s, intact %s" % (number, ours[number][:120], intact[number][:120]))
    return problems


def qpdf(path):
    r = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True, timeout=60)
    return "rebuilt" if "Attempting to reconstruct" in r.stderr + r.stdout else "kept"


def main():
    failures = 0
    agree = 0
    recovered = 0
    with tempfile.TemporaryDirectory() as scratch:
        base = classic_file(base_objects(), BASE_TRAILER)
        base_path = os.path.join(scratch, "base.pdf")
        pathlib.Path(base_path).write_bytes(base)
        objstm_path = os.path.join(scratch, "objstm.pdf")
        subprocess.run(["qpdf", "--stream-data=preserve", "--object-streams=generate", base_path, objstm_path],
                       check=True)
        files = damaged_files(base, pathlib.Path(objstm_path).read_bytes())
        intact, intact_trailer = canon_objects([sys.executable, qpdf_canon, objstm_path])
        intact["trailer"] = intact_trailer
        for name, data in sorted(files.items()):
            path = os.path.join(scratch, name + ".pdf")
            pathlib.Path(path).write_bytes(data)
            a, b = ours(path), qpdf(path)
            if a == b or (name in EXPECTED_DIFFERENCES and EXPECTED_DIFFERENCES[name][:2] == (a, b)):
                agree += 1
            else:
                failures += 1
                print("FAIL %s: ours %s, qpdf %s" % (name, a, b))
            if name.startswith("objstm-"):
                problems = check_objstm_recovery(name, path, intact)
                for problem in problems:
                    print("FAIL %s: %s" % (name, problem))
                failures += 1 if problems else 0
                recovered += 0 if problems else 1
        for linearize in (False, True):
            path = os.path.join(scratch, "lin-%d.pdf" % linearize)
            for objstm in ("disable", "generate"):
                subprocess.run(["qpdf", "--object-streams=" + objstm] + (["--linearize"] if linearize else []) +
                               [base_path, path], check=True)
                got = ours(path, 1)
                if got != ("linearized" if linearize else "not linearized"):
                    failures += 1
                    print("FAIL linearization %s %s: %s" % (linearize, objstm, got))
    mutations = sum(1 for name in files if name.startswith("objstm-"))
    print("%d of %d damaged files agree with qpdf on reconstruction; %d of %d object-stream mutations "
          "recovered like mutool" % (agree, len(files), recovered, mutations))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
