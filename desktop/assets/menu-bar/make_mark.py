#!/usr/bin/env python3
"""Draws the menu-bar mark: the kestrel of the product icon, black on transparency.

Writes mark.png (88x88, 8-bit grey and alpha: the compiled-in template image) and
kestrelon-menu-bar-symbolic.svg (the same bird as a symbolic icon, which icon themes recolour for light and
dark panels).
"""
import os, struct, zlib

# The bird of ../icons/make_icons.py, in unit coordinates (y down): body, swept wings and a tail.
BIRD = [
    [(0.50, 0.26), (0.56, 0.33), (0.56, 0.50), (0.53, 0.70), (0.50, 0.76), (0.47, 0.70), (0.44, 0.50), (0.44, 0.33)],
    [(0.45, 0.40), (0.12, 0.30), (0.20, 0.40), (0.30, 0.47), (0.45, 0.52)],
    [(0.55, 0.40), (0.88, 0.30), (0.80, 0.40), (0.70, 0.47), (0.55, 0.52)],
    [(0.47, 0.68), (0.40, 0.84), (0.50, 0.80), (0.60, 0.84), (0.53, 0.68)],
]
# The mark fills its square: the bird spans 0.12..0.88 across and 0.26..0.84 down.
SCALE, DX, DY = 1 / 0.80, -0.10, -0.15
SHAPES = [[((x + DX) * SCALE, (y + DY) * SCALE) for x, y in poly] for poly in BIRD]

def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]; xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit

def png(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            hits = sum(
                any(inside_polygon((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size, p)
                    for p in SHAPES)
                for sx in range(samples) for sy in range(samples))
            row += bytes([0, round(255 * hits / (samples * samples))])
        rows.append(bytes(row))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    header = struct.pack(">IIBBBBB", size, size, 8, 4, 0, 0, 0)  # 8-bit grey with alpha
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))

def svg():
    paths = " ".join("M" + " L".join(f"{x * 16:.2f} {y * 16:.2f}" for x, y in p) + " Z" for p in SHAPES)
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">\n'
            f'  <path fill="#2e3436" d="{paths}"/>\n</svg>\n')

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "mark.png"), "wb") as f:
    f.write(png(88))
with open(os.path.join(here, "kestrelon-menu-bar-symbolic.svg"), "w") as f:
    f.write(svg())
