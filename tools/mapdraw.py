"""Draws the map view of a render state: as SVG, and as PNG.

A scene is a list of shapes in pixel coordinates; the same scene is written as SVG text or
rasterised here (standard library only) into a PNG, so a picture exists even where no SVG
converter is installed. When rsvg-convert or a working ImageMagick is present, the PNG is made
from the SVG by it instead.
"""

import math
import re
import shutil
import struct
import subprocess
import zlib
from xml.sax.saxutils import escape

import mapdesign
from corvane.common.safe_write import write_atomic

# --------------------------------------------------------------------------------------------
# Scene


class Scene:
    def __init__(self, width, height, background):
        self.width = width
        self.height = height
        self.background = background
        self.shapes = []

    def polyline(self, points, color, width, opacity=1.0, dash=None):
        if len(points) >= 2:
            self.shapes.append(("polyline", list(points), color, width, opacity, dash))

    def circle(self, centre, radius, fill, stroke=None, stroke_width=0.0, opacity=1.0):
        self.shapes.append(("circle", centre, radius, fill, stroke, stroke_width, opacity))

    def polygon(self, points, fill, stroke=None, stroke_width=0.0):
        self.shapes.append(("polygon", list(points), fill, stroke, stroke_width))

    def rect(self, x, y, w, h, fill, opacity=1.0):
        self.shapes.append(("rect", x, y, w, h, fill, opacity))

    def text(self, x, y, text, color, size=14, bold=False):
        self.shapes.append(("text", x, y, text, color, size, bold))


def _rgb(color):
    color = color.lstrip("#")
    return tuple(int(color[i : i + 2], 16) for i in (0, 2, 4))


# --------------------------------------------------------------------------------------------
# The map view


def _text_width(text, size, bold=False):
    """Rough advance of sans-serif text, enough to size a box around it."""
    return len(text) * size * (0.62 if bold else 0.52)


# Every drawing loop is bounded by a count, whatever numbers a state holds.
MAX_GRID_LINES = 200
MAX_STEP_DOUBLINGS = 64


def _place(lat, lon):
    """(lat, lon) when both are finite and in range, else None: nothing else is drawn."""
    ok = all(isinstance(v, (int, float)) and math.isfinite(v) and abs(v) <= limit for v, limit in ((lat, 90), (lon, 180)))
    return (lat, lon) if ok else None


def _places(points):
    return [q for q in (_place(*p) for p in points) if q]


def _finite_or(value, default):
    return value if isinstance(value, (int, float)) and math.isfinite(value) else default


def _grid(first, last, step):
    """first, first + step, ... up to last: counted, so a step too small to add ends too."""
    out = []
    for i in range(MAX_GRID_LINES):
        g = first + i * step
        if not g < last:
            break
        out.append(g)
    return out


