"""What the security tests ask of qpdf: the encryptions to make and how qpdf judges a password."""
import re
import subprocess

CONFIGS = [  # name, user, owner, qpdf arguments after the passwords
    ("rc4-40", "u40", "o40", ["40"]),
    ("rc4-128", "u128", "o128", ["128", "--use-aes=n"]),
    ("rc4-128-V4", "u", "o", ["128", "--use-aes=n", "--force-V4"]),
    ("aes-128", "user", "owner", ["128", "--use-aes=y"]),
    ("aes-128-cleartext", "user", "owner", ["128", "--use-aes=y", "--cleartext-metadata"]),
    ("aes-128-owner-only", "", "owner", ["128", "--use-aes=y"]),
    ("aes-128-user-only", "user", "", ["128", "--use-aes=y"]),
    ("aes-256-R5", "user5", "owner5", ["256", "--force-R5"]),
    ("aes-256-R6", "user6", "owner6", ["256"]),
    ("aes-256-R6-cleartext", "user6", "owner6", ["256", "--cleartext-metadata"]),
    ("aes-256-R6-owner-only", "", "owner", ["256"]),
]


def access(path, password):
    """'owner <key>', 'user <key>' or 'none -' as qpdf sees the password."""
    shown = subprocess.run(["qpdf", "--show-encryption-key", "--show-encryption", "--password=" + password, path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, encoding="latin-1").stdout
    if "invalid password" in shown or "Incorrect password supplied" in shown:
        return "none -"
    kind = "owner" if "Supplied password is owner password" in shown else "user"
    return kind + " " + re.search(r"Encryption key = ([0-9a-f]+)", shown).group(1)


ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "b": "\b", "f": "\f"}


def literal(text, start):
    """The bytes (as hex) of the literal string opening at text[start], and where it ends."""
    out, depth, i = bytearray(), 1, start + 1
    while depth:
        c = text[i]
        i += 1
        if c == "\\":
            c = text[i]
            i += 1
            octal = re.match(r"[0-7]{1,3}", text[i - 1:])
            if octal:
                out.append(int(octal.group(0), 8) & 0xFF)
                i += len(octal.group(0)) - 1
            elif c in "\r\n":
                i += c == "\r" and text[i] == "\n"
            else:
                out += ESCAPES.get(c, c).encode("latin-1")
            continue
        depth += (c == "(") - (c == ")")
        if depth:
            out += c.encode("latin-1")
    return out.hex(), i


def first_id(trailer):
    """The first /ID string of a trailer qpdf printed, as hex."""
    at = re.search(r"/ID\s*\[\s*", trailer).end()
    if trailer[at] == "(":
        return literal(trailer, at)[0]
    return re.match(r"<([0-9a-fA-F]*)>", trailer[at:]).group(1)
