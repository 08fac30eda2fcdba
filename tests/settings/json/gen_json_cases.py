#!/usr/bin/env python3
"""Writes JSON documents and the values Python's json module decodes from them, as a C++ include.

Each case is the document's text and a canonical dump of the decoded value (the dump the test builds
from the reader's tree): n, t, f, d:<double bits>, s:<UTF-16 units>, [a,b], {name:value}. Documents
Python rejects carry the dump the lenient reader must give instead (null where the fault lies)."""
import json
import math
import random
import struct
import sys

rng = random.Random(20261214)


def units(s):
    return s.encode('utf-16-le', 'surrogatepass').hex()


def dump(v):
    if v is None:
        return 'n'
    if v is True:
        return 't'
    if v is False:
        return 'f'
    if isinstance(v, (int, float)):
        if v == 0:
            return 'd:0'
        return 'd:%016x' % struct.unpack('<Q', struct.pack('<d', float(v)))[0]
    if isinstance(v, str):
        return 's:' + units(v)
    if isinstance(v, list) and not isinstance(v, Pairs):
        return '[' + ','.join(dump(x) for x in v) + ']'
    return '{' + ','.join(units(k) + ':' + dump(x) for k, x in v) + '}'


class Pairs(list):
    pass


def decode(text):
    return json.loads(text, object_pairs_hook=Pairs)


STRING_UNITS = ['a', 'Z', ' ', '"', '\\', '/', '\b', '\f', '\n', '\r', '\t', '\x01', '\x1f', '\x7f',
                '\u00e9', '\u20ac', '\ud83d\ude00', '\ud800', '\udfff', '\uffff', ':', ',', '[', '}', '#']


def random_string():
    return ''.join(rng.choice(STRING_UNITS) for _ in range(rng.randint(0, 6)))


def escape_text(s):
    """A JSON string for s, escaping each character in one of the ways JSON allows."""
    out = []
    for ch in s:
        o = ord(ch)
        simple = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t'}
        if ch in simple and rng.random() < 0.7:
            out.append(simple[ch])
        elif o < 32 or ch in '"\\' or 0xd800 <= o <= 0xdfff or rng.random() < 0.2:
            out.append('\\u%04x' % o if rng.random() < 0.5 else '\\u%04X' % o)
        elif ch == '/' and rng.random() < 0.5:
            out.append('\\/')
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


NUMBERS = ['0', '-0', '1', '-1', '7', '2147483647', '-2147483648', '4294967296', '9007199254740993',
           '9223372036854775807', '-9223372036854775808', '18446744073709551615', '1e308', '1.7976931348623157e308',
           '-1.7976931348623157E+308', '5e-324', '2.2250738585072014e-308', '1e-400', '1e400', '-1e400',
           '0.1', '0.30000000000000004', '1.5', '-12.25e-3', '123456789012345678901234567890',
           '0.000001', '1E2', '1e+2', '0e5', '0.0', '3.141592653589793']


def random_number():
    if rng.random() < 0.5:
        return rng.choice(NUMBERS)
    d = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
    if math.isnan(d) or math.isinf(d):
        d = 0.5
    return repr(d).replace('inf', '1e400')


def ws():
    return rng.choice(['', '', ' ', '\n', '\t', '\r\n  '])


def random_value(depth):
    k = rng.random()
    if depth < 6 and k < 0.25:
        return '[' + ws() + (',' + ws()).join(random_value(depth + 1) for _ in range(rng.randint(0, 4))) + ws() + ']'
    if depth < 6 and k < 0.5:
        members = [escape_text(random_string()) + ws() + ':' + ws() + random_value(depth + 1)
                   for _ in range(rng.randint(0, 4))]
        return '{' + ws() + (',' + ws()).join(members) + ws() + '}'
    if k < 0.65:
        return escape_text(random_string())
    if k < 0.85:
        return random_number()
    return rng.choice(['true', 'false', 'null'])


def cases():
    out = []
    fixed = ['[]', '{}', ' [ ] ', '["C:\\\\"]', '{"a\\\\":"\\\\\\""}', '["\\ud83d\\ude00","\\ud800x","\\udc00"]',
             '[' * 64 + ']' * 64, '{"a":{"b":{"c":[1,{"d":[true]}]}}}']
    for doc in fixed:
        out.append((doc, dump(decode(doc))))
    while len(out) < 400:
        top = random_value(0)
        if top[0] not in '[{':
            top = '[' + top + ']'
        doc = ws() + top + ws()
        out.append((doc, dump(decode(doc))))
    # Faults the lenient reader answers with null in the faulty place; Python refuses them all.
    bad_elements = ['True', 'nul', 'NULL', '08', '00', '1e', '1e+', '-', '+', '--1', "'x'", '{"a"}',
                    '1.2.3', 'x', '0x1G', '1e5.0']
    for bad in bad_elements:
        doc = '[1,' + bad + ',3]'
        try:
            decode(doc)
            raise SystemExit('python accepts ' + doc)
        except json.JSONDecodeError:
            pass
        out.append((doc, '[%s,n,%s]' % (dump(1), dump(3))))
    # A top-level scalar is valid JSON but never a settings document: the reader gives null.
    for doc in ['1', '"a"', 'true', 'null']:
        out.append((doc, 'n'))
    bad_tops = ['', '[1,2', '{"a":1', '[1]]x', '[1] // after', '{"a":1} x',
                '\u00e9[1]', '[,:]', '{"a":1,2}', '[1,"a":2]']
    for doc in bad_tops:
        try:
            decode(doc)
            raise SystemExit('python accepts ' + doc)
        except json.JSONDecodeError:
            pass
        out.append((doc, 'n'))
    return out


def main():
    lines = ['// Generated by gen_json_cases.py: JSON documents and the values Python decodes.',
             'struct JsonCase { const char16_t* text; int length; const char* dump; };',
             'static const JsonCase kJsonCases[] = {']
    for doc, d in cases():
        n = len(doc.encode('utf-16-le', 'surrogatepass')) // 2
        body = ''.join('\\x%04x' % u for u in struct.unpack('<%dH' % n, doc.encode('utf-16-le', 'surrogatepass')))
        lines.append('    {u"%s", %d, "%s"},' % (body, n, d))
    lines.append('};')
    with open(sys.argv[1], 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == "__main__":
    main()
