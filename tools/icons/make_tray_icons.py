#!/usr/bin/env python3
"""Draws the eight tray icons (idle, recording, transcribing, idle with the warning; each light on
dark panels and, as the `_dark` files, dark on light panels) into resources/. Usage:
make_tray_icons.py <resources folder>"""
import math
import os
import struct
import sys
import zlib

SIZE = 44  # drawn at twice the panel's 22 points


def png(path, pixels):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in pixels)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def coverage(inside, x, y):
    # 4x4 supersampling for smooth edges.
    n = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4))
    return n / 16


def microphone(x, y):
    cx = SIZE / 2
    # The capsule.
    if abs(x - cx) <= 6 and 6 <= y <= 26:
        return True
    for cy in (12, 20):
        if (x - cx) ** 2 + (y - cy) ** 2 <= 36 and (y < 12 or y > 20):
            return True
    # The cradle: an arc below the capsule.
    r = math.hypot(x - cx, y - 20)
    if 10 <= r <= 13 and y >= 20:
        return True
    # Stem and foot.
    if abs(x - cx) <= 1.5 and 33 <= y <= 38:
        return True
    if abs(x - cx) <= 7 and 37 <= y <= 39.5:
        return True
    return False


def dot(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def triangle(x, y):
    # A warning triangle in the lower right corner.
    top, bottom, left, right = 24, 42, 25, 43
    if not (top <= y <= bottom):
        return False
    half = (y - top) / (bottom - top) * (right - left) / 2
    mid = (left + right) / 2
    return mid - half <= x <= mid + half


def draw(layers):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            out = (0, 0, 0, 0)
            for shape, colour in layers:
                a = coverage(shape, x, y)
                if a > 0:
                    r, g, b = colour
                    # Later layers cover earlier ones.
                    oa = out[3] / 255
                    na = a + oa * (1 - a)
                    blend = lambda c, oc: int(round((c * a + oc * oa * (1 - a)) / na)) if na else 0
                    out = (blend(r, out[0]), blend(g, out[1]), blend(b, out[2]), int(round(na * 255)))
            row.append(out)
        rows.append(row)
    return rows


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    red, amber = (230, 57, 70), (245, 166, 35)
    for suffix, ink in (("", (240, 240, 240)), ("_dark", (30, 30, 30))):
        png(os.path.join(folder, f"tray_idle{suffix}.png"), draw([(microphone, ink)]))
        png(os.path.join(folder, f"tray_recording{suffix}.png"), draw([(microphone, ink), (dot(35, 9, 7), red)]))
        png(os.path.join(folder, f"tray_transcribing{suffix}.png"),
            draw([(lambda x, y: microphone(x + 6, y + 2), ink)] + [(dot(cx + 22, 40, 2.6), ink) for cx in (-2, 6, 14)]))
        png(os.path.join(folder, f"tray_idle_warning{suffix}.png"), draw([(microphone, ink), (triangle, amber)]))


main()
