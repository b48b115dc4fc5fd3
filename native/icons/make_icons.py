#!/usr/bin/env python3
"""Writes the five icon files of this folder: plain opaque #1E6478 squares.

32x32.png, 128x128.png, 128x128@2x.png (256 by 256), icon.icns (PNG entries of 32, 128,
256 and 512 pixels) and icon.ico (PNG entries of 16, 32, 48 and 256 pixels); and the icon
group of the Windows executable, ../shell/windows/app.ico (one 32 by 32 PNG entry).
Run from anywhere: python3 native/icons/make_icons.py
"""
import os
import struct
import zlib

COLOUR = (0x1E, 0x64, 0x78, 0xFF)
HERE = os.path.dirname(os.path.abspath(__file__))


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    row = b"\x00" + bytes(COLOUR) * size  # filter type 0, then RGBA pixels
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(row * size, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def icns(entries):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data
                    for kind, data in ((k, png(s)) for k, s in entries))
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write(name, data):
    with open(os.path.normpath(os.path.join(HERE, name)), "wb") as f:
        f.write(data)


write("32x32.png", png(32))
write("128x128.png", png(128))
write("128x128@2x.png", png(256))
write("icon.icns", icns([(b"icp5", 32), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512)]))
write("icon.ico", ico([16, 32, 48, 256]))
write("../shell/windows/app.ico", ico([32]))
