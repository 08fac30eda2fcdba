#!/usr/bin/env python3
"""Checks settings files with qpdf: a written file is valid PDF 1.5 with a cross-reference stream and
object streams, its catalog holds /Version 65536 and /Data, and each stream decodes to the item's bytes;
a file encrypted by qpdf is refused with E_INVALIDARG.

Usage: check_settings_file.py <settings_pdffile_sample>"""
import json
import os
import subprocess
import sys
import tempfile

sample = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def qpdf(*args):
    return subprocess.run(["qpdf", *args], capture_output=True)


with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "settings.pdf")
    subprocess.run([sample, "write", path], check=True)
    data = open(path, "rb").read()
    check(data.startswith(b"%PDF-1.5\n"), "header is PDF 1.5")
    # A settings file has no page tree; qpdf only warns about the catalog's missing /Pages.
    result = qpdf("--check", path)
    warnings = [w for w in result.stderr.decode().splitlines() if w.startswith("WARNING") and "/Pages" not in w]
    check(result.returncode in (0, 3) and not warnings,
          "qpdf --check: " + result.stdout.decode() + result.stderr.decode())
    doc = json.loads(qpdf("--json=2", "--json-key=qpdf", path).stdout)
    objects = doc["qpdf"][1]
    trailer = objects["trailer"]["value"]
    check(trailer.get("/Type") == "/XRef", "cross-reference stream")
    check(any(v.get("stream", {}).get("dict", {}).get("/Type") == "/ObjStm" for v in objects.values()),
          "object stream")
    catalog = objects["obj:" + trailer["/Root"]]["value"]
    check(catalog.get("/Version") == 65536, "catalog /Version 65536")
    data_dict = objects["obj:" + catalog["/Data"]]["value"]
    check(data_dict.get("/big") == ["/I", 5000000000], "Int64 as [/I v]")
    check(data_dict.get("/d") == ["/d", 0.1234567], "Double as [/d v]")
    check(data_dict.get("/n") == -12 and data_dict.get("/flag") is True, "Int and Bool")
    check(data_dict.get("/name") == "u:caf", "String")
    blob = data_dict["/blob"].split()[0]
    check(objects["obj:" + data_dict["/blob"]]["stream"]["dict"].get("/Filter") == "/FlateDecode", "Flate")
    raw = qpdf("--show-object=" + blob, "--filtered-stream-data", path).stdout
    check(raw == bytes((k * 7919) & 0xFF for k in range(20000)), "stream data equal the item's bytes")

    loaded = subprocess.run([sample, "load", path], capture_output=True, text=True).stdout.split(" ", 1)
    check(loaded[0] == "00000000", "own file loads: " + " ".join(loaded))

    encrypted = os.path.join(folder, "encrypted.pdf")
    qpdf("--encrypt", "", "owner", "256", "--", path, encrypted)
    check(os.path.exists(encrypted), "qpdf encrypted the file")
    status = subprocess.run([sample, "load", encrypted], capture_output=True, text=True).stdout.split(" ")[0]
    check(status == "80070057", "encrypted file refused with E_INVALIDARG, got " + status)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
