#!/usr/bin/env python3
"""Differential oracle for the object parser.

Writes a PDF whose objects are a generated table of PDF values (names with escapes, strings with every
escape and line-end form, hex strings, numbers at the limits, deep nesting, references, damaged tails),
asks qpdf for each object (`qpdf --show-object=N`), and writes a C++ include with the file's bytes and,
per object, the byte range of its value and qpdf's value in a canonical text form:
  null true false | i:<decimal> | r:<%.10g> | n:<hex bytes> | s:<hex bytes> | N G R | [a b] | <<key value ...>>
(dictionary keys sorted by their bytes) or "!" when qpdf could not read the object.
Usage: gen_qpdf_oracle.py <output.inc>
"""
import re
import subprocess
import sys
import tempfile
import os


def table():
    objs = []
    add = objs.append
    # Names.
    for n in [b"/lime#20Green", b"/paired#28#29parentheses", b"/The_Key_of_F#23_Minor", b"/A#42", b"/#41#42#43",
              b"/a#2fb", b"/a#2Fb", b"/x#7e", b"/\xc3\x9cmlaut", b"/a.b-c+d", b"/1", b"/#80#ff", b"/Type",
              b"/Foo#20Bar", b"/A#4", b"/A#G", b"/A#", b"/A##41", b"/A#4#41", b"/" + b"n" * 200, b"/a;b:c",
              b"/x#5Cy", b"/q\\r", b"/Page", b"/FlateDecode", b"/#20", b"/a#0Ab", b"/~!@$^&*_=|", b"/A#00B",
              b"/Name#7B#7D", b"/a#2Db", b"/#2F", b"/Ab#43d", b"/#ff#FE", b"/Resources", b"/ab#", b"/\x7f"]:
        add(n)
    # Literal strings: escapes, octal, line ends, continuations, nesting, raw bytes.
    for s in [b"(plain)", b"()", b"(\\n\\r\\t\\b\\f)", b"(\\\\ \\( \\))", b"(\\q\\x\\9)", b"(\\1)", b"(\\12)",
              b"(\\123)", b"(\\1234)", b"(\\777)", b"(\\0053)", b"(\\08)", b"(a\rb)", b"(a\nb)", b"(a\r\nb)",
              b"(a\r\rb)", b"(a\n\rb)", b"(a\n\nb)", b"(a\\\rb)", b"(a\\\nb)", b"(a\\\r\nb)", b"(a\\\n\nb)",
              b"(\\1\rX)", b"(\\1\nX)", b"(\\1\r\nX)", b"(\\12\rX)", b"(\\123\rX)", b"(a(b)c)", b"(a(b(c)d)e)",
              b"(a\\(b)", b"(a\\)b)", b"(\x80\x81\xfe\xff)", b"(tab\there)", b"(%nocomment)", b"(\x00\x01)",
              b"(" + b"x" * 600 + b")", b"(\\\r)", b"(end\\\n)", b"(\\(\\(\\()", b"(\\\\n)", b"(a\\\r\rb)",
              b"(\\7\\77\\377\\400)", b"(\r\n\r\n)", b"((()))", b"(\\)\\()", b"(\\\n\n)"]:
        add(s)
    # Hexadecimal strings.
    for h in [b"<414>", b"<41 42>", b"< 4 1 4 2 >", b"<>", b"< >", b"<4\r\n1>", b"<abcdef>", b"<ABCDEF0>",
              b"<0>", b"<00>", b"<9>", b"<\t6 1\x0c6 2>", b"<" + b"ab" * 300 + b">", b"<FEFF00410042>"]:
        add(h)
    # Integers at and past the limits.
    for i in [b"0", b"-0", b"+0", b"1", b"-1", b"+17", b"00012", b"2147483647", b"2147483648", b"-2147483647",
              b"-2147483648", b"-2147483649", b"4294967295", b"4294967296", b"9223372036854775807",
              b"-9223372036854775807", b"-9223372036854775808", b"9223372036854775806", b"1000000000000",
              b"9223372036854775808", b"-9223372036854775809", b"99999999999999999999", b"--5", b"-+5"]:
        add(i)
    # Reals.
    for r in [b"1.5", b"3.", b".5", b"-.5", b"+.5", b"0.0", b"-0.0", b"123456.789", b"0.000001",
              b"1.000000000000001", b"3.14159265358979323846", b"12345678901234567.5", b"-123.456",
              b"0.1234567890123456789012345", b"2147483647.5", b"-2147483648.25", b"9007199254740993.0",
              b"0.00000000000000000001", b"1." + b"0" * 40 + b"1", b"100.00", b"-.0", b"5.", b".0", b"-7.25",
              b"0.333333333333333333333", b"65535.99999",
              b"12345678901234567890.5", b"9223372036854775808.0", b"-9223372036854775809.5", b"2.718281828459045235360287",
              b"0.1000000000000000055511151231257827021181583404541015625", b"123456789012345678901234567890.25"]:
        add(r)
    # Booleans, null, keywords.
    for k in [b"true", b"false", b"null"]:
        add(k)
    # Arrays.
    for a in [b"[]", b"[ ]", b"[1 2 3]", b"[1 0 R 2 0 R]", b"[1 2 R]", b"[[[[[1]]]]]", b"[/a(b)<63>4 5.5]",
              b"[true false null]", b"[1 0 R 999 0 R]", b"[-1 -2 R]", b"[0 0 R]", b"[1 65535 R]",
              b"[<<>> [] ()]", b"[1[2[3]4]5]", b"[/A/B/C]", b"[(a)(b)]",
              b"[" * 100 + b"0" + b"]" * 100, b"[" + b" ".join(b"%d" % i for i in range(300)) + b"]",
              b"[3 0 R 4 0 R 5 0 R]", b"[1 0 R 2]", b"[1.5 0 R]"]:
        add(a)
    # Dictionaries.
    for d in [b"<<>>", b"<< /A 1 >>", b"<< /A 1 /B [1 2] /C << /D (x) >> >>", b"<< /K 1 /K 2 >>",
              b"<< /R 1 0 R /S 2 0 R >>", b"<</A#20B 1/C#23 2>>", b"<< /Type /Page /Parent 2 0 R >>",
              b"<< /A << /B << /C << /D 1 >> >> >> >>", b"<< /A [] /B <<>> /C () /D <> >>",
              b"<< /A true /B false /C null >>", b"<< /Z 1 /A 2 /M 3 >>", b"<< /A 1 0 R /B 2 0 R /C 999 0 R >>",
              b"<< /Length 10 /Filter /FlateDecode >>", b"<< /A -1 /B -2.5 /C 2147483648 >>",
              b"<<" * 60 + b"/K 1" + b">>" * 60, b"<</a 1/b 2/c 3/d 4/e 5/f 6/g 7/h 8>>"]:
        add(d)
    # Damaged syntax.
    for x in [b"<< /A 1 2 /B 3 >>", b"<< 1 2 >>", b"[ 1 obj 2 ]", b"<< /A [1 2", b"[1 2", b"<< /A 1 /B",
              b"(abc", b"<41", b"[1 2 ] ]", b"<< /A 1 >> >>", b"[1 2x 3]", b"<< /A (x) /B >>", b"<4G>",
              b"[ /A R ]", b"<< /A 1 R >>", b"[1 2 3 R]", b"<< [1] /A 1 >>", b"<< /A >>", b"[ << /A ] >>",
              b"[1e-05 0 0 1 0 0]", b"[1.5e3 2]", b"<< /A 1.5e3 /B 2 >>", b"<< /M [1e-05 0] /B [0 0 1 1] >>",
              b"[12345678901234567890.5 1]", b"[<4G> 1]"]:
        add(x)
    return objs


