#!/usr/bin/env python3
"""Draws the application icon (a prompt on a rounded tile) at the sizes the shell and the desktop
use, as PNG files in web/public/icons/. Run by hand when the design changes; the files are kept."""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web", "public", "icons")
TILE = (14, 116, 196)      # the dark theme's accent, a little deeper
TILE_EDGE = (9, 78, 140)
INK = (255, 255, 255)


def coverage(size, x, y):
    """How much of pixel (x, y) each part covers, by 4x4 supersampling: (tile, edge, ink)."""
    tile = edge = ink = 0
    r = size * 0.22
    for sy in range(4):
        for sx in range(4):
            px = (x + (sx + 0.5) / 4) / size
            py = (y + (sy + 0.5) / 4) / size
            # rounded square inset by 1/16
            m = 1 / 16
            cx = min(max(px, m + r / size), 1 - m - r / size)
            cy = min(max(py, m + r / size), 1 - m - r / size)
            d = ((px - cx) ** 2 + (py - cy) ** 2) ** 0.5 * size
            if d > r:
                continue
            tile += 1
            if d > r - max(1.0, size / 32):
                edge += 1
            # ">" chevron: two strokes meeting at (0.48, 0.5)
            w = 0.075
            for (x0, y0, x1, y1) in ((0.25, 0.3, 0.48, 0.5), (0.48, 0.5, 0.25, 0.7)):
                vx, vy = x1 - x0, y1 - y0
                t = max(0.0, min(1.0, ((px - x0) * vx + (py - y0) * vy) / (vx * vx + vy * vy)))
                if ((px - x0 - t * vx) ** 2 + (py - y0 - t * vy) ** 2) ** 0.5 < w / 2 + 0.005:
                    ink += 1
                    break
            else:
                # "_" underscore
                if 0.53 <= px <= 0.76 and 0.64 <= py <= 0.72:
                    ink += 1
    return tile / 16, edge / 16, ink / 16


def png(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            tile, edge, ink = coverage(size, x, y)
            if tile == 0:
                row += bytes(4)
                continue
            base = [TILE[i] + (TILE_EDGE[i] - TILE[i]) * (edge / tile) for i in range(3)]
            f = ink / tile
            rgb = [round(base[i] * (1 - f) + INK[i] * f) for i in range(3)]
            row += bytes(rgb + [round(255 * tile)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(png(size))
