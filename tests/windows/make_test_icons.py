#!/usr/bin/env python3
"""Writes the icon files the Windows icon tests compile in, one per kind of icon the loader must handle.

Usage: make_test_icons.py OUTPUT_FOLDER

red.ico    a 16 x 16 blue image and a 32 x 32 opaque red one: the loader must pick the 32 x 32 one
mask.ico   32 x 32 green with alpha 0 everywhere; its mask is 0 (opaque) in the top half only
alpha.ico  32 x 32 with alpha 128 in the left half and 0 in the right; its mask says transparent everywhere
mono.ico   32 x 32 with 1 bit per pixel: a monochrome icon
"""
import struct
import sys
from pathlib import Path


def mask_rows(width, height, transparent):
    """The AND mask, bottom row first, each row padded to 4 bytes; transparent(x, y) sets the bit."""
    stride = ((width + 31) // 32) * 4
    data = bytearray()
    for y in reversed(range(height)):
        row = bytearray(stride)
        for x in range(width):
            if transparent(x, y):
                row[x // 8] |= 0x80 >> (x % 8)
        data += row
    return bytes(data)


def dib_32(width, height, bgra, transparent):
    """An icon image: BITMAPINFOHEADER (height doubled for the mask), BGRA rows bottom up, then the mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in reversed(range(height)):
        for x in range(width):
            pixels += bytes(bgra(x, y))
    return header + bytes(pixels) + mask_rows(width, height, transparent)


def dib_1(width, height, black):
    """A monochrome icon image: two palette entries, the XOR bits, then the mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 1, 0, 0, 0, 0, 2, 0)
    palette = bytes([0, 0, 0, 0, 255, 255, 255, 0])
    xor = mask_rows(width, height, lambda x, y: not black(x, y))
    return header + palette + xor + mask_rows(width, height, lambda x, y: False)


def ico(images):
    """images: (width, height, bit count, colour count, data)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, height, bits, colours, data in images:
        out += struct.pack("<BBBBHHII", width % 256, height % 256, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    for *_, data in images:
        out += data
    return out


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    never = lambda x, y: False
    icons = {
        "red.ico": [
            (16, 16, 32, 0, dib_32(16, 16, lambda x, y: (255, 0, 0, 255), never)),
            (32, 32, 32, 0, dib_32(32, 32, lambda x, y: (0, 0, 255, 255), never)),
        ],
        "mask.ico": [(32, 32, 32, 0, dib_32(32, 32, lambda x, y: (0, 255, 0, 0), lambda x, y: y >= 16))],
        "alpha.ico": [
            (32, 32, 32, 0, dib_32(32, 32, lambda x, y: (0, 0, 200, 128 if x < 16 else 0), lambda x, y: True))
        ],
        "mono.ico": [(32, 32, 1, 2, dib_1(32, 32, lambda x, y: (x + y) % 2 == 0))],
    }
    for name, images in icons.items():
        (folder / name).write_bytes(ico(images))


if __name__ == "__main__":
    main()
