#!/usr/bin/env python3
"""Draws the program icon and writes toolbox.ico (256 PNG-compressed, 128, 64, 48, 32, 16 as 32-bit BMP).

The picture is a rounded square with a blue-to-teal gradient carrying a white hexagon ring
around a bold "H". Pure Python so it needs nothing beyond the standard library; the result is
committed, so this only runs when the picture changes.
"""
import math
import struct
import sys
import zlib

SIZES = [256, 128, 64, 48, 32, 16]
SS = 4  # supersampling per axis


def hexagon_dist(x, y, r):
    # Distance-like value for a flat-topped regular hexagon of circumradius r centred at 0.
    x, y = abs(x), abs(y)
    k = math.sqrt(3) / 2
    return max(y / k, (x * k + y * 0.5) / k) - r


def rounded_square_inside(x, y, half, radius):
    qx, qy = abs(x) - (half - radius), abs(y) - (half - radius)
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return math.hypot(ox, oy) + min(max(qx, qy), 0.0) - radius <= 0


def sample(u, v):
    """u, v in [-1, 1]; returns (r, g, b, a) in 0..1."""
    if not rounded_square_inside(u, v, 0.94, 0.30):
        return (0.0, 0.0, 0.0, 0.0)
    t = (u + v + 2) / 4  # diagonal gradient
    top = (0.13, 0.36, 0.86)
    bottom = (0.05, 0.70, 0.64)
    col = tuple(top[i] * (1 - t) + bottom[i] * t for i in range(3))
    d = hexagon_dist(u, v, 0.62)
    white = (1.0, 1.0, 1.0)
    if -0.12 <= d <= 0.0:
        return (*white, 1.0)
    # the letter H
    if d < -0.12:
        in_h = (abs(u + 0.2) <= 0.075 or abs(u - 0.2) <= 0.075) and abs(v) <= 0.30
        in_h = in_h or (abs(v) <= 0.06 and abs(u) <= 0.2)
        if in_h:
            return (*white, 1.0)
    return (*col, 1.0)


def render(size):
    px = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    u = ((x + (sx + 0.5) / SS) / size) * 2 - 1
                    v = ((y + (sy + 0.5) / SS) / size) * 2 - 1
                    r, g, b, a = sample(u, v)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                r, g, b = (acc[i] / acc[3] for i in range(3))
            else:
                r = g = b = 0.0
            row.append(tuple(int(round(c * 255)) for c in (r, g, b, a)))
        px.append(row)
    return px


def png(px, size):
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in px)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp(px, size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(px) for p in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b"\x00" * (mask_row * size)  # alpha carries transparency; AND mask all opaque
    return header + pixels + mask


def main(out):
    images = []
    for s in SIZES:
        px = render(s)
        images.append(png(px, s) if s == 256 else bmp(px, s))
    data = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for s, img in zip(SIZES, images):
        dim = 0 if s == 256 else s
        data += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "toolbox.ico")
