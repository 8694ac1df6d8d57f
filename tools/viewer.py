#!/usr/bin/env python3.12
"""Viewer of the render service's output: prints one line per received cvNavRenderState and,
when stopped, draws the map view (route, position with bearing, next maneuver, destination)
as SVG and PNG.
"""

import argparse
import json
import math
import os
import signal
import sys
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(TOOLS)
if __name__ == "__main__":
    try:
        import corvane  # noqa: F401
    except ImportError:
        sys.path.insert(0, os.path.join(REPO, "standin"))
sys.path.insert(0, TOOLS)

import mapdraw  # noqa: E402
from corvane.common.safe_write import write_atomic  # noqa: E402
from corvane.plexan import messaging  # noqa: E402
from corvane.plexan.schema import MANEUVER_DIRECTIONS  # noqa: E402

SERVICE = "cvNavRenderState"
M_PER_DEG = 111_320.0


class Stop(Exception):
    pass


def _stop(signum, frame):
    raise Stop()


def direction_name(code):
    name = MANEUVER_DIRECTIONS.get(code, str(code))
    return "".join(" " + c.lower() if c.isupper() else c for c in name)


def _coords(points):
    return [(p.latitude, p.longitude) for p in points]


def describe(n, t, rs):
    route = len(rs.routePolylineSimplified)
    parts = ["#%4d t=%5.1fs" % (n, t), "active" if rs.active else "idle  "]
    if rs.active:
        parts.append("pos %.6f,%.6f" % (rs.currentLatitude, rs.currentLongitude))
    else:
        parts.append("pos %-21s" % "-")
    parts.append("brg %5.1f" % rs.bearingDeg)
    parts.append("zoom %4.1f" % rs.zoomHint)
    parts.append("route %3d pts" % route)
    if rs.nextManeuverType:
        direction = direction_name(rs.nextManeuverDirection)
        what = rs.nextManeuverType if direction == "none" else rs.nextManeuverType + " " + direction
        parts.append(
            "next %s in %.0f m at %.5f,%.5f"
            % (what, rs.nextManeuverDistance, rs.nextManeuverLatitude, rs.nextManeuverLongitude)
        )
    else:
        parts.append("next -")
    if rs.destinationLatitude or rs.destinationLongitude:
        parts.append("dest %.5f,%.5f" % (rs.destinationLatitude, rs.destinationLongitude))
    return "  ".join(parts)


class View:
    """What the viewer has seen: the newest state, the driven trail and the routes shown."""

    def __init__(self):
        self.count = 0
        self.last = None
        self.trail = []
        self.full_route = []

    def add(self, rs):
        self.count += 1
        self.last = rs
        if rs.active:
            pos = (rs.currentLatitude, rs.currentLongitude)
            if not self.trail or self.trail[-1] != pos:
                self.trail.append(pos)
        route = _coords(rs.routePolylineSimplified)
        if len(route) >= len(self.full_route):
            self.full_route = route


