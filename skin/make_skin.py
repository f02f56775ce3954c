#!/usr/bin/env python3
"""Draws the skin of Vellimar: the background pictures of its windows and the pictures of its
buttons, as 24-bit PNG files beside this script.

Only the Python standard library is used, so the pictures come out the same on every machine:

    python3 skin/make_skin.py            # writes the pictures into skin/
    python3 skin/make_skin.py --check    # fails when a committed picture differs from a fresh one

Every background picture holds the key colour at pixel (1,1) and in the corner pixels that lie
outside the window; the window cuts those pixels away. Nothing else in a picture has that colour.
Shapes are drawn from distance functions, with the edge pixels blended by their coverage.
"""

import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

KEY = (255, 0, 255)
WINDOW = (0xE1, 0xED, 0xAA)
HEADER_TOP = (0xC4, 0xDB, 0x7C)
OUTLINE = (0x7F, 0x9C, 0x3F)
HIGHLIGHT = (0xF3, 0xF8, 0xDC)
PANEL = (0xEB, 0xF3, 0xC8)
PANEL_EDGE = (0xB3, 0xCB, 0x74)
WELL = (0xD5, 0xE7, 0x9B)
WELL_EDGE = (0xA5, 0xC1, 0x62)
PHOTO = (0xF5, 0xF9, 0xE6)
INK = (0x5B, 0x76, 0x25)
LIT_EDGE = (0x4F, 0x82, 0xD0)
CLOSE_LIT = (0xC0, 0x39, 0x2B)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


class Canvas:
    def __init__(self, width, height, colour):
        self.w = width
        self.h = height
        self.px = [list(colour) for _ in range(width * height)]

    def get(self, x, y):
        return self.px[y * self.w + x]

    def set(self, x, y, colour):
        self.px[y * self.w + x] = list(colour)

    def paint(self, sdf, box, colour, alpha=1.0):
        """Blends `colour` (a colour or a function of (x, y)) over the pixels of `box` whose
        centres the shape covers, by coverage clamp(0.5 - distance)."""
        x0, y0, x1, y1 = box
        for y in range(max(0, int(y0)), min(self.h, int(math.ceil(y1)))):
            for x in range(max(0, int(x0)), min(self.w, int(math.ceil(x1)))):
                d = sdf(x + 0.5, y + 0.5)
                cover = 0.5 - d
                if cover <= 0.0:
                    continue
                if cover > 1.0:
                    cover = 1.0
                c = colour(x, y) if callable(colour) else colour
                p = self.px[y * self.w + x]
                t = cover * alpha
                p[0] += (c[0] - p[0]) * t
                p[1] += (c[1] - p[1]) * t
                p[2] += (c[2] - p[2]) * t

    def rgb_rows(self):
        rows = []
        for y in range(self.h):
            row = bytearray()
            for x in range(self.w):
                p = self.px[y * self.w + x]
                row.extend(max(0, min(255, int(round(v)))) for v in p)
            rows.append(bytes(row))
        return rows


