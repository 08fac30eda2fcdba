#!/usr/bin/env python3
"""Differential check of the crypto primitives: our tool against hashlib and `openssl enc` over random keys,
lengths and feeding pieces. Usage: differential.py <qk_crypto_tool>"""
import hashlib
import os
import random
import subprocess
import sys

from rc4_reference import rc4

tool = sys.argv[1]
rng = random.Random(int.from_bytes(os.urandom(4), "little"))


def run(args, data):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def openssl_enc(cipher, key, iv, data, decrypt):
    args = ["openssl", "enc", "-" + cipher, "-K", key.hex(), "-nopad"]
    if iv is not None:
        args += ["-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return run(args, data)


def rand_len():
    return rng.choice([0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, rng.randrange(0, 5000)])


failures = 0


def check(what, ours, theirs):
    global failures
    if ours != theirs:
        failures += 1
        print("MISMATCH", what, ours.hex()[:64], theirs.hex()[:64])


for _ in range(12):
    data = os.urandom(rand_len())
    piece = rng.choice([1, 3, 63, 64, 65, 127, 1000, 1 << 20])
    for name in ["md5", "sha256", "sha256-shaext", "sha256-avx2", "sha256-ssse3", "sha256-portable", "sha384",
                 "sha512"]:
        algo = name.split("-")[0]
        check(f"{name} len={len(data)} piece={piece}", run([tool, name, str(piece)], data),
              hashlib.new(algo, data).digest())

for _ in range(12):
    data = os.urandom(rand_len())
    key = os.urandom(rng.choice([5, 7, 16, 32, 256]))
    piece = rng.choice([1, 7, 64, 4096])
    # openssl 3 keeps RC4 in its legacy provider, with fixed key sizes (rc4-40, rc4); python RC4 for the rest.
    theirs = None
    if len(key) in (5, 16):
        cipher = "rc4-40" if len(key) == 5 else "rc4"
        args = ["openssl", "enc", "-" + cipher, "-K", key.hex(), "-provider", "legacy", "-provider", "default"]
        try:
            theirs = run(args, data)
        except subprocess.CalledProcessError:
            theirs = None
    if theirs is None:
        theirs = rc4(key, data)
    check(f"rc4 keylen={len(key)} len={len(data)} piece={piece}", run([tool, "rc4", str(piece), key.hex()], data),
          theirs)

for _ in range(10):
    bits = rng.choice([128, 192, 256])
    key, iv = os.urandom(bits // 8), os.urandom(16)
    data = os.urandom(rand_len() & ~15)
    piece = rng.choice([1, 2, 7, 8, 9, 1000])
    cipher = f"aes-{bits}-cbc"
    expected_enc = openssl_enc(cipher, key, iv, data, False)
    expected_dec = openssl_enc(cipher, key, iv, data, True)
    for suffix in ["", "-portable"]:
        check(f"{cipher} enc{suffix} len={len(data)}",
              run([tool, "aes-cbc-enc" + suffix, str(piece), key.hex(), iv.hex()], data), expected_enc)
        check(f"{cipher} dec{suffix} len={len(data)}",
              run([tool, "aes-cbc-dec" + suffix, str(piece), key.hex(), iv.hex()], data), expected_dec)

print("failures:", failures)
sys.exit(1 if failures else 0)
