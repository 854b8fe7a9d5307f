#!/usr/bin/env python3
"""Draws the host's packaged box art (the default cover and the remote-session
covers) as PNG files. The pictures are simple geometric icons on a gradient, so
they can be regenerated from this script alone: python3 make_artwork.py OUTDIR
[NAME...] (all of them without names).
"""
import math
import os
import struct
import sys
import zlib

W, H = 600, 800

# name -> (top colour, bottom colour, icon)
COVERS = {
    "box.png": ((40, 44, 84), (18, 20, 36), "quill"),
    "desktop.png": ((44, 64, 92), (16, 24, 36), "desktop"),
    "steam.png": ((30, 50, 80), (12, 20, 34), "library"),
    "input_only.png": ((34, 70, 74), (14, 28, 30), "keyboard"),
    "terminate.png": ((96, 34, 40), (36, 12, 16), "cross"),
    "remote-session/resume.png": ((30, 80, 56), (10, 30, 22), "play"),
    "remote-session/disconnect-remote-monitor.png": ((80, 62, 30), (30, 22, 10), "monitor-off"),
    "remote-session/disconnect-remote-input.png": ((80, 62, 30), (30, 22, 10), "keyboard-off"),
    "remote-session/terminate.png": ((96, 34, 40), (36, 12, 16), "cross"),
    "remote-session/remote-monitor.png": ((40, 60, 100), (14, 22, 40), "monitor"),
    "remote-session/remote-input.png": ((34, 70, 74), (14, 28, 30), "keyboard"),
}

FG = (236, 238, 245)


def canvas(top, bottom):
    rows = []
    for y in range(H):
        t = y / (H - 1)
        c = tuple(int(top[i] * (1 - t) + bottom[i] * t) for i in range(3))
        rows.append(bytearray(bytes(c) * W))
    return rows


def put(rows, x, y, colour, alpha=1.0):
    if 0 <= x < W and 0 <= y < H:
        row = rows[y]
        i = 3 * x
        for k in range(3):
            row[i + k] = int(row[i + k] * (1 - alpha) + colour[k] * alpha)


def fill(rows, inside, colour, box=(0, 0, W, H)):
    """Fills the pixels whose centre passes inside(x, y), 4x4 supersampled."""
    x0, y0, x1, y1 = box
    for y in range(max(0, y0), min(H, y1)):
        for x in range(max(0, x0), min(W, x1)):
            hits = 0
            for sy in range(4):
                for sx in range(4):
                    if inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4):
                        hits += 1
            if hits:
                put(rows, x, y, colour, hits / 16)


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def frame(x0, y0, x1, y1, t):
    outer, inner = rect(x0, y0, x1, y1), rect(x0 + t, y0 + t, x1 - t, y1 - t)
    return lambda x, y: outer(x, y) and not inner(x, y)


def segment(ax, ay, bx, by, t):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        k = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (ax + k * dx), y - (ay + k * dy)) <= t / 2
    return inside


def triangle(p, q, r):
    def side(a, b, x, y):
        return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])

    def inside(x, y):
        s1, s2, s3 = side(p, q, x, y), side(q, r, x, y), side(r, p, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


CX, CY = W / 2, H * 0.45


def icon(name):
    if name == "play":
        return triangle((CX - 90, CY - 120), (CX - 90, CY + 120), (CX + 120, CY))
    if name == "cross":
        return union(segment(CX - 110, CY - 110, CX + 110, CY + 110, 44),
                     segment(CX + 110, CY - 110, CX - 110, CY + 110, 44))
    if name in ("monitor", "monitor-off"):
        shape = union(frame(CX - 170, CY - 120, CX + 170, CY + 100, 22),
                      rect(CX - 16, CY + 100, CX + 16, CY + 150),
                      rect(CX - 90, CY + 150, CX + 90, CY + 170))
        return union(shape, segment(CX - 200, CY + 190, CX + 200, CY - 160, 26)) if name == "monitor-off" else shape
    if name in ("keyboard", "keyboard-off"):
        keys = [rect(CX - 170 + 50 * i + 6, CY - 70 + 50 * j + 6, CX - 170 + 50 * (i + 1) - 6, CY - 70 + 50 * (j + 1) - 6)
                for i in range(7) for j in range(2)]
        shape = union(frame(CX - 190, CY - 90, CX + 190, CY + 110, 16),
                      rect(CX - 110, CY + 42, CX + 110, CY + 80), *keys)
        return union(shape, segment(CX - 210, CY + 170, CX + 210, CY - 150, 26)) if name == "keyboard-off" else shape
    if name == "desktop":
        # a screen with two windows on it
        return union(frame(CX - 170, CY - 120, CX + 170, CY + 100, 22),
                     frame(CX - 130, CY - 80, CX + 10, CY + 20, 10), rect(CX - 130, CY - 80, CX + 10, CY - 62),
                     frame(CX - 30, CY - 40, CX + 130, CY + 70, 10), rect(CX - 30, CY - 40, CX + 130, CY - 22),
                     rect(CX - 16, CY + 100, CX + 16, CY + 150),
                     rect(CX - 90, CY + 150, CX + 90, CY + 170))
    if name == "library":
        return union(*[rect(CX - 150 + 64 * i, CY - 130 + (i % 2) * 20, CX - 150 + 64 * i + 44, CY + 130) for i in range(5)])
    # quill: a feather's vane and its shaft
    vane = lambda x, y: (((x - CX) * math.cos(0.6) + (y - CY) * math.sin(0.6)) / 70) ** 2 + \
        ((-(x - CX) * math.sin(0.6) + (y - CY) * math.cos(0.6)) / 190) ** 2 <= 1
    return union(vane, segment(CX - 40, CY + 60, CX - 150, CY + 230, 12))


def png(rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    wanted = set(sys.argv[2:]) or set(COVERS)
    for name, (top, bottom, kind) in COVERS.items():
        if name not in wanted:
            continue
        rows = canvas(top, bottom)
        fill(rows, icon(kind), FG, (int(CX - 260), int(CY - 260), int(CX + 260), int(CY + 260)))
        fill(rows, rect(60, H - 90, W - 60, H - 84), FG)
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as f:
            f.write(png(rows))


if __name__ == "__main__":
    main()
