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
import stat
import sys
import tempfile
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
from tool_common import SERVICE, seconds  # noqa: E402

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


def number(value, form, limit):
    """`value` in `form`, or "?" when it is not a number within +-limit: unknown, never a
    figure of 300 digits or an infinity."""
    if isinstance(value, (int, float)) and not isinstance(value, bool) and abs(value) <= limit:
        return form % value
    return "?"


def describe(n, t, rs):
    route = len(rs.routePolylineSimplified)
    parts = ["#%4d t=%5.1fs" % (n, t), "active" if rs.active else "idle  "]
    if rs.active:
        parts.append("pos %s,%s" % (number(rs.currentLatitude, "%.6f", 90), number(rs.currentLongitude, "%.6f", 180)))
    else:
        parts.append("pos %-21s" % "-")
    parts.append("brg %5s" % number(rs.bearingDeg, "%.1f", 360))
    parts.append("zoom %4s" % number(rs.zoomHint, "%.1f", 30))
    parts.append("route %3d pts" % route)
    if rs.nextManeuverType:
        direction = direction_name(rs.nextManeuverDirection)
        kind = printable(rs.nextManeuverType)
        what = kind if direction == "none" else kind + " " + direction
        parts.append("next %s in %s m at %s,%s" % (
            what, number(rs.nextManeuverDistance, "%.0f", mapdesign.MAX_DISTANCE_M),
            number(rs.nextManeuverLatitude, "%.5f", 90), number(rs.nextManeuverLongitude, "%.5f", 180)))
    else:
        parts.append("next -")
    if rs.destinationLatitude or rs.destinationLongitude:
        parts.append("dest %s,%s" % (number(rs.destinationLatitude, "%.5f", 90), number(rs.destinationLongitude, "%.5f", 180)))
    return "  ".join(parts)


class View:
    """What the viewer has seen: the newest state, the driven trail and the routes shown.

    The trail is the whole drive in at most MAX_TRAIL_POINTS positions (and the car's newest):
    when full it keeps every other one and from then on takes every other new one, and so on.
    """

    def __init__(self):
        self.count = 0
        self.last = None
        self.trail = []
        self.full_route = []
        self.speed = None
        self._trail_key = None  # the destination, and whether the drive had arrived
        self._trail_at = None
        self._stride = 1  # every how many new positions one is kept
        self._since = 0
        self._newest_kept = True  # whether the trail's last position is one it keeps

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
                self._stride, self._since, self._newest_kept = 1, 0, True
            self._trail_key, self._trail_at = key, now
            if not self.trail or self.trail[-1] != pos:
                self._extend(pos)
        route = _coords(rs.routePolylineSimplified)
        if len(route) >= len(self.full_route):
            self.full_route = route

    def _extend(self, pos):
        if not self._newest_kept:
            self.trail.pop()  # the car's last position gives way to its newest
        self._since += 1
        self._newest_kept = self._since >= self._stride
        if self._newest_kept:
            self._since = 0
        self.trail.append(pos)
        if len(self.trail) > mapdesign.MAX_TRAIL_POINTS:
            newest = self.trail[-1]
            self.trail = self.trail[:-1:2] + [newest]
            self._stride *= 2


def build_scene(view, width=900, height=680):
    state = view.last.to_dict() if view.last is not None else None
    return mapdraw.draw_view(state, view.trail, view.full_route, view.count, view.speed, width, height)


PICTURES = ("nav_view.svg", "nav_view.png")


def check_out(folder):
    """The absolute --out folder, made if missing, once it is known the pictures can be written
    there; else the reason, as a ValueError. Asked before the watch, not found out at its end."""
    folder = os.path.abspath(folder)
    try:
        mode = os.stat(folder).st_mode
    except (FileNotFoundError, NotADirectoryError):
        mode = None  # to be made, which says what stands in the way
    except OSError as exc:
        raise ValueError("cannot use %s: %s" % (folder, exc.strerror or exc)) from None
    if mode is not None and not stat.S_ISDIR(mode):
        raise ValueError("%s is %s, not a folder" % (folder, _kind(mode)))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        raise ValueError("cannot make the folder %s: %s" % (folder, exc.strerror or exc)) from None
    for name in PICTURES:
        try:
            mode = os.lstat(os.path.join(folder, name)).st_mode
        except FileNotFoundError:
            continue
        except OSError as exc:
            raise ValueError("cannot use %s: %s" % (os.path.join(folder, name), exc.strerror or exc)) from None
        if not (stat.S_ISREG(mode) or stat.S_ISLNK(mode)):
            raise ValueError("%s is %s; the picture is written there as a file" % (os.path.join(folder, name), _kind(mode)))
    try:
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as exc:
        raise ValueError("cannot write in %s: %s" % (folder, exc.strerror or exc)) from None
    return folder


def _kind(mode):
    for test, name in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"), (stat.S_ISREG, "a file")):
        if test(mode):
            return name
    return "not a file"


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="corvane view", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=seconds, default=0.0, metavar="S", help="seconds to watch (default: until stopped)")
    parser.add_argument("--out", default=os.path.join(state_dir(), "view"), metavar="DIR",
                        help="directory for nav_view.svg and nav_view.png (default: %(default)s)")
    parser.add_argument("--quiet", action="store_true", help="do not print a line per message")
    parser.add_argument("--stats-file", metavar="FILE", help="write the count of received messages here as JSON on exit")
    args = parser.parse_args(argv)
    try:
        out = check_out(args.out)
    except ValueError as exc:
        parser.error("--out: %s" % exc)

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

    svg_path, png_path = (os.path.join(out, name) for name in PICTURES)
    replaced = [p for p in (svg_path, png_path) if os.path.exists(p)]
    try:
        # Still stoppable: another Ctrl-C or SIGTERM ends the drawing (each file is written
        # whole or not at all).
        how = mapdraw.write_pictures(build_scene(view), svg_path, png_path)
    except Stop:
        print("viewer: stopped while drawing; %d render states received, no new map view written" % view.count,
              file=sys.stderr, flush=True)
        return 1
    except OSError as exc:
        print("viewer: %d render states received; cannot write the map view in %s: %s"
              % (view.count, out, exc.strerror or exc), file=sys.stderr, flush=True)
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
