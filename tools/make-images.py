#!/usr/bin/env python3
"""Writes the program's pictures into resources/:

  ICON/128.png    the application icon, 64 x 64 RGBA: a camera lens on a blue tile
  BITMAP/346.bmp  36 x 36, 24-bit: a loudspeaker (the sound button)
  BITMAP/348.bmp  1440 x 40, 24-bit: 36 cells of 40 x 40, four per symbol in the
                  order up, down, left, right, up-left, up-right, down-left,
                  down-right, circle; per symbol a normal grey picture, then
                  highlighted, pressed and light variants. The preview window
                  takes cells 0, 4, 8, 12 and 32.

Pure Python (no imaging library): shapes are tested per sub-sample and the
coverage blends the colour into the background, so edges are smooth.
"""
import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'resources')
SUB = 4  # sub-samples per pixel side


class Canvas:
    def __init__(self, w, h, bg):
        self.w, self.h = w, h
        self.px = [[list(bg) for _ in range(w)] for _ in range(h)]

    def draw(self, inside, colour, box=None):
        x0, y0, x1, y1 = box or (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.w, int(math.ceil(x1))), min(self.h, int(math.ceil(y1)))
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for sy in range(SUB):
                    for sx in range(SUB):
                        if inside(x + (sx + 0.5) / SUB, y + (sy + 0.5) / SUB):
                            hits += 1
                if hits:
                    a = hits / (SUB * SUB)
                    p = self.px[y][x]
                    for i in range(len(colour)):
                        p[i] = round(p[i] * (1 - a) + colour[i] * a)


def polygon(points):
    def inside(x, y):
        c = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                c = not c
        return c
    return inside


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r0, r1, a0=-math.pi, a1=math.pi):
    def inside(x, y):
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if not (r0 * r0 <= d2 <= r1 * r1):
            return False
        a = math.atan2(y - cy, x - cx)
        return a0 <= a <= a1
    return inside


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def bmp24(canvas):
    row = canvas.w * 3
    pad = (4 - row % 4) % 4
    data = bytearray()
    for y in range(canvas.h - 1, -1, -1):  # bottom-up
        for x in range(canvas.w):
            r, g, b = canvas.px[y][x][:3]
            data += bytes((b, g, r))
        data += b'\0' * pad
    header = struct.pack('<2sIHHI', b'BM', 54 + len(data), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, canvas.w, canvas.h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + info + bytes(data)


def png_rgba(canvas):
    raw = bytearray()
    for y in range(canvas.h):
        raw.append(0)
        for x in range(canvas.w):
            raw += bytes(canvas.px[y][x])

    def chunk(tag, body):
        c = struct.pack('>I', len(body)) + tag + body
        return c + struct.pack('>I', zlib.crc32(tag + body) & 0xFFFFFFFF)

    ihdr = struct.pack('>IIBBBBB', canvas.w, canvas.h, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) +
            chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))


def speaker():
    c = Canvas(36, 36, (240, 240, 240))
    ink = (40, 40, 40)
    c.draw(rounded_rect(4, 13, 11, 23, 1), ink)
    c.draw(polygon([(10, 13), (19, 5), (19, 31), (10, 23)]), ink)
    for r in (6, 11):
        c.draw(ring(20, 18, r, r + 2.2, -math.pi / 3.2, math.pi / 3.2), (0, 102, 204))
    return c


def arrow_points(angle, scale):
    # An upward arrow around the cell centre, turned by `angle` (clockwise, radians).
    base = [(0, -14), (13, 0), (5, 0), (5, 13), (-5, 13), (-5, 0), (-13, 0)]
    ca, sa = math.cos(angle), math.sin(angle)
    return [(20 + scale * (x * ca - y * sa), 20 + scale * (x * sa + y * ca)) for x, y in base]


def direction_strip():
    c = Canvas(1440, 40, (240, 240, 240))
    variants = [(120, 120, 120), (0, 120, 215), (0, 84, 153), (200, 200, 200)]
    d = math.pi / 4
    symbols = [0, 4 * d, 6 * d, 2 * d, 7 * d, d, 5 * d, 3 * d, None]
    cell = 0
    for angle in symbols:
        for colour in variants:
            ox = cell * 40
            frame = (ox, 0, ox + 40, 40)
            c.draw(lambda x, y, ox=ox: rounded_rect(1, 1, 39, 39, 5)(x - ox, y),
                   (228, 228, 228), frame)
            if angle is None:
                shape = ring(20, 20, 8, 13)
                c.draw(lambda x, y, ox=ox, s=shape: s(x - ox, y), colour, frame)
                c.draw(lambda x, y, ox=ox: disc(20, 20, 4)(x - ox, y), colour, frame)
            else:
                shape = polygon(arrow_points(angle, 1.0 if angle % (2 * d) == 0 else 0.9))
                c.draw(lambda x, y, ox=ox, s=shape: s(x - ox, y), colour, frame)
            cell += 1
    assert cell == 36
    return c


def icon():
    c = Canvas(64, 64, (0, 0, 0, 0))
    c.draw(rounded_rect(2, 2, 62, 62, 12), (0, 96, 170, 255))
    c.draw(disc(32, 32, 20), (235, 240, 245, 255))
    c.draw(disc(32, 32, 13), (30, 40, 55, 255))
    c.draw(disc(32, 32, 7), (60, 130, 200, 255))
    c.draw(disc(28, 28, 2.5), (255, 255, 255, 255))
    c.draw(disc(50, 13, 3), (220, 40, 40, 255))
    return c


def write(path, data):
    with open(os.path.join(ROOT, path), 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    write('ICON/128.png', png_rgba(icon()))
    write('BITMAP/346.bmp', bmp24(speaker()))
    write('BITMAP/348.bmp', bmp24(direction_strip()))