def _compass_word(bearing):
    return ("N", "NE", "E", "SE", "S", "SW", "W", "NW")[int(((bearing % 360.0) + 22.5) // 45.0) % 8]


def draw_view(state, trail=(), route_seen=(), received=0, speed=None, width=900, height=680):
    """The end picture of a drive: the map first, a turn banner over it and a line of figures.

    `state` is the newest render state as a dict of the message's fields (None before any),
    `trail` the driven positions and `route_seen` the longest route received, as (lat, lon).
    It follows the live page's design (mapdesign), but fits the whole drive into the picture
    instead of following the zoom hint.
    """
    c, size = mapdesign.COLOURS, mapdesign.SIZES
    scene = Scene(width, height, c["land"])
    banner_h, foot_h, pad = 104, 64, 24
    if state is None:
        _banner(scene, None, "no data", "no render state received")
        return scene
    route = _places((p["latitude"], p["longitude"]) for p in state.get("routePolylineSimplified", ()))
    trail, route_seen = _places(trail), _places(route_seen)
    active = state.get("active") is True
    pos = _place(state["currentLatitude"], state["currentLongitude"]) if active else None
    dest = (state["destinationLatitude"], state["destinationLongitude"])
    dest = _place(*dest) if dest != (0.0, 0.0) else None
    man = None
    if state.get("nextManeuverType"):
        man = _place(state["nextManeuverLatitude"], state["nextManeuverLongitude"])
        if man == (0.0, 0.0) or (man and dest and math.dist(man, dest) < 1e-6):
            man = None  # on arrival the flag alone marks the place
    bearing = _finite_or(state.get("bearingDeg", 0.0), 0.0)
    distance = state.get("nextManeuverDistance")
    parked = (pos is not None and dest is not None and state.get("nextManeuverType") == "arrive"
              and isinstance(distance, (int, float)) and 0 <= distance <= mapdesign.ARRIVED_M)

    everything = list(route_seen) + route + list(trail) + [p for p in (pos, man, dest) if p]
    if everything:
        lat0 = sum(p[0] for p in everything) / len(everything)
        k = math.cos(math.radians(lat0))

        def metres(p):
            return (p[1] * k * mapdesign.M_PER_DEG_LAT, p[0] * mapdesign.M_PER_DEG_LAT)

        ms = [metres(p) for p in everything]
        min_x, max_x = min(m[0] for m in ms), max(m[0] for m in ms)
        min_y, max_y = min(m[1] for m in ms), max(m[1] for m in ms)
        # The map area leaves room for the banner above and the figures below, plus the
        # markers' own size around the outermost points.
        top, bottom, side = banner_h + pad + 40, height - foot_h - pad - 20, 60
        scale = min((width - 2 * side) / max(max_x - min_x, 1.0), (bottom - top) / max(max_y - min_y, 1.0), 6.0)
        cx, cy = (min_x + max_x) / 2, (min_y + max_y) / 2
        ox, oy = width / 2, (top + bottom) / 2

        def px(p):
            x, y = metres(p)
            return (ox + (x - cx) * scale, oy - (y - cy) * scale)

        step = float(size["gridStepM"])
        for _ in range(MAX_STEP_DOUBLINGS):
            if step * scale >= 40:
                break
            step *= 2
        for gx in _grid(math.floor((cx - ox / scale) / step) * step, cx + (width - ox) / scale, step):
            x = ox + (gx - cx) * scale
            scene.polyline([(x, 0), (x, height)], c["grid"], 1)
        for gy in _grid(math.floor((cy - (height - oy) / scale) / step) * step, cy + oy / scale, step):
            y = oy - (gy - cy) * scale
            scene.polyline([(0, y), (width, y)], c["grid"], 1)

        behind, ahead = mapdesign.route_split(route, pos)
        if len(route_seen) >= 2:
            scene.polyline([px(p) for p in route_seen], c["routeBehind"], size["routeBehindWidth"], opacity=0.55)
        if len(behind) >= 2:
            scene.polyline([px(p) for p in behind], c["routeBehind"], size["routeBehindWidth"])
        if len(trail) >= 2:
            scene.polyline([px(p) for p in trail], c["trail"], size["trailWidth"], dash=tuple(size["trailDash"]))
        if len(ahead) >= 2:
            scene.polyline([px(p) for p in ahead], c["routeCasing"], size["routeCasingWidth"])
            scene.polyline([px(p) for p in ahead], c["routeAhead"], size["routeWidth"])
        vx, vy = px(pos) if pos else (None, None)
        if dest:
            dx, dy = px(dest)
            ax, ay = dx, dy
            pole = size["flagPole"]
            if parked:
                # Parked there: the flag stands at the car, not beside it as if still ahead.
                ax, ay, pole = vx, vy, size["arrivalFlagPole"]
            elif pos and math.hypot(dx - vx, dy - vy) < size["flagClearance"]:
                # Beside the vehicle rather than under it, with a leader to the true place.
                ax, ay = vx + size["flagOffset"][0], vy + size["flagOffset"][1]
                scene.polyline([(dx, dy), (ax, ay)], c["destinationPole"], 1.5, dash=(3, 3))
            scene.polyline([(ax, ay), (ax, ay - pole)], c["destinationPole"], 3)
            scene.polygon([(ax, ay - pole), (ax + 22, ay - pole + 7), (ax, ay - pole + 14)], c["destination"])
            if not parked:
                scene.circle((ax, ay), 5, c["destination"], c["maneuverEdge"], 2)
        if pos:
            scene.circle((vx, vy), size["haloRadius"], c["halo"], opacity=size["haloOpacity"])
        ring = False
        if man:
            mx, my = px(man)
            ring = pos is not None and math.hypot(mx - vx, my - vy) < size["maneuverRingBelow"]
            if not ring:
                scene.circle((mx, my), size["maneuverRadius"], c["maneuver"], c["maneuverEdge"], size["maneuverEdge"])
        if pos:
            a = math.radians(bearing)
            ca, sa = math.cos(a), math.sin(a)
            arrow = [(vx + x * ca - y * sa, vy + x * sa + y * ca) for x, y in size["vehicle"]]
            scene.polygon(arrow, c["vehicle"], c["vehicleEdge"], size["vehicleEdge"])
        if ring:
            r = size["maneuverRingRadius"]
            scene.polyline([(vx + r * math.cos(t * math.pi / 24), vy + r * math.sin(t * math.pi / 24)) for t in range(49)],
                           c["maneuver"], size["maneuverRingWidth"])

        # Scale bar and north arrow.
        bar = next(m for m in (1000, 500, 200, 100, 50, 20, 10, 5) if m * scale <= 160 or m == 5)
        bx, by = width - pad - bar * scale, height - pad - 14
        scene.rect(bx - 10, by - 28, bar * scale + 20, 42, c["panel"], 0.85)
        scene.polyline([(bx, by - 6), (bx, by), (bx + bar * scale, by), (bx + bar * scale, by - 6)], c["panelText"], 2)
        scene.text(bx + bar * scale / 2 - _text_width("%d m" % bar, 13) / 2, by - 10, "%d m" % bar, c["panelText"], 13)
    scene.polygon([(width - 40, banner_h - 70), (width - 33, banner_h - 52), (width - 47, banner_h - 52)], c["panelText"])
    scene.text(width - 46, banner_h - 30, "N", c["panelText"], 16, True)

    if not active:
        _banner(scene, None, mapdesign.WORDS["inactive"], mapdesign.WORDS["inactiveDetail"])
    elif state.get("nextManeuverType"):
        kind, code = state["nextManeuverType"], state.get("nextManeuverDirection", 0)
        _banner(scene, mapdesign.icon_name(kind, code), mapdesign.format_distance(state.get("nextManeuverDistance", 0.0)),
                mapdesign.instruction(kind, code))

    figures = []
    if active and mapdesign.format_speed(speed):
        figures.append(mapdesign.format_speed(speed))
    if active:
        figures.append("heading %d\u00b0 %s" % (round(bearing) % 360, _compass_word(bearing)))
    zoom = state.get("zoomHint")
    if isinstance(zoom, (int, float)) and 0 <= zoom <= 30:  # else unknown: no figure
        figures.append("zoom %.1f" % zoom)
    figures.append("%d render states" % received)
    line = "  \u00b7  ".join(figures)
    scene.rect(pad, height - pad - 42, _text_width(line, 16) + 28, 42, c["panel"], 0.92)
    scene.text(pad + 14, height - pad - 15, line, c["panelText"], 16)
    return scene


def _banner(scene, icon, big, small):
    c, size = mapdesign.COLOURS, mapdesign.SIZES
    x, y, h = 24, 24, 80
    text_x = x + (96 if icon else 24)
    w = text_x - x + max(_text_width(big, 32, True), _text_width(small, 18)) + 24
    scene.rect(x, y, w, h, c["banner"])
    if icon:
        shape = mapdesign.ICONS[icon]
        k = 60.0 / size["iconBox"]

        def at(p):
            return (x + 16 + p[0] * k, y + 10 + p[1] * k)

        for line in shape["lines"]:
            scene.polyline([at(p) for p in line], c["bannerText"], size["iconStroke"] * k)
        for head in shape["heads"]:
            scene.polygon([at(p) for p in head], c["bannerText"], c["bannerText"], k)
    scene.text(text_x, y + 42, big, c["bannerText"], 32, True)
    scene.text(text_x, y + 68, small, c["bannerSubtle"], 18)


# --------------------------------------------------------------------------------------------
# SVG


_NOT_IN_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def xml_text(text):
    """`text` with what XML cannot hold (control codes, lone surrogates) as U+FFFD."""
    return _NOT_IN_XML.sub("\ufffd", text)


def to_svg(scene):
    out = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
        % (scene.width, scene.height, scene.width, scene.height),
        '<rect width="100%%" height="100%%" fill="%s"/>' % scene.background,
    ]
    for shape in scene.shapes:
        kind = shape[0]
        if kind == "polyline":
            _, pts, color, width, opacity, dash = shape
            extra = ' stroke-dasharray="%s"' % " ".join("%g" % d for d in dash) if dash else ""
            out.append(
                '<polyline points="%s" fill="none" stroke="%s" stroke-width="%g" stroke-opacity="%g" '
                'stroke-linecap="round" stroke-linejoin="round"%s/>'
                % (" ".join("%.1f,%.1f" % p for p in pts), color, width, opacity, extra)
            )
        elif kind == "circle":
            _, (cx, cy), r, fill, stroke, sw, opacity = shape
            stroke_attr = ' stroke="%s" stroke-width="%g"' % (stroke, sw) if stroke else ""
            opacity_attr = ' fill-opacity="%g"' % opacity if opacity < 1.0 else ""
            out.append('<circle cx="%.1f" cy="%.1f" r="%g" fill="%s"%s%s/>' % (cx, cy, r, fill, opacity_attr, stroke_attr))
        elif kind == "polygon":
            _, pts, fill, stroke, sw = shape
            stroke_attr = ' stroke="%s" stroke-width="%g" stroke-linejoin="round"' % (stroke, sw) if stroke else ""
            out.append('<polygon points="%s" fill="%s"%s/>' % (" ".join("%.1f,%.1f" % p for p in pts), fill, stroke_attr))
        elif kind == "rect":
            _, x, y, w, h, fill, opacity = shape
            out.append('<rect x="%g" y="%g" width="%g" height="%g" fill="%s" fill-opacity="%g" rx="6"/>' % (x, y, w, h, fill, opacity))
        elif kind == "text":
            _, x, y, text, color, size, bold = shape
            weight = ' font-weight="bold"' if bold else ""
            out.append(
                '<text x="%g" y="%g" font-family="DejaVu Sans, Helvetica, sans-serif" font-size="%g" fill="%s"%s>%s</text>'
                % (x, y, size, color, weight, escape(xml_text(text)))
            )
    out.append("</svg>")
    return "\n".join(out) + "\n"


# --------------------------------------------------------------------------------------------
# Raster

_GLYPHS = {
    "A": "01110 10001 10001 11111 10001 10001 10001",
    "B": "11110 10001 10001 11110 10001 10001 11110",
    "C": "01110 10001 10000 10000 10000 10001 01110",
    "D": "11110 10001 10001 10001 10001 10001 11110",
    "E": "11111 10000 10000 11110 10000 10000 11111",
    "F": "11111 10000 10000 11110 10000 10000 10000",
    "G": "01110 10001 10000 10111 10001 10001 01111",
    "H": "10001 10001 10001 11111 10001 10001 10001",
    "I": "01110 00100 00100 00100 00100 00100 01110",
    "J": "00111 00010 00010 00010 00010 10010 01100",
    "K": "10001 10010 10100 11000 10100 10010 10001",
    "L": "10000 10000 10000 10000 10000 10000 11111",
    "M": "10001 11011 10101 10101 10001 10001 10001",
    "N": "10001 10001 11001 10101 10011 10001 10001",
    "O": "01110 10001 10001 10001 10001 10001 01110",
    "P": "11110 10001 10001 11110 10000 10000 10000",
    "Q": "01110 10001 10001 10001 10101 10010 01101",
    "R": "11110 10001 10001 11110 10100 10010 10001",
    "S": "01111 10000 10000 01110 00001 00001 11110",
    "T": "11111 00100 00100 00100 00100 00100 00100",
    "U": "10001 10001 10001 10001 10001 10001 01110",
    "V": "10001 10001 10001 10001 10001 01010 00100",
    "W": "10001 10001 10001 10101 10101 10101 01010",
    "X": "10001 10001 01010 00100 01010 10001 10001",
    "Y": "10001 10001 10001 01010 00100 00100 00100",
    "Z": "11111 00001 00010 00100 01000 10000 11111",
    "0": "01110 10001 10011 10101 11001 10001 01110",
    "1": "00100 01100 00100 00100 00100 00100 01110",
    "2": "01110 10001 00001 00010 00100 01000 11111",
    "3": "11111 00010 00100 00010 00001 10001 01110",
    "4": "00010 00110 01010 10010 11111 00010 00010",
    "5": "11111 10000 11110 00001 00001 10001 01110",
    "6": "00110 01000 10000 11110 10001 10001 01110",
    "7": "11111 00001 00010 00100 01000 01000 01000",
    "8": "01110 10001 10001 01110 10001 10001 01110",
    "9": "01110 10001 10001 01111 00001 00010 01100",
    " ": "00000 00000 00000 00000 00000 00000 00000",
    ".": "00000 00000 00000 00000 00000 01100 01100",
    ",": "00000 00000 00000 00000 01100 00100 01000",
    ":": "00000 01100 01100 00000 01100 01100 00000",
    "-": "00000 00000 00000 11111 00000 00000 00000",
    "/": "00000 00001 00010 00100 01000 10000 00000",
    "(": "00010 00100 01000 01000 01000 00100 00010",
    ")": "01000 00100 00010 00010 00010 00100 01000",
    "=": "00000 00000 11111 00000 11111 00000 00000",
    "%": "11000 11001 00010 00100 01000 10011 00011",
    "+": "00000 00100 00100 11111 00100 00100 00000",
    "_": "00000 00000 00000 00000 00000 00000 11111",
    "?": "01110 10001 00001 00010 00100 00000 00100",
    "#": "01010 01010 11111 01010 11111 01010 01010",
    "\u00b0": "01100 10010 10010 01100 00000 00000 00000",
    "\u00b7": "00000 00000 00000 01100 01100 00000 00000",
}
_GLYPH_ROWS = {ch: [row for row in rows.split()] for ch, rows in _GLYPHS.items()}


class Raster:
    def __init__(self, width, height, background):
        self.w = width
        self.h = height
        r, g, b = _rgb(background)
        self.px = bytearray(bytes((r, g, b)) * (width * height))

    def blend(self, x, y, rgb, alpha):
        if alpha <= 0.0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        i = (y * self.w + x) * 3
        if alpha >= 1.0:
            self.px[i : i + 3] = bytes(rgb)
            return
        p = self.px
        p[i] = int(p[i] + (rgb[0] - p[i]) * alpha)
        p[i + 1] = int(p[i + 1] + (rgb[1] - p[i + 1]) * alpha)
        p[i + 2] = int(p[i + 2] + (rgb[2] - p[i + 2]) * alpha)

    def segment(self, a, b, rgb, width, opacity):
        r = width / 2.0
        x0 = max(int(math.floor(min(a[0], b[0]) - r - 1)), 0)
        x1 = min(int(math.ceil(max(a[0], b[0]) + r + 1)), self.w - 1)
        y0 = max(int(math.floor(min(a[1], b[1]) - r - 1)), 0)
        y1 = min(int(math.ceil(max(a[1], b[1]) + r + 1)), self.h - 1)
        dx, dy = b[0] - a[0], b[1] - a[1]
        ll = dx * dx + dy * dy
        for y in range(y0, y1 + 1):
            py = y + 0.5
            for x in range(x0, x1 + 1):
                px = x + 0.5
                t = 0.0 if ll == 0 else max(0.0, min(1.0, ((px - a[0]) * dx + (py - a[1]) * dy) / ll))
                ex, ey = px - (a[0] + t * dx), py - (a[1] + t * dy)
                cover = r + 0.5 - math.sqrt(ex * ex + ey * ey)
                if cover > 0.0:
                    self.blend(x, y, rgb, min(cover, 1.0) * opacity)

    def polyline(self, pts, rgb, width, opacity, dash):
        if dash:
            pts_list = _dash(pts, dash)
        else:
            pts_list = [pts]
        for run in pts_list:
            if opacity >= 1.0:
                for a, b in zip(run, run[1:]):
                    self.segment(a, b, rgb, width, 1.0)
            else:
                # Draw translucent runs into a mask first so overlapping joints are not darker.
                mask = {}
                saved = self.blend
                self.blend = lambda x, y, _rgb, alpha: mask.__setitem__((x, y), max(mask.get((x, y), 0.0), alpha))
                try:
                    for a, b in zip(run, run[1:]):
                        self.segment(a, b, rgb, width, opacity)
                finally:
                    self.blend = saved
                for (x, y), alpha in mask.items():
                    self.blend(x, y, rgb, alpha)

    def disc(self, cx, cy, radius, rgb, opacity=1.0):
        for y in range(max(int(cy - radius - 1), 0), min(int(cy + radius + 2), self.h)):
            for x in range(max(int(cx - radius - 1), 0), min(int(cx + radius + 2), self.w)):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                cover = radius + 0.5 - d
                if cover > 0.0:
                    self.blend(x, y, rgb, min(cover, 1.0) * opacity)

    def fill_polygon(self, pts, rgb):
        ys = [p[1] for p in pts]
        n = len(pts)
        sub = 4  # vertical subsamples per pixel row for soft edges
        for y in range(max(int(min(ys)), 0), min(int(max(ys)) + 1, self.h)):
            cover = {}
            for s in range(sub):
                sy = y + (s + 0.5) / sub
                xs = []
                for i in range(n):
                    (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % n]
                    if (y0 <= sy < y1) or (y1 <= sy < y0):
                        xs.append(x0 + (sy - y0) * (x1 - x0) / (y1 - y0))
                xs.sort()
                for xa, xb in zip(xs[::2], xs[1::2]):
                    for x in range(max(int(xa), 0), min(int(xb) + 1, self.w)):
                        left, right = max(xa, x), min(xb, x + 1)
                        if right > left:
                            cover[x] = cover.get(x, 0.0) + (right - left) / sub
            for x, c in cover.items():
                self.blend(x, y, rgb, min(c, 1.0))

    def rect(self, x, y, w, h, rgb, opacity):
        for yy in range(max(int(y), 0), min(int(y + h), self.h)):
            for xx in range(max(int(x), 0), min(int(x + w), self.w)):
                self.blend(xx, yy, rgb, opacity)

    def text(self, x, y, text, rgb, size, bold):
        # Cells scaled so that a line takes about the width the layout assumes for the SVG font.
        cell = size / 11.5
        top = y - 7 * cell
        advance = 6 * cell * (1.19 if bold else 1.0)
        cx = x
        for ch in text.upper():
            rows = _GLYPH_ROWS.get(ch, _GLYPH_ROWS["?"])
            for r, row in enumerate(rows):
                for c, bit in enumerate(row):
                    if bit == "1":
                        x0, y0 = cx + c * cell * (1.19 if bold else 1.0), top + r * cell
                        for yy in range(int(y0), max(int(y0 + cell), int(y0) + 1)):
                            for xx in range(int(x0), max(int(x0 + cell + (1 if bold else 0)), int(x0) + 1)):
                                self.blend(xx, yy, rgb, 1.0)
            cx += advance

    def png(self):
        raw = bytearray()
        stride = self.w * 3
        for y in range(self.h):
            raw.append(0)
            raw += self.px[y * stride : (y + 1) * stride]

        def chunk(tag, data):
            body = tag + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def _dash(pts, pattern):
    on, off = pattern[0], pattern[1] if len(pattern) > 1 else pattern[0]
    runs, run = [], [pts[0]]
    drawing, left = True, on
    for a, b in zip(pts, pts[1:]):
        seg = math.dist(a, b)
        pos = 0.0
        while seg - pos > left:
            pos += left
            f = pos / seg
            p = (a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f)
            if drawing:
                run.append(p)
                runs.append(run)
            else:
                run = [p]
            drawing = not drawing
            left = on if drawing else off
        left -= seg - pos
        if drawing:
            run.append(b)
    if drawing and len(run) >= 2:
        runs.append(run)
    return runs


def to_png(scene):
    raster = Raster(scene.width, scene.height, scene.background)
    for shape in scene.shapes:
        kind = shape[0]
        if kind == "polyline":
            _, pts, color, width, opacity, dash = shape
            raster.polyline(pts, _rgb(color), width, opacity, dash)
        elif kind == "circle":
            _, (cx, cy), r, fill, stroke, sw, opacity = shape
            if stroke:
                raster.disc(cx, cy, r + sw / 2.0, _rgb(stroke))
                raster.disc(cx, cy, r - sw / 2.0, _rgb(fill), opacity)
            else:
                raster.disc(cx, cy, r, _rgb(fill), opacity)
        elif kind == "polygon":
            _, pts, fill, stroke, sw = shape
            if stroke:
                for a, b in zip(pts, pts[1:] + pts[:1]):
                    raster.segment(a, b, _rgb(stroke), sw, 1.0)
            raster.fill_polygon(pts, _rgb(fill))
        elif kind == "rect":
            _, x, y, w, h, fill, opacity = shape
            raster.rect(x, y, w, h, _rgb(fill), opacity)
        elif kind == "text":
            _, x, y, text, color, size, bold = shape
            raster.text(x, y, text, _rgb(color), size, bold)
    return raster.png()


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def convert_svg(svg_path):
    """Converts with an installed SVG renderer; returns its name and the PNG, or None."""
    candidates = []
    if shutil.which("rsvg-convert"):
        candidates.append(("rsvg-convert", ["rsvg-convert", "-f", "png", svg_path]))
    if shutil.which("magick"):
        candidates.append(("magick", ["magick", svg_path, "png:-"]))
    if shutil.which("convert"):
        candidates.append(("convert", ["convert", svg_path, "png:-"]))
    for name, cmd in candidates:
        try:
            done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0 and done.stdout.startswith(PNG_SIGNATURE):
            return name, done.stdout
    return None


def write_pictures(scene, svg_path, png_path):
    """Writes the SVG and a PNG; returns how the PNG was made."""
    # Renderers write to stdout, so every file here is written by write_atomic alone.
    write_atomic(svg_path, to_svg(scene))
    converted = convert_svg(svg_path)
    how, png = converted if converted else ("built-in rasteriser", to_png(scene))
    write_atomic(png_path, png)
    return how
