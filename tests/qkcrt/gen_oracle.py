#!/usr/bin/env python3
"""Writes the expected results of the runtime's converters and parsers, computed by Python's own codecs,
datetime and float arithmetic, as a C++ include for the tests."""
import datetime
import random
import struct
import sys

rng = random.Random(20261214)
out = []


def c_bytes(b):
    return '"' + ''.join('\\x%02x' % x for x in b) + '"', len(b)


def c_units(u):
    return '{' + ', '.join('0x%04X' % x for x in u) + '}', len(u)


def units_of(s):
    data = s.encode('utf-16-le', 'surrogatepass')
    return list(struct.unpack('<%dH' % (len(data) // 2), data))


# ---- UTF-8 <-> UTF-16 over well-formed text ----
texts = ['', 'A', 'Hello, world', 'caf\u00e9', '\u20ac100', '\u00ff\u0100\u07ff\u0800\uffff',
         '\U0001F600', 'a\U00010000b\U0010FFFFc', '\u65e5\u672c\u8a9e', '\ufeffBOM first',
         'mixed \u00e4\u00f6\u00fc \u0391\u03b2\u03b3 \u0436 \u05d0 \u0627 \u4e2d \U0001D11E']
for _ in range(300):
    n = rng.randint(1, 24)
    cps = []
    for _ in range(n):
        r = rng.random()
        if r < 0.3:
            cps.append(rng.randint(1, 0x7F))
        elif r < 0.5:
            cps.append(rng.randint(0x80, 0x7FF))
        elif r < 0.8:
            c = rng.randint(0x800, 0xFFFF)
            while 0xD800 <= c <= 0xDFFF or c == 0xFEFF:
                c = rng.randint(0x800, 0xFFFF)
            cps.append(c)
        else:
            cps.append(rng.randint(0x10000, 0x10FFFF))
    texts.append(''.join(map(chr, cps)))
out.append('struct UtfCase { const char* utf8; int utf8Length; char16_t utf16[64]; int utf16Length; };')
out.append('static const UtfCase kUtfCases[] = {')
for t in texts:
    b, bl = c_bytes(t.encode('utf-8'))
    u, ul = c_units(units_of(t))
    out.append('  {%s, %d, %s, %d},' % (b, bl, u, ul))
out.append('};')

# Lone surrogates through the "surrogatepass" codec: three bytes each.
lone = ['\ud800', 'a\udc00b', '\udbff\ud800', '\udfff\U0001F600\ud801']
out.append('static const UtfCase kLoneSurrogateCases[] = {')
for t in lone:
    b, bl = c_bytes(t.encode('utf-8', 'surrogatepass'))
    u, ul = c_units(units_of(t))
    out.append('  {%s, %d, %s, %d},' % (b, bl, u, ul))
out.append('};')

# ---- Calendar split of FILETIME values ----
epoch = datetime.datetime(1601, 1, 1)
stamps = [0, 1, 9999, 10000, 864000000000 - 1, 864000000000]
fixed = [datetime.datetime(1601, 12, 31, 23, 59, 59, 999000), datetime.datetime(1700, 2, 28),
         datetime.datetime(1700, 3, 1), datetime.datetime(1900, 2, 28, 12), datetime.datetime(1900, 3, 1),
         datetime.datetime(2000, 2, 29, 13, 45, 10), datetime.datetime(2000, 12, 31, 23, 59, 59),
         datetime.datetime(2001, 1, 1), datetime.datetime(2024, 2, 29, 6, 7, 8, 9000),
         datetime.datetime(2100, 3, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999000)]
for d in fixed:
    delta = d - epoch
    stamps.append((delta.days * 86400 + delta.seconds) * 10000000 + delta.microseconds * 10)
for _ in range(200):
    stamps.append(rng.randint(0, (datetime.datetime(9999, 12, 31) - epoch).days * 864000000000))
out.append('struct CalendarCase { uint64_t value; uint16_t y, mo, d, wd, h, mi, s, ms; };')
out.append('static const CalendarCase kCalendarCases[] = {')
for v in stamps:
    d = epoch + datetime.timedelta(microseconds=v // 10)
    wd = (d.weekday() + 1) % 7  # Python: Monday 0; here Sunday 0
    out.append('  {%dull, %d, %d, %d, %d, %d, %d, %d, %d},' % (
        v, d.year, d.month, d.day, wd, d.hour, d.minute, d.second, d.microsecond // 1000))
out.append('};')


# ---- Numbers: a Python model of the parsers' arithmetic (IEEE doubles, 32-bit wrapping) ----
def c_double(v):
    if v != v:
        return 'NAN'
    if v in (float('inf'), float('-inf')):
        return 'HUGE_VAL' if v > 0 else '-HUGE_VAL'
    return float.hex(v)


def skip_blanks_and_sign(s):
    """Index after leading blanks (9-13 and 32) and one sign, and whether the sign was '-'."""
    i = 0
    while i < len(s) and (s[i] == ' ' or '\t' <= s[i] <= '\r'):
        i += 1
    neg = False
    if i < len(s) and s[i] in '+-':
        neg = s[i] == '-'
        i += 1
    return i, neg


def model_double(s, allow_exp):
    i, neg = skip_blanks_and_sign(s)
    value, found = 0.0, False
    while i < len(s) and s[i].isdigit():
        value = value * 10 + int(s[i])
        found = True
        i += 1
    if i < len(s) and s[i] == '.':
        found = True
        i += 1
        total, div = 0.0, 1.0
        while i < len(s) and s[i].isdigit():
            if div < 1e300:
                total = total * 10 + int(s[i])
                div *= 10
            i += 1
        value += total / div
    if not found:
        return (-0.0 if neg else 0.0), -i
    if allow_exp and i < len(s) and s[i] in 'DEde':
        i += 1
        eneg = False
        if i < len(s) and s[i] in '+-':
            eneg = s[i] == '-'
            i += 1
        while i < len(s) and s[i] == '0':
            i += 1
        e, k = 0, 0
        while k < 3 and i < len(s) and s[i].isdigit():
            e = e * 10 + int(s[i])
            i += 1
            k += 1
        for _ in range(e):
            value = value / 10 if eneg else value * 10
    return (-value if neg else value), i


double_inputs = ['0', '1', '-1', '+2.5', '  -12.5e2', '.5', '.', '-', 'abc', '3.14159', '1e3', '1E-3',
                 '2.5d2', '7D+4', '1e0005', '1e1234', '123456789012345678901234567890', '0.1', '0.2',
                 '0.30000000000000004', '1.7976931348623157e308', '9e-400', '4.9e-324', '\t\n42x',
                 '12.34.56', '1.5e', '6.02214076e23', '-0.0', '0.' + '1' * 400]
for _ in range(150):
    mant = str(rng.randint(0, 10 ** rng.randint(1, 17)))
    frac = str(rng.randint(0, 10 ** rng.randint(0, 12))) if rng.random() < 0.7 else ''
    s = ('-' if rng.random() < 0.3 else '') + mant + ('.' + frac if frac else '')
    if rng.random() < 0.5:
        s += 'eE'[rng.randint(0, 1)] + rng.choice(['', '-', '+']) + str(rng.randint(0, 320))
    double_inputs.append(s)
out.append('struct DoubleCase { const char16_t* text; bool exponent; double value; int end; };')
out.append('static const DoubleCase kDoubleCases[] = {')
for s in double_inputs:
    for allow in (True, False):
        v, e = model_double(s, allow)
        esc = ''.join(c if c.isalnum() or c in ' .+-' else '\\%03o' % ord(c) for c in s)
        out.append('  {u"%s", %s, %s, %d},' % (esc, 'true' if allow else 'false', c_double(v), e))
out.append('};')
# Python's own float() must agree closely wherever the text is a plain decimal number.
out.append('struct FloatCase { const char16_t* text; double value; };')
out.append('static const FloatCase kPythonFloatCases[] = {')
for s in ['0.1', '123.456', '-987.125', '1e10', '2.5e-3', '42', '0.000001', '99999.99999']:
    out.append('  {u"%s", %s},' % (s, c_double(float(s))))
out.append('};')


def model_int(s):
    i, neg = skip_blanks_and_sign(s)
    digit = False
    while i < len(s) and s[i] == '0':
        digit = True
        i += 1
    v, k = 0, 0
    while k < 10 and i < len(s) and s[i].isdigit():
        v = (v * 10 + int(s[i])) & 0xFFFFFFFF
        digit = True
        i += 1
        k += 1
    if neg:
        v = (-v) & 0xFFFFFFFF
    if v >= 0x80000000:
        v -= 0x100000000
    return v, (i if digit else -i)


int_inputs = ['007', '-', '+', '12345678901', '4294967295', '4294967296', '-2147483648', '2147483648',
              '  \t-42abc', '000000000000000123', '', 'x', '0', '-0', '99999999999999']
for _ in range(100):
    int_inputs.append(rng.choice(['', ' ', '  ']) + rng.choice(['', '-', '+']) + '0' * rng.randint(0, 3) +
                      str(rng.randint(0, 10 ** rng.randint(1, 14))))
out.append('struct IntCase { const char16_t* text; int32_t value; int end; };')
out.append('static const IntCase kIntCases[] = {')
for s in int_inputs:
    v, e = model_int(s)
    esc = s.replace('\t', '\\011')
    out.append('  {u"%s", %d, %d},' % (esc, v, e) if v != -2147483648 else
               '  {u"%s", INT32_MIN, %d},' % (esc, e))
out.append('};')


# ---- Hexadecimal and decimal prefixes: Python's int() of the digits the parsers may read ----
hex_inputs = ['1aZ', '123456789', 'FFff', 'g', '', 'deadBEEF', '0000000012', 'abcdefABCDEF', '7fffffff']
for _ in range(60):
    hex_inputs.append(''.join(rng.choice('0123456789abcdefABCDEFxyz') for _ in range(rng.randint(0, 12))))
out.append('struct PrefixCase { const char16_t* text; uint32_t count; uint32_t value; uint32_t consumed; };')
out.append('static const PrefixCase kHexCases[] = {')
for t in hex_inputs:
    for count in (len(t), 3, 100):
        n = 0
        while n < min(count, 8, len(t)) and t[n] in '0123456789abcdefABCDEF':
            n += 1
        out.append('  {u"%s", %d, %du, %d},' % (t, count, int(t[:n], 16) if n else 0, n))
out.append('};')
dec_inputs = ['42x', '4294967296', '12345678901', '', 'x1', '0007', '9999999999']
for _ in range(60):
    dec_inputs.append(''.join(rng.choice('0123456789x') for _ in range(rng.randint(0, 14))))
out.append('static const PrefixCase kDecimalCases[] = {')
for t in dec_inputs:
    for count in (len(t), 4, 100):
        n = 0
        while n < min(count, 10, len(t)) and t[n].isdigit():
            n += 1
        out.append('  {u"%s", %d, %du, %d},' % (t, count, (int(t[:n]) if n else 0) & 0xFFFFFFFF, n))
out.append('};')

# ---- Date patterns: an independent conversion by regular expression (the first row that matches wins) ----
import re
rows = [('yyyy', '%Y'), ('yy', '%y'), ('mmmm', '%B'), ('mmm', '%b'), ('mm', '%m'), ('m', '%m'),
        ('dddd', '%A'), ('ddd', '%a'), ('dd', '%d'), ('d', '%e'), ('HH', '%H'), ('H', '%H'), ('hh', '%H'),
        ('h', '%H'), ('MM', '%M'), ('M', '%M'), ('SS', '%S'), ('S', '%S'), ('ss', '%S'), ('s', '%S')]
table = dict(rows)
token = re.compile('|'.join(p for p, _ in rows))
patterns = ['dd.mm.yyyy HH:MM', 'd/m/yy', 'y', 'yyy', 'ddddd', 'hh:mm:ss', 'MMMM']
for _ in range(150):
    patterns.append(''.join(rng.choice('ymdHhMSs.:/ -ymdyx') for _ in range(rng.randint(1, 14))))
out.append('struct DatePatternCase { const char16_t* pattern; const char16_t* strftime; };')
out.append('static const DatePatternCase kDatePatternCases[] = {')
for pat in patterns:
    conv = token.sub(lambda m: table[m.group(0)], pat)
    out.append('  {u"%s", u"%s"},' % (pat, conv))
out.append('};')


# ---- The ANSI code page (Windows-1252) as Python's cp1252 codec reads it ----
out.append('static const char16_t kCp1252[256] = {')
row = []
for b in range(256):
    try:
        u = ord(bytes([b]).decode('cp1252'))
    except UnicodeDecodeError:
        u = b  # undefined in the standard table: the system maps these to the same control code
    row.append('0x%04X' % u)
out.append('  ' + ', '.join(row))
out.append('};')

with open(sys.argv[1], 'w') as f:
    f.write('// Generated by gen_oracle.py; do not edit.\n#pragma once\n#include <cmath>\n#include <cstdint>\n')
    f.write('\n'.join(out))
    f.write('\n')
