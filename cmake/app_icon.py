#!/usr/bin/env python3
"""Draws the program icon, a disc of concentric coloured rings, as a PNG.

Usage: app_icon.py OUT.png [SIZE]
Only the standard library: the PNG is written by hand (zlib-compressed RGBA).
"""
import colorsys
import math
import struct
import sys
import zlib


def ring_colour(r):
    # Hue runs from red at the centre through the spectrum to violet at the rim;
    # brightness pulses a little from ring to ring.
    rings = 9
    k = min(rings - 1, int(r * rings))
    hue = 0.8 * k / (rings - 1)
    light = 0.55 + 0.35 * (0.5 + 0.5 * math.cos(k * 1.7))
    return colorsys.hsv_to_rgb(hue, 0.85, light)


def pixel(x, y, size):
    c = (size - 1) / 2.0
    d = math.hypot(x - c, y - c) / (size / 2.0)
    if d > 1.0:
        return (0, 0, 0, 0)
    rings = 9
    frac = (d * rings) % 1.0
    # A thin dark gap between rings, soft edge at the rim.
    gap = 1.0 if 0.08 < frac < 0.92 else 0.35
    alpha = max(0.0, min(1.0, (1.0 - d) * size / 2.0))
    r, g, b = ring_colour(d)
    return (int(255 * r * gap), int(255 * g * gap), int(255 * b * gap), int(255 * alpha))


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(pixel(x, y, size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
