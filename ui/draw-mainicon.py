#!/usr/bin/env python3
# draw-mainicon.py - draws the program's 32x32, 16-colour icon as mainicon.xpm
# A small Huffman tree: the root, a merged node, and three leaves.
import math
import sys

SIZE = 32
PALETTE = {  # the 16 colours of the classic icon palette, one unused
    ' ': 'None', '.': '#000000', 'w': '#FFFFFF', 's': '#C0C0C0', 'g': '#808080',
    'n': '#000080', 'b': '#0000FF', 'r': '#FF0000', 'm': '#800000',
    'y': '#FFFF00', 'o': '#808000', 'G': '#008000', 'l': '#00FF00',
    't': '#008080', 'a': '#00FFFF',
}

px = [[' '] * SIZE for _ in range(SIZE)]


def put(x, y, c):
    if 0 <= x < SIZE and 0 <= y < SIZE:
        px[y][x] = c


def line(x0, y0, x1, y1, c, width=2):
    steps = max(abs(x1 - x0), abs(y1 - y0)) * 4
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        y = y0 + (y1 - y0) * i / steps
        for dx in range(width):
            for dy in range(width):
                put(int(round(x - 0.5)) + dx, int(round(y - 0.5)) + dy, c)


def disc(cx, cy, r, fill, light):
    for y in range(SIZE):
        for x in range(SIZE):
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
            if d <= r:
                put(x, y, '.')
            if d <= r - 1.2:
                put(x, y, fill)
            if math.hypot(x + 0.5 - (cx - r / 3), y + 0.5 - (cy - r / 3)) <= r / 3.2 and d <= r - 1.2:
                put(x, y, light)


def leaf(x0, y0, w, h, fill, light, dark):
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            edge = x in (x0, x0 + w - 1) or y in (y0, y0 + h - 1)
            put(x, y, '.' if edge else fill)
    for x in range(x0 + 1, x0 + w - 1):
        put(x, y0 + 1, light)
    for y in range(y0 + 1, y0 + h - 1):
        put(x0 + 1, y, light)
        put(x0 + w - 2, y, dark)
    for x in range(x0 + 2, x0 + w - 1):
        put(x, y0 + h - 2, dark)


# branches first, nodes over them
line(16, 6, 6, 14, '.')
line(16, 6, 23, 16, '.')
line(23, 16, 15, 24, '.')
line(23, 16, 27, 24, '.')
disc(16, 5.5, 5, 'n', 'b')
disc(23, 16.5, 3.6, 'b', 'a')
leaf(1, 13, 10, 10, 'r', 'w', 'm')
leaf(10, 23, 9, 9, 'l', 'w', 'G')
leaf(22, 23, 9, 9, 'y', 'w', 'o')

used = sorted({c for row in px for c in row})
out = ['/* XPM */', 'static const char* const MAINICON[] = {',
       f'"{SIZE} {SIZE} {len(used)} 1",']
out += [f'"{c} c {PALETTE[c]}",' for c in used]
out += ['"' + ''.join(row) + '",' for row in px]
out[-1] = out[-1].rstrip(',')
out.append('};')
sys.stdout.write('\n'.join(out) + '\n')
