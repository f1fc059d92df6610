#!/usr/bin/env python3
"""Draws the Kestrelon product icons (a kestrel in a rounded square) into production/, and the development build's
About icon (the same bird on blue) into development/.

Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.ico and icon.icns; development/128x128.png. icon.icon and Assets.car are
macOS build products that cannot be made here; the configuration still names them for packaging on macOS.
"""
import os, struct, zlib

def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]; xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit

def rounded_square(x, y, r=0.2):
    cx = min(max(x, r), 1 - r); cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 0 <= x <= 1 and 0 <= y <= 1

# A kestrel in flight, in unit coordinates (y down): body, swept wings and a tail.
BIRD = [
    [(0.50, 0.26), (0.56, 0.33), (0.56, 0.50), (0.53, 0.70), (0.50, 0.76), (0.47, 0.70), (0.44, 0.50), (0.44, 0.33)],
    [(0.45, 0.40), (0.12, 0.30), (0.20, 0.40), (0.30, 0.47), (0.45, 0.52)],
    [(0.55, 0.40), (0.88, 0.30), (0.80, 0.40), (0.70, 0.47), (0.55, 0.52)],
    [(0.47, 0.68), (0.40, 0.84), (0.50, 0.80), (0.60, 0.84), (0.53, 0.68)],
]
EYE = (0.50, 0.31, 0.018)

PRODUCTION = ((0xd9, 0x6a, 0x2b), (0x8a, 0x3b, 0x12))
DEVELOPMENT = ((0x2b, 0x7a, 0xd9), (0x12, 0x3b, 0x8a))

def pixel(x, y, palette=PRODUCTION):
    if not rounded_square(x, y):
        return None
    t = y
    top, bottom = palette
    bg = tuple(int(top[i] * (1 - t) + bottom[i] * t) for i in range(3))
    if any(inside_polygon(x, y, p) for p in BIRD):
        ex, ey, er = EYE
        if (x - ex) ** 2 + (y - ey) ** 2 <= er * er:
            return (0x2a, 0x1a, 0x10)
        return (0xfb, 0xf4, 0xea)
    return bg

def render(size, samples=4, palette=PRODUCTION):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = pixel((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size, palette)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            n = samples * samples
            a = acc[3] // n
            if a:
                covered = acc[3] // 255
                row += bytes((acc[0] // covered, acc[1] // covered, acc[2] // covered, a))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows

def png(rows, size):
    raw = b"".join(b"\0" + r for r in rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""; data = b""
    for size, blob in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data

def icns(images):
    body = b"".join(kind + struct.pack(">I", len(blob) + 8) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "production")
os.makedirs(here, exist_ok=True)
pngs = {s: png(render(s), s) for s in (16, 32, 128, 256, 512)}
for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
    with open(os.path.join(here, name), "wb") as f:
        f.write(pngs[size])
with open(os.path.join(here, "icon.ico"), "wb") as f:
    f.write(ico([(16, pngs[16]), (32, pngs[32]), (256, pngs[256])]))
with open(os.path.join(here, "icon.icns"), "wb") as f:
    f.write(icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]))

development = os.path.join(os.path.dirname(os.path.abspath(__file__)), "development")
os.makedirs(development, exist_ok=True)
with open(os.path.join(development, "128x128.png"), "wb") as f:
    f.write(png(render(128, palette=DEVELOPMENT), 128))
