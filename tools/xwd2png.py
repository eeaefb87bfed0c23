#!/usr/bin/env python3
"""Converts a 24/32-bit TrueColor xwd screen dump (xwd -root) into a PNG,
optionally cropped, with nothing but the standard library.

    xwd -root -silent | tools/xwd2png.py out.png [x y width height]
"""
import struct
import sys
import zlib


def read_xwd(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = fields[0:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    colour_count = fields[19]
    if bits_per_pixel not in (24, 32) or depth < 24:
        raise SystemExit("only 24/32-bit TrueColor dumps are handled")
    pixel_bytes = bits_per_pixel // 8
    offset = header_size + colour_count * 12
    order = "<" if byte_order == 0 else ">"
    shifts = [(mask & -mask).bit_length() - 1 for mask in (red_mask, green_mask, blue_mask)]
    rows = []
    for y in range(height):
        start = offset + y * bytes_per_line
        line = data[start:start + width * pixel_bytes]
        if pixel_bytes == 3:
            line = b"".join(line[i:i + 3] + b"\0" if order == "<" else b"\0" + line[i:i + 3]
                            for i in range(0, len(line), 3))
        values = struct.unpack(order + "%dI" % width, line)
        rows.append([tuple((value >> shift) & 0xFF for shift in shifts) for value in values])
    return rows


def write_png(path, rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\0" + bytes(channel for pixel in row for channel in pixel) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    rows = read_xwd(sys.stdin.buffer.read())
    if len(sys.argv) == 6:
        x, y, width, height = (int(value) for value in sys.argv[2:6])
        rows = [row[x:x + width] for row in rows[y:y + height]]
    write_png(sys.argv[1], rows)


if __name__ == "__main__":
    main()
