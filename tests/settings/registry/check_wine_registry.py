#!/usr/bin/env python3
"""Checks the registry the Windows build writes and reads with Wine's own tools as the oracle:
`reg export` and `reg query /s` must show the exact layout of a saved tree, an incremental save must
change only the changed value, and keys made with `reg add` and a `regedit` import must load as
expected. Arguments: the build's wine-run.sh and the sample program."""
import os
import struct
import subprocess
import sys
import tempfile

WINE_RUN, SAMPLE = sys.argv[1], sys.argv[2]
KEY = r'Software\QkRegistryOracle'
HKCU_KEY = 'HKCU\\' + KEY


def wine(*args, check=True):
    r = subprocess.run([WINE_RUN, *args], capture_output=True, text=True, encoding='utf-8', errors='replace')
    if check and r.returncode != 0:
        sys.exit('%s failed: %s %s' % (' '.join(args), r.stdout, r.stderr))
    return r.stdout


def sample(*args):
    out = wine(SAMPLE, *args).replace('\r', '').strip().split('\n')
    return out


def export(key):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'out.reg')
        wine('reg', 'export', key, 'Z:' + path.replace('/', '\\'), '/y')
        raw = open(path, 'rb').read()
    text = raw.decode('utf-16') if raw[:2] in (b'\xff\xfe', b'\xfe\xff') else raw.decode('utf-8')
    keys, current, pending = {}, None, ''
    for line in text.replace('\r', '').split('\n'):
        if pending:
            line = pending + line.strip()
            pending = ''
        if line.endswith('\\') and not line.startswith('['):
            pending = line[:-1]
            continue
        if line.startswith('['):
            current = line[1:-1]
            keys[current] = {}
        elif current and '=' in line:
            name, value = line.split('=', 1) if line.startswith('@') else line[1:].split('"=', 1)
            keys[current][name] = value
    return {k[len('HKEY_CURRENT_USER\\' + KEY):]: v for k, v in keys.items()}


def hexb(data):
    return ','.join('%02x' % b for b in data)


TREE = ('{Dark:b1,Width:i-5,Big:l5000000000,Scale:d1.5,Name:s"hi",Blob:x"0102",Off:b0,'
        'List:[i7,{},[],s"x",{Deep:i1}],Sub:{Inner:i3},Empty:{}}')
EXPECTED = {
    '': {'b.Dark': 'dword:00000001', 'i.Width': 'dword:fffffffb',
         'l.Big': 'hex(b):' + hexb(struct.pack('<q', 5000000000)),
         'd.Scale': 'hex(b):' + hexb(struct.pack('<d', 1.5)),
         't.Name': '"hi"', 's.Blob': 'hex:01,02', 'b.Off': 'dword:00000000'},
    '\\List': {'@': '"A"', 'i.000000': 'dword:00000007', 't.000003': '"x"'},
    '\\List\\000001': {},
    '\\List\\000002': {'@': '"A"'},
    '\\List\\000004': {'i.Deep': 'dword:00000001'},
    '\\Sub': {'i.Inner': 'dword:00000003'},
}

wine('reg', 'delete', HKCU_KEY, '/f', check=False)
assert sample('write', KEY, TREE)[-1] == 'hr=00000000', 'write failed'
got = export(HKCU_KEY)
if got != EXPECTED:
    sys.exit('reg export shows\n%s\nnot\n%s' % (got, EXPECTED))
# (Wine 8 reg query prints no QWORD data; reg export above has it.)
query = wine('reg', 'query', HKCU_KEY, '/s')
for needle in ('b.Dark    REG_DWORD    0x1', 'l.Big    REG_QWORD', 't.Name    REG_SZ    hi',
               's.Blob    REG_BINARY    0102', HKCU_KEY.replace('HKCU', 'HKEY_CURRENT_USER') + '\\List\\000001'):
    if needle not in query:
        sys.exit('reg query /s lacks %r:\n%s' % (needle, query))

# An incremental save after a change writes that value only.
assert sample('update', KEY, '{Width:i99}')[-1] == 'hr=00000000'
EXPECTED['']['i.Width'] = 'dword:00000063'
got = export(HKCU_KEY)
if got != EXPECTED:
    sys.exit('after the incremental save reg export shows\n%s\nnot\n%s' % (got, EXPECTED))
assert sample('update', KEY, '{}')[-1] == 'hr=00000001', 'an unchanged tree must write nothing'

# Keys crafted with reg add and a regedit import.
wine('reg', 'delete', HKCU_KEY, '/f')
for args in (['/v', 'b.Dark', '/t', 'REG_DWORD', '/d', '7'],
             ['/v', 'x.Flag', '/t', 'REG_MULTI_SZ', '/d', 'true\\0:bool'],
             ['/v', 'x.Case', '/t', 'REG_MULTI_SZ', '/d', 'True\\0:bool'],
             ['/v', 'l.Big', '/t', 'REG_QWORD', '/d', '5000000000'],
             ['/v', 'Width', '/t', 'REG_DWORD', '/d', '12']):
    wine('reg', 'add', HKCU_KEY, *args, '/f')
wine('reg', 'add', HKCU_KEY + '\\L', '/ve', '/t', 'REG_DWORD', '/d', '4097', '/f')
wine('reg', 'add', HKCU_KEY + '\\L', '/v', 'i.000002', '/t', 'REG_DWORD', '/d', '2', '/f')
wine('reg', 'add', HKCU_KEY + '\\L', '/v', 'i.000000', '/t', 'REG_DWORD', '/d', '0', '/f')
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, 'in.reg')
    with open(path, 'w', encoding='utf-16') as f:
        f.write('Windows Registry Editor Version 5.00\r\n\r\n'
                '[HKEY_CURRENT_USER\\%s]\r\n"d.Scale"="1.5"\r\n"t.a.b"="v"\r\n\r\n'
                '[HKEY_CURRENT_USER\\%s\\D]\r\n@="array"\r\n"i.X"=dword:00000002\r\n\r\n'
                '[HKEY_CURRENT_USER\\%s\\A]\r\n@="Array"\r\n"d.000000"=hex(b):%s\r\n\r\n' %
                (KEY, KEY, KEY, hexb(struct.pack('<d', 0.25))))
    wine('regedit', '/s', 'Z:' + path.replace('/', '\\'))
loaded = sample('load', KEY)
EXPECTED_LOAD = '{A:[d0.25],D:{X:i2},L:[i0,i2],Big:l5000000000,a.b:s"v",Dark:b1,Flag:b1,Scale:d1.5,Width:i12}!'
if loaded[0] != EXPECTED_LOAD:
    sys.exit('the crafted key loads as %s, not %s' % (loaded[0], EXPECTED_LOAD))
wine('reg', 'delete', HKCU_KEY, '/f')
print('wine registry oracle: layout, incremental save and crafted loads agree')