def png_bytes(canvas):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in canvas.rgb_rows())
    header = struct.pack(">IIBBBBB", canvas.w, canvas.h, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


# Distance functions (negative inside).

def rounded_rect(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
    bx, by = (x1 - x0) / 2.0, (y1 - y0) / 2.0

    def sdf(x, y):
        qx = abs(x - cx) - bx + r
        qy = abs(y - cy) - by + r
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r
    return sdf


def ring(shape, width):
    return lambda x, y: abs(shape(x, y) + width / 2.0) - width / 2.0


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def strokes(polylines, width):
    """Union of round-capped strokes along polylines."""
    segments = []
    for line in polylines:
        for i in range(len(line) - 1):
            segments.append(line[i] + line[i + 1])
    half = width / 2.0

    def sdf(x, y):
        return min(segment_distance(x, y, *s) for s in segments) - half
    return sdf


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def arc_points(cx, cy, r, start_deg, end_deg, steps=10):
    return [(cx + r * math.cos(math.radians(start_deg + (end_deg - start_deg) * i / steps)),
             cy + r * math.sin(math.radians(start_deg + (end_deg - start_deg) * i / steps)))
            for i in range(steps + 1)]


def bbox_of(polylines, pad):
    xs = [p[0] for line in polylines for p in line]
    ys = [p[1] for line in polylines for p in line]
    return (min(xs) - pad, min(ys) - pad, max(xs) + pad, max(ys) + pad)


# The product's name drawn as strokes, letters in a unit box (x 0..width, y 0..1, y down).
LETTERS = {
    "V": (0.9, [[(0, 0), (0.45, 1), (0.9, 0)]]),
    "E": (0.7, [[(0.7, 0), (0, 0), (0, 1), (0.7, 1)], [(0, 0.5), (0.55, 0.5)]]),
    "L": (0.65, [[(0, 0), (0, 1), (0.65, 1)]]),
    "I": (0.0, [[(0, 0), (0, 1)]]),
    "M": (1.0, [[(0, 1), (0, 0), (0.5, 0.62), (1, 0), (1, 1)]]),
    "A": (0.9, [[(0, 1), (0.45, 0), (0.9, 1)], [(0.2, 0.64), (0.7, 0.64)]]),
    "R": (0.72, [[(0, 1), (0, 0), (0.42, 0)] + arc_points(0.42, 0.25, 0.25, -90, 90, 8)
                 + [(0, 0.5)], [(0.36, 0.5), (0.72, 1)]]),
}


def word_lines(word, left, top, height, spacing):
    lines = []
    x = left
    for ch in word:
        width, polys = LETTERS[ch]
        for poly in polys:
            lines.append([(x + px * height, top + py * height) for (px, py) in poly])
        x += width * height + spacing
    return lines, x - spacing


def draw_logo(canvas, left, top, height, colour, shadow):
    lines, _ = word_lines("VELLIMAR", left, top, height, height * 0.32)
    width = max(1.6, height * 0.13)
    shifted = [[(x + 1, y + 1) for (x, y) in line] for line in lines]
    canvas.paint(strokes(shifted, width), bbox_of(shifted, width), shadow, 0.8)
    canvas.paint(strokes(lines, width), bbox_of(lines, width), colour)


def draw_card_icon(canvas, left, top, size):
    """A memory card with a photo on its label: the program's emblem."""
    s = size / 48.0
    w, h = 36 * s, 46 * s
    x0, y0 = left + (size - w) / 2, top + (size - h) / 2
    clip = 10 * s

    def body(x, y):
        d = rounded_rect(x0, y0, x0 + w, y0 + h, 4 * s)(x, y)
        # the cut corner at the top right
        cut = ((x - (x0 + w - clip)) + (y0 - y)) / math.sqrt(2)
        return max(d, cut)
    canvas.paint(lambda x, y: body(x - 1.5, y - 1.5), (x0, y0, x0 + w + 3, y0 + h + 3), (0xA9, 0xC0, 0x6A), 0.7)
    canvas.paint(body, (x0 - 1, y0 - 1, x0 + w + 1, y0 + h + 1), (0x6F, 0x8C, 0x33))
    canvas.paint(lambda x, y: body(x, y) + 1.2 * s, (x0, y0, x0 + w, y0 + h),
                 lambda x, y: mix((0x8F, 0xAE, 0x4C), (0x74, 0x92, 0x37), (y - y0) / h))
    # contacts
    for i in range(4):
        cx = x0 + 6 * s + i * 5 * s
        canvas.paint(rounded_rect(cx, y0 + 3 * s, cx + 3 * s, y0 + 10 * s, 1 * s),
                     (cx - 1, y0, cx + 4 * s, y0 + 12 * s), (0xE4, 0xC9, 0x6C))
    # the photo on the label
    px0, py0, px1, py1 = x0 + 5 * s, y0 + 16 * s, x0 + w - 5 * s, y0 + h - 5 * s
    canvas.paint(rounded_rect(px0, py0, px1, py1, 2 * s), (px0 - 1, py0 - 1, px1 + 1, py1 + 1),
                 lambda x, y: mix((0xCF, 0xE6, 0xF7), (0xF2, 0xF8, 0xE4), (y - py0) / (py1 - py0)))
    canvas.paint(circle(px1 - 6 * s, py0 + 6 * s, 3 * s), (px0, py0, px1, py1), (0xF2, 0xC2, 0x3C))

    def hills(x, y):
        ridge = py1 - 7 * s - 5 * s * math.sin((x - px0) / (px1 - px0) * math.pi * 1.3)
        return max(ridge - y, rounded_rect(px0, py0, px1, py1, 2 * s)(x, y))
    canvas.paint(hills, (px0, py0, px1, py1), (0x5E, 0x8E, 0x2E))


def header_colour(height):
    return lambda x, y: mix(HEADER_TOP, WINDOW, min(1.0, y / max(1.0, height - 1)))


def window_picture(width, height, radius, header):
    """The common frame: header band, outline with a highlight inside it, and the key colour in
    the corners outside the rounded outline."""
    c = Canvas(width, height, WINDOW)
    if header > 0:
        c.paint(lambda x, y: -1.0, (0, 0, width, header), header_colour(header))
        c.paint(lambda x, y: -1.0, (12, header, width - 12, header + 1), (0xC9, 0xDC, 0x8E))
        c.paint(lambda x, y: -1.0, (12, header + 1, width - 12, header + 2), HIGHLIGHT, 0.8)
    return c


def finish_window(c, radius):
    outline = rounded_rect(0, 0, c.w, c.h, radius)
    for y in range(c.h):
        for x in range(c.w):
            if min(x, y, c.w - 1 - x, c.h - 1 - y) >= radius + 2:
                continue
            d = outline(x + 0.5, y + 0.5)
            if d > 0:
                c.set(x, y, KEY)
            elif d > -1:
                c.set(x, y, OUTLINE)
            elif d > -2:
                c.set(x, y, mix(c.get(x, y), HIGHLIGHT, 0.75))
    check_cut(c, radius)
    return c


def check_cut(c, reach_radius):
    """The key colour sits at (1,1), only in the 12-pixel frame, and no further than the stated
    reach along each edge."""
    reach = {15: 11, 14: 10, 12: 9}[reach_radius]
    assert tuple(round(v) for v in c.get(1, 1)) == KEY
    for y in range(c.h):
        for x in range(c.w):
            if tuple(round(v) for v in c.get(x, y)) != KEY:
                continue
            assert x < 12 or y < 12 or x >= c.w - 12 or y >= c.h - 12, (x, y)
            assert min(x, c.w - 1 - x) < reach and min(y, c.h - 1 - y) < reach, (x, y)


def panel(c, x0, y0, x1, y1, r, fill, edge):
    shape = rounded_rect(x0, y0, x1, y1, r)
    c.paint(shape, (x0 - 1, y0 - 1, x1 + 1, y1 + 1), edge)
    c.paint(lambda x, y: shape(x, y) + 1.0, (x0, y0, x1, y1), fill)


def well(c, x0, y0, x1, y1, r):
    """A slightly sunken area with a soft shadow along its top."""
    shape = rounded_rect(x0, y0, x1, y1, r)
    c.paint(shape, (x0 - 1, y0 - 1, x1 + 1, y1 + 1), WELL_EDGE)
    c.paint(lambda x, y: shape(x, y) + 1.0, (x0, y0, x1, y1),
            lambda x, y: mix((0xCB, 0xDF, 0x8C), WELL, min(1.0, (y - y0) / 6.0)))


# Backgrounds

def main_window():
    c = window_picture(603, 430, 15, 80)
    draw_card_icon(c, 22, 14, 52)
    draw_logo(c, 88, 27, 24, INK, (0xF4, 0xF9, 0xDE))
    # thumbnail column: a frame per thumbnail of 70 x 70 at left 59
    panel(c, 45, 118, 143, 425, 9, (0xD9, 0xE9, 0xA2), PANEL_EDGE)
    for top in (131, 203, 275, 347):
        c.paint(lambda x, y: -1.0, (57, top - 2, 131, top + 72), (0xB9, 0xD0, 0x7E))
        c.paint(lambda x, y: -1.0, (58, top - 1, 130, top + 71), (0x8E, 0xAB, 0x52))
        c.paint(lambda x, y: -1.0, (59, top, 129, top + 70), PHOTO)
    # working area: drive row, animation, scan position, progress and save folder
    panel(c, 160, 118, 590, 354, 9, PANEL, PANEL_EDGE)
    well(c, 186, 164, 528, 252, 6)
    # a faint photo emblem in the empty animation area
    for i, (ox, oy) in enumerate(((322, 182), (340, 190))):
        frame = rounded_rect(ox, oy, ox + 56, oy + 44, 3)
        c.paint(frame, (ox - 1, oy - 1, ox + 57, oy + 45), (0xC1, 0xD8, 0x80))
        c.paint(lambda x, y, f=frame: f(x, y) + 2.0, (ox, oy, ox + 56, oy + 44),
                (0xE6, 0xF0, 0xC0) if i else (0xDD, 0xEB, 0xB0))
    c.paint(circle(382, 202, 4), (376, 196, 388, 208), (0xE9, 0xD2, 0x80))

    def hills(x, y):
        ridge = 226 - 6 * math.sin((x - 342) / 52.0 * math.pi * 1.3)
        return max(ridge - y, rounded_rect(342, 192, 394, 232, 2)(x, y))
    c.paint(hills, (342, 192, 394, 232), (0xB0, 0xCB, 0x6C))
    return finish_window(c, 15)


def dialog_picture(width, height, radius, header, content=None):
    c = window_picture(width, height, radius, header)
    if content:
        content(c)
    # a quiet band along the bottom edge, the counterpart of the header
    foot = 14
    c.paint(lambda x, y: -1.0, (0, height - foot, width, height),
            lambda x, y: mix(WINDOW, (0xD2, 0xE4, 0x93), (y - (height - foot)) / foot))
    return finish_window(c, radius)


def mode_dialog():
    return dialog_picture(330, 250, 12, 22, lambda c: panel(c, 26, 56, 304, 120, 8, PANEL, PANEL_EDGE))


def message_dialog():
    return dialog_picture(330, 250, 12, 40)


def about_dialog():
    def content(c):
        draw_card_icon(c, 40, 108, 110)
        draw_logo(c, 150, 36, 30, INK, (0xF4, 0xF9, 0xDE))
        panel(c, 174, 192, 442, 236, 8, PANEL, PANEL_EDGE)
    return dialog_picture(454, 313, 14, 94, content)


def skipped_dialog():
    return dialog_picture(500, 420, 12, 40, lambda c: panel(c, 20, 74, 470, 286, 8, PANEL, PANEL_EDGE))


def notice_dialog():
    return dialog_picture(330, 280, 12, 8, lambda c: panel(c, 12, 112, 318, 164, 8, PANEL, PANEL_EDGE))


# Buttons

def push_button(width, height, lit, backdrop):
    c = Canvas(width, height, (0, 0, 0))
    c.paint(lambda x, y: -1.0, (0, 0, width, height), backdrop)
    r = 8
    outer = rounded_rect(0.5, 0.5, width - 0.5, height - 0.5, r)
    inner = lambda x, y: outer(x, y) + 1.0
    if lit:
        c.paint(outer, (0, 0, width, height), LIT_EDGE)
        c.paint(inner, (0, 0, width, height),
                lambda x, y: mix((0xFF, 0xFF, 0xFF), (0xE4, 0xF1, 0xBE), y / height))
        c.paint(lambda x, y: inner(x, y) + 1.0 if y < height / 2 else 9.0, (0, 0, width, height),
                (0xFF, 0xFF, 0xFF), 0.5)
    else:
        c.paint(outer, (0, 0, width, height), (0x88, 0xA4, 0x48))
        c.paint(inner, (0, 0, width, height),
                lambda x, y: mix((0xF8, 0xFB, 0xEA), (0xC8, 0xDD, 0x88), y / height))
        c.paint(lambda x, y: inner(x, y) + 1.0 if y < height / 2 else 9.0, (0, 0, width, height),
                (0xFF, 0xFF, 0xFF), 0.35)
    return c


def glyph_about(cx, cy):
    return [[(cx, cy - 1), (cx, cy + 5)]], [(cx, cy - 5, 1.4)]


def glyph_help(cx, cy):
    hook = arc_points(cx, cy - 3, 3.3, 190, 395, 12)
    return [hook + [(cx + 0.2, cy + 1.6), (cx, cy + 2.6)]], [(cx, cy + 6, 1.3)]


def glyph_minimise(cx, cy):
    return [[(cx - 5, cy + 4), (cx + 5, cy + 4)]], []


def glyph_close(cx, cy):
    return [[(cx - 4.2, cy - 4.2), (cx + 4.2, cy + 4.2)], [(cx - 4.2, cy + 4.2), (cx + 4.2, cy - 4.2)]], []


def top_button(glyph, lit, header_height, top, close=False):
    width, height = 33, 24
    colour = header_colour(header_height)
    c = push_button(width, height, lit, lambda x, y: colour(x, y + top))
    lines, dots = glyph(width / 2.0, height / 2.0)
    ink = (CLOSE_LIT if close else (0x2F, 0x62, 0xC0)) if lit else INK
    c.paint(strokes(lines, 2.0), (0, 0, width, height), ink)
    for (x, y, r) in dots:
        c.paint(circle(x, y, r), (0, 0, width, height), ink)
    return c


def browse_button(lit):
    width, height = 28, 20
    c = push_button(width, height, lit, PANEL)
    ink = (0x2F, 0x62, 0xC0) if lit else INK
    # a folder
    x0, y0 = 7, 5
    tab = rounded_rect(x0, y0, x0 + 6, y0 + 4, 1)
    body = rounded_rect(x0, y0 + 2, x0 + 14, y0 + 11, 1.2)
    fill = (0xF2, 0xD5, 0x7A) if lit else (0xE6, 0xC8, 0x6A)
    c.paint(tab, (0, 0, width, height), ink)
    c.paint(body, (0, 0, width, height), ink)
    c.paint(lambda x, y: body(x, y) + 1.0, (0, 0, width, height), fill)
    return c


def film_frame():
    """The thumbnail of a video: a frame of film with its sprocket holes and a play mark."""
    width, height = 160, 120
    c = Canvas(width, height, (0x24, 0x22, 0x20))
    for row_top in (4, height - 14):
        for k in range(9):
            x = 6 + k * 17
            c.paint(rounded_rect(x, row_top, x + 9, row_top + 10, 2), (0, 0, width, height), (0xE8, 0xE4, 0xDC))
    frame = rounded_rect(10, 20, width - 10, height - 20, 4)
    c.paint(frame, (0, 0, width, height), lambda x, y: mix((0x7F, 0xA8, 0xC9), (0x4E, 0x6E, 0x52), y / height))
    cx, cy = width / 2.0, height / 2.0
    play = strokes([[(cx - 9, cy - 12), (cx + 13, cy), (cx - 9, cy + 12), (cx - 9, cy - 12)]], 3)
    c.paint(play, (0, 0, width, height), (0xFA, 0xFA, 0xF6))
    return c


def pictures():
    yield "main.png", main_window()
    yield "film.png", film_frame()
    yield "mode.png", mode_dialog()
    yield "message.png", message_dialog()
    yield "about.png", about_dialog()
    yield "skipped.png", skipped_dialog()
    yield "notice.png", notice_dialog()
    for lit, suffix in ((False, "a"), (True, "b")):
        yield "main_button_%s.png" % suffix, push_button(110, 35, lit, WINDOW)
        yield "dialog_button_%s.png" % suffix, push_button(110, 37, lit, WINDOW)
        yield "top_about_%s.png" % suffix, top_button(glyph_about, lit, 80, 8)
        yield "top_help_%s.png" % suffix, top_button(glyph_help, lit, 80, 8)
        yield "top_minimize_%s.png" % suffix, top_button(glyph_minimise, lit, 80, 8)
        yield "top_close_%s.png" % suffix, top_button(glyph_close, lit, 80, 8, close=True)
        yield "browse_%s.png" % suffix, browse_button(lit)


def main(argv):
    check = "--check" in argv
    stale = []
    for name, canvas in pictures():
        data = png_bytes(canvas)
        path = os.path.join(HERE, name)
        if check:
            with open(path, "rb") as f:
                if f.read() != data:
                    stale.append(name)
        else:
            with open(path, "wb") as f:
                f.write(data)
    if stale:
        print("out of date: " + ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
