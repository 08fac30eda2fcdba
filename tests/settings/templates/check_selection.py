#!/usr/bin/env python3
"""The library's element selection against xmllint's XPath: for every sample template and every id (the
template's own ids and ids written to look like XPath), both must pick the same element, the first in
document order. Usage: check_selection.py <settings_template_select> <samples folder>"""
import glob
import os
import re
import subprocess
import sys

ELEMENTS = ["Root", "ItemSet", "ValueSpec", "ValueSpecNamed"]
TRICKY = ["", "nosuch", "x' or @id='b", "a' or '1'='1", "*", 'q"q', "it's \"both\"", "a]|//Root[@id='b",
          "main' or @id='edges", "] | /*", "MAIN", " main"]


def literal(text):
    if "'" not in text:
        return "'" + text + "'"
    if '"' not in text:
        return '"' + text + '"'
    parts = text.split("'")
    return "concat(" + ", \"'\", ".join("'" + p + "'" for p in parts) + ")"


def xmllint_indexes(path, queries):
    """The positions xmllint's XPath selects for every (element, id), in one run."""
    parts = []
    for element, ident in queries:
        if element == "Root" and ident == "":
            sel = "/CabTemplate/Root[1]"
        else:
            sel = "/CabTemplate/%s[@id=%s][1]" % (element, literal(ident))
        parts.append("count(%s), ':', count(%s/preceding-sibling::*), ','" % (sel, sel))
    expr = "concat(%s, '')" % ", ".join(parts)
    out = subprocess.run(["xmllint", "--xpath", expr, path], capture_output=True, text=True, check=True).stdout
    result = []
    for item in out.strip().rstrip(",").split(","):
        found, before = item.split(":")
        result.append(int(before) if found == "1" else -1)
    return result


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    failures = checked = 0
    for path in sorted(glob.glob(os.path.join(folder, "*.xml"))):
        text = open(path, "rb").read().decode("latin-1")
        ids = sorted(set(re.findall(r'\bid="([^"]*)"', text)))
        queries = [(e, i) for e in ELEMENTS for i in ids + TRICKY]
        stdin = "".join("%s\t%s\n" % q for q in queries)
        ours = subprocess.run([tool, path], input=stdin.encode("utf-8"), capture_output=True, check=True).stdout
        ours = [int(x) for x in ours.split()]
        assert len(ours) == len(queries)
        theirs_all = xmllint_indexes(path, queries)
        assert len(theirs_all) == len(queries)
        for (element, ident), mine, theirs in zip(queries, ours, theirs_all):
            checked += 1
            if mine != theirs:
                failures += 1
                print("%s: %s id=%r: ours %d, xmllint %d" % (os.path.basename(path), element, ident, mine, theirs))
    print("%d passed, %d failed" % (checked - failures, failures))
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
