#!/usr/bin/env python3
"""Draws the tray icons and the About box pictures of QUIRN as PNG files.

The pictures are simple geometry, so they are drawn here pixel by pixel with
nothing but the standard library; re-run after changing a shape:
    tools/draw_ui_icons.py ui/resources
"""
import os
import struct
import sys
import zlib


class Canvas:
    def __init__(self, size):
        self.size = size
        self.pixels = [[(0, 0, 0, 0)] * size for _ in range(size)]

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(max(0, y0), min(self.size, y1)):
            for x in range(max(0, x0), min(self.size, x1)):
                self.pixels[y][x] = colour

    def disc(self, cx, cy, radius, colour):
        for y in range(self.size):
            for x in range(self.size):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= radius * radius:
                    self.pixels[y][x] = colour

    def line(self, x0, y0, x1, y1, width, colour):
        steps = max(abs(x1 - x0), abs(y1 - y0)) * 4 + 1
        for step in range(steps + 1):
            t = step / steps
            self.disc(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, width / 2, colour)

    def save(self, path):
        raw = b"".join(b"\0" + b"".join(struct.pack("4B", *p) for p in row) for row in self.pixels)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                      chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


FRAME = (48, 52, 60, 255)
STAND = (90, 94, 102, 255)
IDLE_SCREEN = (120, 128, 140, 255)
LIVE_SCREEN = (40, 200, 80, 255)
WHITE = (255, 255, 255, 255)
SKY = (90, 160, 230, 255)
HILL = (60, 150, 70, 255)
SUN = (250, 210, 60, 255)


def monitor(canvas, x, y, width, height, screen):
    canvas.rect(x, y, x + width, y + height, FRAME)
    border = max(1, width // 10)
    canvas.rect(x + border, y + border, x + width - border, y + height - border, screen)
    foot = max(2, width // 3)
    canvas.rect(x + (width - border * 2) // 2, y + height, x + (width + border * 2) // 2, y + height + border * 2, STAND)
    canvas.rect(x + (width - foot) // 2, y + height + border * 2, x + (width + foot) // 2,
                y + height + border * 3, STAND)


def tray_icon(live):
    canvas = Canvas(22)
    monitor(canvas, 1, 2, 20, 14, LIVE_SCREEN if live else IDLE_SCREEN)
    if live:
        # Two arrows: pictures going out, input coming in.
        canvas.line(5, 7, 16, 7, 2, WHITE)
        canvas.line(13, 4.5, 16, 7, 2, WHITE)
        canvas.line(6, 11, 17, 11, 2, WHITE)
        canvas.line(6, 11, 9, 13.5, 2, WHITE)
    else:
        canvas.rect(5, 8, 17, 10, (80, 86, 96, 255))
    return canvas


def about_screen():
    canvas = Canvas(64)
    monitor(canvas, 4, 6, 56, 40, SKY)
    canvas.disc(46, 18, 5, SUN)
    canvas.line(10, 40, 26, 24, 6, HILL)
    canvas.line(26, 24, 40, 38, 6, HILL)
    canvas.rect(9, 36, 55, 41, HILL)
    return canvas


def about_link():
    canvas = Canvas(64)
    monitor(canvas, 2, 8, 26, 20, IDLE_SCREEN)
    monitor(canvas, 36, 30, 26, 20, LIVE_SCREEN)
    canvas.line(28, 18, 40, 28, 3, FRAME)
    canvas.disc(28, 18, 3, FRAME)
    canvas.disc(40, 28, 3, FRAME)
    return canvas


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "ui/resources"
    os.makedirs(folder, exist_ok=True)
    tray_icon(False).save(os.path.join(folder, "idle.png"))
    tray_icon(True).save(os.path.join(folder, "connected.png"))
    about_screen().save(os.path.join(folder, "about-screen.png"))
    about_link().save(os.path.join(folder, "about-link.png"))


if __name__ == "__main__":
    main()
