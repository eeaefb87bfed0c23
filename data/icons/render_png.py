#!/usr/bin/env python3
"""Renders quirn.svg's few rectangles into the 48 px PNG the icon theme wants
for fixed-size folders. Run again after changing the SVG (or replace both
files with a drawn icon of the same names)."""
import re
import struct
import sys
import zlib

SIZE = 48
SAMPLES = 4  # per axis, for smooth rounded corners


def rectangles(svg_text):
    for match in re.finditer(r'<rect ([^>]*)/>', svg_text):
        attributes = dict(re.findall(r'(\w+)="([^"]*)"', match.group(1)))
        colour = attributes['fill'].lstrip('#')
        yield (float(attributes['x']), float(attributes['y']), float(attributes['width']),
               float(attributes['height']), float(attributes.get('rx', 0)),
               tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4)))


def inside(px, py, rect):
    x, y, width, height, radius, _ = rect
    if not (x <= px < x + width and y <= py < y + height):
        return False
    cx = min(max(px, x + radius), x + width - radius)
    cy = min(max(py, y + radius), y + height - radius)
    return (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2


def render(rects):
    rows = []
    for row in range(SIZE):
        line = bytearray([0])
        for column in range(SIZE):
            red = green = blue = alpha = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px = column + (sx + 0.5) / SAMPLES
                    py = row + (sy + 0.5) / SAMPLES
                    colour = None
                    for rect in rects:
                        if inside(px, py, rect):
                            colour = rect[5]
                    if colour:
                        red += colour[0]; green += colour[1]; blue += colour[2]; alpha += 1
            if alpha:
                line += bytes([round(red / alpha), round(green / alpha), round(blue / alpha),
                               round(255 * alpha / SAMPLES ** 2)])
            else:
                line += bytes(4)
        rows.append(bytes(line))
    return b''.join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))


def main(source, target):
    pixels = render(list(rectangles(open(source).read())))
    header = struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0)
    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(pixels, 9)) +
           chunk(b'IEND', b''))
    open(target, 'wb').write(png)


if __name__ == '__main__':
    main(*sys.argv[1:3])
