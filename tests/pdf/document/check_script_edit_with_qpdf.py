#!/usr/bin/env python3
"""Runs a Windows test whose JScript builds or edits a document, then checks the file it saved with qpdf.

Usage: check_script_edit_with_qpdf.py [--library] WINE_RUN TEST_EXE

The saved file must pass `qpdf --check`, and `qpdf --json` must show what the script did. Without
--library: the edit of an opened file (the Info title and version, the catalog's new entries, the edited
array and the new content stream data). With --library: the document the script made through the
library object (its catalog, page tree and Data dictionary).
"""
import base64
import json
import os
import subprocess
import sys
import tempfile


def edit_checks(root, info, deref):
    page = deref(deref(deref(root["/Pages"])["/Kids"])[0])
    contents = deref(page["/Contents"])
    content_data = base64.b64decode(contents["data"]).decode("latin-1")
    return [
        (info["/Title"], "u:Edited by script \u00e9"),
        (info["/Version"], 1.25),
        (root["/Scripted"], True),
        (root["/PageMode"], "/UseOutlines"),
        (deref(root["/Nums"]), [42, 3, "u:four"]),
        (content_data, "0 0 m 100 100 l S\n"),
    ]


def library_checks(root, info, deref):
    data = deref(root["/Data"])
    pages = deref(root["/Pages"])
    return [
        (root["/Type"], "/Catalog"),
        (deref(root["/Version"]), 2),
        ((pages["/Type"], pages["/Kids"], pages["/Count"]), ("/Pages", [], 0)),
        (data["/Answer"], 42),
        (data["/Big"], 1099511627776),
        (data["/Label"], "u:Scripted \u00e9"),
        (data["/Ratio"], 0.125),
        (data["/Flag"], True),
        (data.get("/Nothing"), None),  # a null entry counts as absent
        (data["/Wide"], 7),
        (deref(data["/List"]), [0.5, "/Two"]),
    ]


def main():
    library = sys.argv[1] == "--library"
    args = sys.argv[2:] if library else sys.argv[1:]
    wine_run, test_exe = args[0], args[1]
    variable, suite = ("QK_LIBRARY_SCRIPT_SAVED", "PdfLibraryScript") if library else ("QK_SCRIPT_SAVED", "PdfObjectScript")
    with tempfile.TemporaryDirectory(prefix="qk_script_edit.") as work:
        saved = os.path.join(work, "saved.pdf")
        env = dict(os.environ, **{variable: "Z:" + saved.replace("/", "\\")})
        run = subprocess.run([wine_run, test_exe, f"--gtest_filter={suite}.*"], env=env, timeout=600)
        if run.returncode != 0 or not os.path.exists(saved):
            print("the script test failed or saved nothing")
            return 1
        check = subprocess.run(["qpdf", "--check", saved], capture_output=True, text=True)
        print(check.stdout.strip())
        if check.returncode != 0:
            print(check.stderr)
            return 1
        data = json.loads(subprocess.run(["qpdf", "--json", "--json-stream-data=inline", "--decode-level=all",
                                          saved], capture_output=True, text=True, check=True).stdout)
        objects = data["qpdf"][1]
        trailer = objects["trailer"]["value"]

        def deref(value):
            if isinstance(value, str) and value.endswith(" R"):
                entry = objects["obj:" + value]
                return entry.get("value", entry.get("stream"))
            return value

        root = deref(trailer["/Root"])
        info = deref(trailer["/Info"]) if "/Info" in trailer else None
        checks = (library_checks if library else edit_checks)(root, info, deref)
        failed = [(got, want) for got, want in checks if got != want]
        for got, want in failed:
            print(f"qpdf reads {got!r}, expected {want!r}")
        if failed:
            return 1
        print("qpdf --check passes and qpdf --json shows every change")
        return 0


if __name__ == "__main__":
    sys.exit(main())