def build_scene(view, width=900, height=680):
    scene = mapdraw.Scene(width, height, "#f3efe6")
    rs = view.last
    route = _coords(rs.routePolylineSimplified) if rs else []
    pos = (rs.currentLatitude, rs.currentLongitude) if rs and rs.active else None
    nxt = (rs.nextManeuverLatitude, rs.nextManeuverLongitude) if rs and rs.nextManeuverType else None
    if nxt == (0.0, 0.0):
        nxt = None
    dest = (rs.destinationLatitude, rs.destinationLongitude) if rs else None
    if dest == (0.0, 0.0):
        dest = None

    everything = view.full_route + route + view.trail + [p for p in (pos, nxt, dest) if p]
    if not everything:
        scene.text(30, height / 2, "no render state received", "#333333", 22, True)
        return scene
    lat0 = sum(p[0] for p in everything) / len(everything)
    k = math.cos(math.radians(lat0))

    def metres(p):
        return ((p[1]) * k * M_PER_DEG, p[0] * M_PER_DEG)

    ms = [metres(p) for p in everything]
    min_x, max_x = min(m[0] for m in ms), max(m[0] for m in ms)
    min_y, max_y = min(m[1] for m in ms), max(m[1] for m in ms)
    margin, panel = 90, 250
    span_x, span_y = max(max_x - min_x, 1.0), max(max_y - min_y, 1.0)
    scale = min((width - panel - 2 * margin) / span_x, (height - 2 * margin) / span_y, 8.0)
    cx, cy = (min_x + max_x) / 2, (min_y + max_y) / 2
    ox, oy = panel + (width - panel) / 2, height / 2

    def px(p):
        x, y = metres(p)
        return (ox + (x - cx) * scale, oy - (y - cy) * scale)

    # Street grid every 50 m, so distances can be judged.
    step = 50.0
    gx = math.floor((cx - (ox - 0) / scale) / step) * step
    while gx < cx + (width - ox) / scale:
        x = ox + (gx - cx) * scale
        scene.polyline([(x, 0), (x, height)], "#e2dccf", 1)
        gx += step
    gy = math.floor((cy - oy / scale) / step) * step
    while gy < cy + oy / scale:
        y = oy - (gy - cy) * scale
        scene.polyline([(0, y), (width, y)], "#e2dccf", 1)
        gy += step

    if len(view.full_route) >= 2:
        scene.polyline([px(p) for p in view.full_route], "#9db8e6", 12, opacity=0.6)
    if len(view.trail) >= 2:
        scene.polyline([px(p) for p in view.trail], "#6b6b6b", 3, dash=(6, 5))
    if len(route) >= 2:
        scene.polyline([px(p) for p in route], "#2a62c9", 7)
    # Arrival is shown by the destination flag itself.
    if nxt and not (dest and math.dist(nxt, dest) < 1e-6):
        mx, my = px(nxt)
        scene.circle((mx, my), 11, "#f28c28", "#ffffff", 3)
        label = rs.nextManeuverType
        direction = direction_name(rs.nextManeuverDirection)
        if direction != "none":
            label += " " + direction
        scene.text(mx + 16, my - 12, label, "#9a4a00", 14, True)
    if pos:
        x, y = px(pos)
        a = math.radians(rs.bearingDeg)
        fwd = (math.sin(a), -math.cos(a))
        side = (-fwd[1], fwd[0])
        tip = (x + fwd[0] * 22, y + fwd[1] * 22)
        left = (x - fwd[0] * 10 + side[0] * 12, y - fwd[1] * 10 + side[1] * 12)
        back = (x - fwd[0] * 4, y - fwd[1] * 4)
        right = (x - fwd[0] * 10 - side[0] * 12, y - fwd[1] * 10 - side[1] * 12)
        scene.circle((x, y), 30, "#cfe3d4")
        scene.polygon([tip, left, back, right], "#1b7f3b", "#ffffff", 2.5)

    if dest:
        dx, dy = px(dest)
        scene.polyline([(dx, dy), (dx, dy - 34)], "#7a1010", 3)
        scene.polygon([(dx, dy - 34), (dx + 22, dy - 27), (dx, dy - 20)], "#d62828")
        scene.circle((dx, dy), 5, "#d62828", "#ffffff", 2)

    # Scale bar.
    bar_m = 50.0 if 50.0 * scale < 300 else 20.0
    bx, by = panel + 30, height - 30
    scene.polyline([(bx, by), (bx + bar_m * scale, by)], "#333333", 3)
    scene.text(bx, by - 10, "%d m" % bar_m, "#333333", 13)
    scene.text(width - 40, 40, "N", "#333333", 18, True)
    scene.polygon([(width - 34, 48), (width - 40, 62), (width - 28, 62)], "#333333")

    # Panel with the newest state.
    scene.rect(10, 10, panel - 20, height - 20, "#ffffff", 0.85)
    lines = ["render state", "received: %d" % view.count]
    if rs:
        lines += ["active: %s" % ("yes" if rs.active else "no")]
        if pos:
            lines += ["lat %.6f" % pos[0], "lon %.6f" % pos[1]]
        lines += ["bearing %.1f deg" % rs.bearingDeg, "zoom hint %.1f" % rs.zoomHint, "route: %d points" % len(route)]
        if rs.nextManeuverType:
            lines += ["next: %s" % rs.nextManeuverType]
            direction = direction_name(rs.nextManeuverDirection)
            lines += ["  %sin %.0f m" % ("" if direction == "none" else direction + " ", rs.nextManeuverDistance)]
        if dest:
            lines += ["destination", "  %.5f" % dest[0], "  %.5f" % dest[1]]
    y = 40
    for i, line in enumerate(lines):
        scene.text(24, y, line, "#222222", 16 if i == 0 else 14, i == 0)
        y += 28 if i == 0 else 24
    legend = [("#2a62c9", "route ahead"), ("#9db8e6", "route at start"), ("#6b6b6b", "driven"), ("#f28c28", "next maneuver"), ("#d62828", "destination"), ("#1b7f3b", "position, bearing")]
    y = height - 30 - 24 * (len(legend) - 1)
    for color, name in legend:
        scene.rect(24, y - 12, 14, 14, color)
        scene.text(46, y, name, "#222222", 13)
        y += 24
    return scene


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=0.0, help="seconds to watch (default: until stopped)")
    parser.add_argument("--out", default=".", help="directory for nav_view.svg and nav_view.png (default: .)")
    parser.add_argument("--quiet", action="store_true", help="do not print a line per message")
    parser.add_argument("--stats-file", help="write the count of received messages here as JSON on exit")
    args = parser.parse_args(argv)

    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    sm = messaging.SubMaster([SERVICE])
    view = View()
    started = time.monotonic()
    try:
        while args.duration <= 0 or time.monotonic() - started < args.duration:
            sm.update(100)
            if sm.updated[SERVICE]:
                rs = sm[SERVICE]
                view.add(rs)
                if not args.quiet:
                    print(describe(view.count, time.monotonic() - started, rs), flush=True)
    except Stop:
        pass
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

    os.makedirs(args.out, exist_ok=True)
    svg_path = os.path.join(os.path.abspath(args.out), "nav_view.svg")
    png_path = os.path.join(os.path.abspath(args.out), "nav_view.png")
    how = mapdraw.write_pictures(build_scene(view), svg_path, png_path)
    print("viewer: %d render states received; map view in %s and %s (PNG by %s)" % (view.count, svg_path, png_path, how), flush=True)
    if args.stats_file:
        write_atomic(args.stats_file, json.dumps({"received": view.count, "svg": svg_path, "png": png_path, "png_by": how}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
