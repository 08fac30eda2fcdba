#!/usr/bin/env python3
"""Runs the writer sample and checks that Python's json module decodes every text to the tree it was
built from, and that jq accepts every text."""
import subprocess
import sys

sys.path.insert(0, __file__.rsplit('/', 1)[0])
from gen_json_cases import Pairs, dump  # noqa: E402

lines = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout.split('\n')
texts, dumps = lines[0:-1:2], lines[1::2]
assert len(texts) == 500, len(texts)
import json  # noqa: E402


def paired(s):
    try:
        s.encode('utf-16-le')
        return True
    except UnicodeEncodeError:
        return False


# jq refuses unpaired surrogate escapes (valid JSON syntax); settings put such texts in Base64.
for_jq = []
for text, expected in zip(texts, dumps):
    got = dump(json.loads(text, object_pairs_hook=Pairs))
    if got != expected:
        sys.exit('python decodes %s as %s, not %s' % (text, got, expected))
    if paired(json.dumps(json.loads(text), ensure_ascii=False)):
        for_jq.append(text)
jq = subprocess.run(['jq', '-c', '.'], input='\n'.join(for_jq), capture_output=True, text=True)
if jq.returncode != 0 or len(jq.stdout.splitlines()) != len(for_jq):
    sys.exit('jq refuses: ' + jq.stderr)
print('%d texts decoded by python, %d of them by jq' % (len(texts), len(for_jq)))