def parse_qpdf(text):
    """Parses qpdf's unparsed object into the canonical form."""
    pos = 0
    ws = b" \t\r\n\x0c\x00"

    def skip():
        nonlocal pos
        while pos < len(text) and text[pos] in ws:
            pos += 1

    def value():
        nonlocal pos
        skip()
        c = text[pos:pos + 1]
        if text.startswith(b"<<", pos):
            pos += 2
            entries = []
            while True:
                skip()
                if text.startswith(b">>", pos):
                    pos += 2
                    break
                k = value()
                v = value()
                entries.append((k, v))
            entries.sort(key=lambda e: e[0])
            return "<<" + " ".join(k + " " + v for k, v in entries) + ">>"
        if c == b"[":
            pos += 1
            items = []
            while True:
                skip()
                if text[pos:pos + 1] == b"]":
                    pos += 1
                    break
                items.append(value())
            return "[" + " ".join(items) + "]"
        if c == b"/":
            m = re.compile(rb"/([^\s/\[\]<>(){}%]*)").match(text, pos)
            pos = m.end()
            raw = m.group(1)
            out = re.sub(rb"#([0-9A-Fa-f]{2})", lambda g: bytes([int(g.group(1), 16)]), raw)
            return "n:" + out.hex()
        if c == b"(":
            pos += 1
            depth = 1
            out = bytearray()
            while True:
                b = text[pos]
                pos += 1
                if b == 0x5C:
                    e = text[pos]
                    pos += 1
                    if e in b"01234567":
                        digits = bytes([e])
                        while len(digits) < 3 and text[pos] in b"01234567":
                            digits += bytes([text[pos]])
                            pos += 1
                        out.append(int(digits, 8) & 0xFF)
                    else:
                        out.append({ord("n"): 10, ord("r"): 13, ord("t"): 9, ord("b"): 8, ord("f"): 12}.get(e, e))
                    continue
                if b == ord("("):
                    depth += 1
                elif b == ord(")"):
                    depth -= 1
                    if depth == 0:
                        break
                out.append(b)
            return "s:" + bytes(out).hex()
        if c == b"<":
            end = text.index(b">", pos)
            digits = re.sub(rb"\s", b"", text[pos + 1:end])
            if len(digits) % 2:
                digits += b"0"
            pos = end + 1
            return "s:" + bytes.fromhex(digits.decode()).hex()
        m = re.compile(rb"(\d+) (\d+) R").match(text, pos)
        if m:
            pos = m.end()
            return "%d %d R" % (int(m.group(1)), int(m.group(2)))
        m = re.compile(rb"[^\s/\[\]<>(){}%]+").match(text, pos)
        pos = m.end()
        word = m.group(0).decode()
        if word in ("null", "true", "false"):
            return word
        if not re.fullmatch(r"[+-]?[\d.]+", word):
            return "k:" + word
        if re.fullmatch(r"[+-]?\d+", word):
            return "i:%d" % int(word)
        return "r:%.10g" % float(word)

    return value()


