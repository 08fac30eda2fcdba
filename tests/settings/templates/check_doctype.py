#!/usr/bin/env python3
"""Templates that declare a document type, with external entities and DTDs pointing at canary files, are
refused, and no canary is ever opened (strace watches every file the parsing process opens).
Usage: check_doctype.py <settings_template_select>"""
import os
import subprocess
import sys
import tempfile


def main():
    tool = sys.argv[1]
    failures = checked = 0
    with tempfile.TemporaryDirectory() as folder:
        canaries = [os.path.join(folder, "canary%d" % i) for i in range(3)]
        for canary in canaries:
            with open(canary, "w") as f:
                f.write('<!ENTITY leak "secret">\n')
        docs = {
            "system dtd": '<!DOCTYPE CabTemplate SYSTEM "file://%s"><CabTemplate/>' % canaries[0],
            "external entity": ('<!DOCTYPE CabTemplate [<!ENTITY x SYSTEM "file://%s">]>'
                                '<CabTemplate><Root id="&x;" type="Dictionary"/></CabTemplate>') % canaries[1],
            "parameter entity": ('<!DOCTYPE CabTemplate [<!ENTITY %% p SYSTEM "%s"> %%p;]>'
                                 '<CabTemplate/>') % canaries[2],
        }
        for name, text in docs.items():
            path = os.path.join(folder, "doc.xml")
            with open(path, "w") as f:
                f.write(text)
            trace = os.path.join(folder, "trace")
            run = subprocess.run(["strace", "-f", "-e", "trace=open,openat,openat2,stat,newfstatat,access",
                                  "-o", trace, tool, path], input=b"Root\t\n", capture_output=True)
            opened = open(trace).read()
            checked += 1
            touched = [c for c in canaries if c in opened]
            if run.returncode == 0 or touched:
                failures += 1
                print("%s: exit %d, canaries touched: %s" % (name, run.returncode, touched))
    print("%d passed, %d failed" % (checked - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
