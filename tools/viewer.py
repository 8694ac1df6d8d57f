#!/usr/bin/env python3.12
"""Viewer of the render service's output: prints one line per received cvNavRenderState and,
when stopped (Ctrl-C, SIGTERM or --duration), draws the map view of the newest one (route,
position with bearing, next maneuver, destination, turn banner) as nav_view.svg and nav_view.png in the
output directory, replacing the pictures of an earlier run there (and saying so).
"""

import argparse
import importlib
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
        importlib.import_module("corvane")  # an explicit PYTHONPATH chooses the host
    except ImportError:
        sys.path.insert(0, os.path.join(REPO, "standin"))
sys.path.insert(0, TOOLS)

import mapdesign  # noqa: E402
import mapdraw  # noqa: E402
from corvane.common.gps import get_gps_location_service  # noqa: E402
from corvane.common.params import Params, state_dir  # noqa: E402
from corvane.common.safe_write import write_atomic  # noqa: E402
from corvane.plexan import messaging  # noqa: E402
from corvane.plexan.schema import MANEUVER_DIRECTIONS  # noqa: E402

SERVICE = "cvNavRenderState"
SPEED_FRESH_S = 1.5  # a fix older than this no longer gives the speed


class Stop(Exception):
    pass


def _stop(signum, frame):
    raise Stop()


def direction_name(code):
    name = MANEUVER_DIRECTIONS.get(code, str(code))
    return "".join(" " + c.lower() if c.isupper() else c for c in name)


def printable(text):
    """`text` for a terminal: control codes, escapes and lone surrogates shown as \\x.. / \\u...."""
    return "".join(ch if ch.isprintable() and not "\ud800" <= ch <= "\udfff"
                   else ("\\x%02x" % ord(ch) if ord(ch) < 0x100 else "\\u%04x" % ord(ch)) for ch in text)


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
        kind = printable(rs.nextManeuverType)
        what = kind if direction == "none" else kind + " " + direction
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
        self.speed = None
        self._trail_key = None  # the destination, and whether the drive had arrived
        self._trail_at = None

    def _new_drive(self, key, pos, now):
        """Whether this state begins another drive, as the live page judges it: another
        destination, the first state after an arrival, or a move faster than a car can."""
        if self._trail_key is not None and (key[0] != self._trail_key[0] or (self._trail_key[1] and not key[1])):
            return True
        if not self.trail or self._trail_at is None:
            return False
        last = self.trail[-1]
        metres = math.hypot((pos[1] - last[1]) * math.cos(math.radians(last[0])), pos[0] - last[0]) * mapdesign.M_PER_DEG_LAT
        return metres > mapdesign.TRAIL_JUMP_M and metres > mapdesign.TRAIL_JUMP_MPS * (now - self._trail_at)

    def add(self, rs, speed=None, now=None):
        self.count += 1
        self.last = rs
        self.speed = speed
        if rs.active:
            now = time.monotonic() if now is None else now
            pos = (rs.currentLatitude, rs.currentLongitude)
            arrived = rs.nextManeuverType == "arrive" and rs.nextManeuverDistance <= mapdesign.ARRIVED_M
            key = ((rs.destinationLatitude, rs.destinationLongitude), arrived)
            if self._new_drive(key, pos, now):
                self.trail, self.full_route = [], []
            self._trail_key, self._trail_at = key, now
            if not self.trail or self.trail[-1] != pos:
                self.trail.append(pos)
        route = _coords(rs.routePolylineSimplified)
        if len(route) >= len(self.full_route):
            self.full_route = route


def build_scene(view, width=900, height=680):
    state = view.last.to_dict() if view.last is not None else None
    return mapdraw.draw_view(state, view.trail, view.full_route, view.count, view.speed, width, height)


def seconds(text):
    """A --duration: a number of seconds, 0 for until stopped."""
    value = float(text)
    if not value >= 0.0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a number of seconds, 0 or more (0: until stopped), got %r" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="corvane view", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=seconds, default=0.0, metavar="S", help="seconds to watch (default: until stopped)")
    parser.add_argument("--out", default=os.path.join(state_dir(), "view"), metavar="DIR",
                        help="directory for nav_view.svg and nav_view.png (default: %(default)s)")
    parser.add_argument("--quiet", action="store_true", help="do not print a line per message")
    parser.add_argument("--stats-file", metavar="FILE", help="write the count of received messages here as JSON on exit")
    args = parser.parse_args(argv)

    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    gps_service = get_gps_location_service(Params())
    sm = messaging.SubMaster([SERVICE, gps_service])
    view = View()
    started = time.monotonic()
    speed, speed_at = None, 0.0
    try:
        while args.duration <= 0 or time.monotonic() - started < args.duration:
            sm.update(100)
            if sm.updated[gps_service]:
                fix = sm[gps_service]
                speed, speed_at = (fix.speed, time.monotonic()) if fix.hasFix else (None, 0.0)
            if sm.updated[SERVICE]:
                rs = sm[SERVICE]
                view.add(rs, speed if speed is not None and time.monotonic() - speed_at <= SPEED_FRESH_S else None)
                if not args.quiet:
                    print(describe(view.count, time.monotonic() - started, rs), flush=True)
    except Stop:
        pass

    os.makedirs(args.out, exist_ok=True)
    svg_path = os.path.join(os.path.abspath(args.out), "nav_view.svg")
    png_path = os.path.join(os.path.abspath(args.out), "nav_view.png")
    replaced = [p for p in (svg_path, png_path) if os.path.exists(p)]
    try:
        # Still stoppable: another Ctrl-C or SIGTERM ends the drawing (each file is written
        # whole or not at all).
        how = mapdraw.write_pictures(build_scene(view), svg_path, png_path)
    except Stop:
        print("viewer: stopped while drawing; %d render states received, no new map view written" % view.count,
              file=sys.stderr, flush=True)
        return 1
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    print("viewer: %d render states received; map view in %s and %s (PNG by %s)%s"
          % (view.count, svg_path, png_path, how, "; replaced the earlier ones" if replaced else ""), flush=True)
    if args.stats_file:
        write_atomic(args.stats_file, json.dumps({"received": view.count, "svg": svg_path, "png": png_path, "png_by": how, "replaced": bool(replaced)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
