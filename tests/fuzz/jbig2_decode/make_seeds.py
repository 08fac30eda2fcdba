#!/usr/bin/env python3
"""Writes the seeds of this target that stand for inputs the decoder must refuse quickly: pages whose
information declares about 2 GB of bitmap, and a Huffman text region whose symbol dictionary declares
millions of exported symbols it never holds. Run from anywhere; the files go to corpus/ beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def segment(number, kind, page, data, referred=()):
    head = struct.pack(">IB", number, kind) + bytes([len(referred) << 5]) + bytes(referred)
    return head + bytes([page]) + struct.pack(">I", len(data)) + data


def file_header(pages=1):
    return b"\x97JB2\r\n\x1a\n\x01" + struct.pack(">I", pages)


def page_info(width, height):
    return struct.pack(">IIII", width, height, 0, 0) + b"\x00\x00\x00"


def region_info(width, height, x=0, y=0):
    return struct.pack(">IIII", width, height, x, y) + b"\x00"


def generic_region(width, height):
    # Template 0, arithmetic coding, the nominal adaptive pixels, a few bytes of coded data.
    return region_info(width, height) + b"\x00" + bytes([3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE]) + b"\x5a" * 24


SEEDS = {
    # 32 pixels (4 bytes) a row, just under 2^29 rows: 2 GB of page, followed by a segment of filler bytes.
    "page-of-2gb-narrow.jbig2": file_header()
    + segment(1, 48, 1, page_info(32, 0x1FFFFFF0))
    + segment(2, 62, 1, b"\x1c" * 40),
    # 64 pixels a row and a quarter billion rows, with a small generic region and the end of the page.
    "page-of-2gb-with-a-region.jbig2": file_header()
    + segment(1, 48, 1, page_info(64, 0x0F777777))
    + segment(2, 38, 1, generic_region(64, 64))
    + segment(3, 49, 1, b""),
    # A Huffman symbol dictionary of no new symbols that declares 16 million exports, and a Huffman text
    # region that refers to it with a few bytes of data: its symbol ID table cannot fit in them.
    "text-region-of-16m-declared-symbols.jbig2": file_header()
    + segment(1, 48, 1, page_info(399, 400))
    + segment(2, 0, 1, struct.pack(">H", 1) + struct.pack(">II", 0xFFFF00, 0))
    + segment(3, 6, 1, region_info(399, 400) + struct.pack(">HH", 1, 0) + struct.pack(">I", 4) + b"\x77" * 32,
              referred=(2,))
    + segment(4, 49, 1, b""),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "corpus", name), "wb") as f:
            f.write(data)
