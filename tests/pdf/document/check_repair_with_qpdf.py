#!/usr/bin/env python3
"""On the damaged mutations of the generated corpus, our open rebuilds the table from a scan exactly
when qpdf reports that it reconstructs the cross-reference table; and the files qpdf linearizes are
the ones in which we find a linearization dictionary."""
import os
import pathlib
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent.parent / "tools"))
from make_corpus import BASE_TRAILER, base_objects, classic_file, damaged_files  # noqa: E402

tool = sys.argv[1]

# Where we part from qpdf on purpose: name -> (ours, qpdf, why).
EXPECTED_DIFFERENCES = {
    "bad-root": ("rebuilt", "kept", "qpdf refuses a /Root that names no object without reconstructing; our "
                 "page-tree check fails, the rebuild takes the last Catalog object as Root"),
}


def ours(path, line=0):
    r = subprocess.run([tool, path, "--repair"], capture_output=True, text=True, timeout=60)
    return r.stdout.splitlines()[line] if r.returncode == 0 else "fails"


def qpdf(path):
    r = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True, timeout=60)
    return "rebuilt" if "Attempting to reconstruct" in r.stderr + r.stdout else "kept"


def main():
    failures = 0
    total = 0
    with tempfile.TemporaryDirectory() as scratch:
        base = classic_file(base_objects(), BASE_TRAILER)
        base_path = os.path.join(scratch, "base.pdf")
        pathlib.Path(base_path).write_bytes(base)
        objstm_path = os.path.join(scratch, "objstm.pdf")
        subprocess.run(["qpdf", "--stream-data=preserve", "--object-streams=generate", base_path, objstm_path],
                       check=True)
        files = damaged_files(base, pathlib.Path(objstm_path).read_bytes())
        for name, data in sorted(files.items()):
            path = os.path.join(scratch, name + ".pdf")
            pathlib.Path(path).write_bytes(data)
            total += 1
            a, b = ours(path), qpdf(path)
            if name in EXPECTED_DIFFERENCES and EXPECTED_DIFFERENCES[name][:2] == (a, b):
                continue
            if a != b:
                failures += 1
                print("FAIL %s: ours %s, qpdf %s" % (name, a, b))
        for linearize in (False, True):
            path = os.path.join(scratch, "lin-%d.pdf" % linearize)
            for objstm in ("disable", "generate"):
                subprocess.run(["qpdf", "--object-streams=" + objstm] + (["--linearize"] if linearize else []) +
                               [base_path, path], check=True)
                got = ours(path, 1)
                if got != ("linearized" if linearize else "not linearized"):
                    failures += 1
                    print("FAIL linearization %s %s: %s" % (linearize, objstm, got))
    print("%d of %d damaged files agree with qpdf on reconstruction" % (total - failures, total))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
