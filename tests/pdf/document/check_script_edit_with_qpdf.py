#!/usr/bin/env python3
"""Runs the Windows test whose JScript edits a document, then checks the file it saved with qpdf.

Usage: check_script_edit_with_qpdf.py WINE_RUN TEST_EXE

The saved file must pass `qpdf --check`, and `qpdf --json` must show every change the script made: the
Info title and version, the catalog's new entries, the edited array and the new content stream data.
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    wine_run, test_exe = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="qk_script_edit.") as work:
        saved = os.path.join(work, "saved.pdf")
        env = dict(os.environ, QK_SCRIPT_SAVED="Z:" + saved.replace("/", "\\"))
        run = subprocess.run([wine_run, test_exe, "--gtest_filter=PdfObjectScript.*"], env=env, timeout=600)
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
        info = deref(trailer["/Info"])
        page = deref(deref(deref(root["/Pages"])["/Kids"])[0])
        contents = deref(page["/Contents"])
        import base64
        content_data = base64.b64decode(contents["data"]).decode("latin-1")
        checks = [
            (info["/Title"], "u:Edited by script \u00e9"),
            (info["/Version"], 1.25),
            (root["/Scripted"], True),
            (root["/PageMode"], "/UseOutlines"),
            (deref(root["/Nums"]), [42, 3, "u:four"]),
            (content_data, "0 0 m 100 100 l S\n"),
        ]
        failed = [(got, want) for got, want in checks if got != want]
        for got, want in failed:
            print(f"qpdf reads {got!r}, expected {want!r}")
        if failed:
            return 1
        print("qpdf --check passes and qpdf --json shows every change")
        return 0


if __name__ == "__main__":
    sys.exit(main())
