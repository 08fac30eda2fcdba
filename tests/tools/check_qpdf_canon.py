#!/usr/bin/env python3
"""Runs qpdf_canon.py over the generated corpus: every sound file gives its lines, every `bad-` and
`damaged-` file either gives lines (qpdf repaired it) or one error line, and the files that hold the base document's
objects under other numbers or in other containers print the base's graph.

Usage: check_qpdf_canon.py CORPUS_DIR
"""
import os
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = pathlib.Path(__file__).resolve().parent
# Rewrites that keep every object of the base document as it is.
SAME_OBJECTS = ("qpdf-objstm-", "hybrid.pdf", "xrefstream-w-1-2", "xrefstream-w-1-3", "xrefstream-w-1-4",
                "xrefstream-w-1-5", "xrefstream-w-1-6", "xrefstream-w-1-7", "xrefstream-w-1-8", "-flate.pdf",
                "junk-before-header-")


# Strings of the base document that qpdf's JSON gives only as text: UTF-16 that PDFDocEncoding could
# also hold, PDFDocEncoding with escapes.
BASE_STRINGS = ("/Title <FEFF00440065006D006F0020201C007100750069006E006B201D>",
                "/Subject <436166E920286372E86D65290A>",
                "/Keywords <7461620971756F74655C>")


def canon(path, *options):
    return subprocess.run([sys.executable, str(HERE / "qpdf_canon.py"), str(path), *options],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)


def check_file(path, base):
    failures = []
    secret = path.with_suffix(".password")
    password = ("--password", secret.read_text()) if secret.exists() else ()
    for options in ((), ("--graph",)):
        done = canon(path, *password, *options)
        errors = done.stderr.decode(errors="replace").strip().splitlines()
        lines = done.stdout.decode(errors="replace").splitlines()
        label = "%s %s" % (path.name, " ".join(options))
        if done.returncode == 0:
            if not lines or not lines[-1].startswith("trailer <<"):
                failures.append("%s: no trailer line" % label)
        elif path.name.startswith(("bad-", "damaged-")) and done.returncode == 1 and len(errors) == 1:
            pass
        else:
            failures.append("%s: exit %d: %s" % (label, done.returncode, errors[-1:] if errors else ""))
            continue
        if options and any(k in path.name for k in SAME_OBJECTS) and lines[:-1] != base:
            first = next((a, b) for a, b in zip(lines + [""], base + [""]) if a != b)
            failures.append("%s: graph differs from the base document's: %s | %s" % (label, first[0][:200], first[1][:200]))
    return failures


def main(argv):
    corpus = pathlib.Path(argv[0])
    failures = []
    files = sorted(corpus.glob("*.pdf"))
    base = canon(corpus / "base-classic.pdf", "--graph").stdout.decode().splitlines()[:-1]
    plain = canon(corpus / "base-classic.pdf").stdout.decode()
    failures += ["base-classic.pdf: no %s" % s for s in BASE_STRINGS if s not in plain]
    # The files are independent: qpdf reads them side by side.
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        for file_failures in pool.map(lambda path: check_file(path, base), files):
            failures += file_failures
    for f in failures:
        print(f)
    print("%d passed, %d failed" % (2 * len(files) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
