#!/usr/bin/env python3
"""Generates the exporter's icon: a white gauge on a rounded square in the landing page's blue
gradient, as a 32x32 32-bit ICO, written out as a C++ byte array.

  tools/make_favicon.py                      rewrites src/server/favicon_data.cpp
  tools/make_favicon.py --png preview.png    also writes an 8x enlarged PNG preview
  tools/make_favicon.py --ico icon.ico       also writes the ICO file itself

The picture is computed from plain geometry with 8x8 supersampling per pixel, so the output is
the same on every run and every machine (standard library only).
"""

import argparse
import math
import pathlib
import struct
import zlib

SIZE = 32
SAMPLES = 8  # per axis, per pixel

GRADIENT_FROM = (0x6E, 0x7D, 0xFF)  # top left
GRADIENT_TO = (0x00, 0xB5, 0xE2)    # bottom right
WHITE = (0xFF, 0xFF, 0xFF)

CORNER_RADIUS = 7.0
GAUGE_CENTRE = (16.0, 18.5)
ARC_RADIUS = 10.5
ARC_WIDTH = 3.6
ARC_SWEEP = (-30.0, 210.0)  # degrees, counter-clockwise from 3 o'clock; open at the bottom
NEEDLE_ANGLE = 50.0         # degrees, pointing up and to the right
NEEDLE_LENGTH = 8.6
NEEDLE_WIDTH = 3.6
HUB_RADIUS = 3.0


def in_rounded_square(x, y):
    r = CORNER_RADIUS
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_arc(x, y):
    dx, dy = x - GAUGE_CENTRE[0], GAUGE_CENTRE[1] - y  # y up
    dist = math.hypot(dx, dy)
    if abs(dist - ARC_RADIUS) > ARC_WIDTH / 2:
        return False
    angle = math.degrees(math.atan2(dy, dx))
    if angle < -90:
        angle += 360
    lo, hi = ARC_SWEEP
    if lo <= angle <= hi:
        return True
    # Round caps at both ends of the arc.
    for end in (lo, hi):
        ex = GAUGE_CENTRE[0] + ARC_RADIUS * math.cos(math.radians(end))
        ey = GAUGE_CENTRE[1] - ARC_RADIUS * math.sin(math.radians(end))
        if math.hypot(x - ex, y - ey) <= ARC_WIDTH / 2:
            return True
    return False


def in_needle(x, y):
    dx, dy = x - GAUGE_CENTRE[0], GAUGE_CENTRE[1] - y
    ux, uy = math.cos(math.radians(NEEDLE_ANGLE)), math.sin(math.radians(NEEDLE_ANGLE))
    along = dx * ux + dy * uy
    across = abs(-dx * uy + dy * ux)
    if along < 0 or along > NEEDLE_LENGTH:
        return False
    # Tapers from full width at the hub to a blunt point.
    half = NEEDLE_WIDTH / 2 * (1 - 0.45 * along / NEEDLE_LENGTH)
    return across <= half


def in_hub(x, y):
    return math.hypot(x - GAUGE_CENTRE[0], y - GAUGE_CENTRE[1]) <= HUB_RADIUS


def in_glyph(x, y):
    return in_arc(x, y) or in_needle(x, y) or in_hub(x, y)


def pixel(px, py):
    """Straight (not premultiplied) RGBA of one pixel, py counted from the top."""
    shape = glyph = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_rounded_square(x, y):
                shape += 1
                if in_glyph(x, y):
                    glyph += 1
    if shape == 0:
        return (0, 0, 0, 0)
    t = (px + py + 1) / (2 * SIZE - 1)  # 45-degree gradient
    back = [a + (b - a) * t for a, b in zip(GRADIENT_FROM, GRADIENT_TO)]
    cover = glyph / shape
    rgb = [round(c + (w - c) * cover) for c, w in zip(back, WHITE)]
    alpha = round(255 * shape / (SAMPLES * SAMPLES))
    return (*rgb, alpha)


def render():
    return [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]


def ico_bytes(rows):
    pixels = bytearray()
    for row in reversed(rows):  # bottom row first
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask = bytearray()
    for row in reversed(rows):  # a set bit marks a fully transparent pixel
        bits = 0
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits |= 1 << (31 - x)
        mask += struct.pack(">I", bits)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    image = info + pixels + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    data = header + entry + image
    assert len(data) == 4286, len(data)
    return data


def png_bytes(rows, scale):
    """An enlarged preview over a checkerboard, so that transparency shows."""
    raw = bytearray()
    for y in range(SIZE * scale):
        raw.append(0)
        for x in range(SIZE * scale):
            r, g, b, a = rows[y // scale][x // scale]
            check = 0xCC if ((x // 8) + (y // 8)) % 2 else 0x99
            raw += bytes(round(c * a / 255 + check * (1 - a / 255)) for c in (r, g, b))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    side = SIZE * scale
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def cpp_source(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    body = "\n".join(lines)
    return f"""// Generated by tools/make_favicon.py; edit the tool, not this file.
#include "server/favicon_data.h"

namespace qm::server {{

const unsigned char kFaviconIco[kFaviconIcoSize] = {{
{body}
}};

}}  // namespace qm::server
"""


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(root / "src/server/favicon_data.cpp"))
    parser.add_argument("--png", help="write an enlarged PNG preview here")
    parser.add_argument("--ico", help="write the ICO file here")
    args = parser.parse_args()
    rows = render()
    data = ico_bytes(rows)
    pathlib.Path(args.out).write_text(cpp_source(data))
    if args.png:
        pathlib.Path(args.png).write_bytes(png_bytes(rows, 8))
    if args.ico:
        pathlib.Path(args.ico).write_bytes(data)


if __name__ == "__main__":
    main()
