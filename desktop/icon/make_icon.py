#!/usr/bin/env python3
"""Draws the program icon (four coloured plies under a nozzle) as desktop/app.png and desktop/app.ico."""
import struct
import sys
import zlib
from pathlib import Path

SS = 4  # samples per pixel side


def hex_rgb(h):
    return tuple(int(h[i:i + 2], 16) for i in (1, 3, 5))


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


PLIES = [  # (width, top y, colour) on the 256 grid, bottom ply first
    (168, 174, "#f97316"),
    (136, 144, "#38bdf8"),
    (104, 114, "#34d399"),
    (72, 84, "#e879f9"),
]


def sample(x, y):
    """Colour (r, g, b, a) at a point of the 256 x 256 design."""
    if not in_round_rect(x, y, 8, 8, 248, 248, 48):
        return (0, 0, 0, 0)
    if not in_round_rect(x, y, 12, 12, 244, 244, 44):
        return hex_rgb("#334155") + (255,)
    for width, top, colour in PLIES:
        left = 128 - width / 2
        if in_round_rect(x, y, left, top, left + width, top + 22, 11):
            return hex_rgb(colour) + (255,)
    if in_round_rect(x, y, 98, 20, 158, 48, 6) or in_triangle(x, y, (112, 46), (144, 46), (128, 70)):
        return hex_rgb("#e2e8f0") + (255,)
    t = (y - 12) / 232
    top, bottom = hex_rgb("#1e293b"), hex_rgb("#0f172a")
    return tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(3)) + (255,)


def render(size):
    scale = 256 / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = sample((px + (sx + 0.5) / SS) * scale, (py + (sy + 0.5) / SS) * scale)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if acc[3]:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(v for r, g, b, a in row for v in (b, g, r, a)) for row in reversed(rows))
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    return header + pixels + mask


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = []
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs.append(data)
    return out + b"".join(blobs)


def main():
    here = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    big = render(256)
    (here / "app.png").write_bytes(png(big))
    images = [(s, dib(render(s) if s != 256 else big)) for s in (16, 24, 32, 48, 64, 128, 256)]
    (here / "app.ico").write_bytes(ico(images))


if __name__ == "__main__":
    main()
