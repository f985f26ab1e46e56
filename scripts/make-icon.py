#!/usr/bin/env python3
"""Draws the window icon, src/ui/assets/kesto-icon.png: on a dark rounded
square, the accent ring with the green dot at its upper right (the logo mark).
Run it again only to change the icon; the PNG is kept in the repository."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 512
BACKGROUND = (0x12, 0x15, 0x1C)
ACCENT = (0x5B, 0x8C, 0xFF)
OK = (0x34, 0xD3, 0x99)
CORNER = 112
MARK = 340  # the logo's size inside the square


def coverage(distance):
    """Share of a pixel inside an edge at this signed distance (negative = inside)."""
    return min(1.0, max(0.0, 0.5 - distance))


def rounded_square(x, y):
    half = SIZE / 2
    qx = abs(x - half) - (half - CORNER)
    qy = abs(y - half) - (half - CORNER)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return coverage(outside + min(max(qx, qy), 0) - CORNER)


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def pixel(x, y):
    cx = cy = SIZE / 2
    ring_radius, ring_width = 0.42 * MARK, 0.11 * MARK
    dot_offset, dot_radius = 0.399 * MARK, 0.09 * MARK
    colour = BACKGROUND
    ring = coverage(abs(math.hypot(x - cx, y - cy) - ring_radius) - ring_width / 2)
    colour = blend(colour, ACCENT, ring)
    dot = coverage(math.hypot(x - (cx + dot_offset), y - (cy - dot_offset)) - dot_radius)
    colour = blend(colour, OK, dot)
    return tuple(round(c) for c in colour) + (round(255 * rounded_square(x, y)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent.parent / "src/ui/assets/kesto-icon.png"
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            row.extend(pixel(x + 0.5, y + 0.5))
        rows.append(row)
    out.write_bytes(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