def main():
    objs = table()
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    ranges = []
    bodies = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [] /Count 0 >>"] + objs
    for i, body in enumerate(bodies):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1)
        ranges.append((len(out), len(out) + len(body)))
        out += body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(bodies) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(bodies) + 1, xref)

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "objects.pdf")
        with open(path, "wb") as f:
            f.write(out)
        for number in range(3, len(bodies) + 1):
            r = subprocess.run(["qpdf", "--show-object=%d" % number, path], capture_output=True)
            text = r.stdout.strip()
            try:
                canonical = "!" if r.returncode not in (0, 3) or not text else parse_qpdf(text)
            except (ValueError, IndexError, AttributeError):
                canonical = "?" + text.decode("latin-1")[:60]
            start, end = ranges[number - 1]
            rows.append((start, end, canonical))

    with open(sys.argv[1], "w") as f:
        f.write("// Generated by gen_qpdf_oracle.py: a PDF of %d objects and qpdf's reading of each.\n" % len(rows))
        f.write("static const unsigned char kOracleFile[] = {\n")
        for i in range(0, len(out), 24):
            f.write("".join("%d," % b for b in out[i:i + 24]) + "\n")
        f.write("};\n")
        f.write("static const OracleRow kOracleRows[] = {\n")
        for start, end, canonical in rows:
            f.write('    {%d, %d, "%s"},\n' % (start, end, canonical))
        f.write("};\n")


if __name__ == "__main__":
    main()
