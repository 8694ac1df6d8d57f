#!/usr/bin/env python3.12
"""Simulated drive: writes a route into a settings store and publishes GPS fixes at 10 Hz
along it, with cvNavState giving the next maneuver and its distance as the car approaches it.

The car accelerates, brakes for each turn, loses its fix for a moment in an underpass, and
parks at the destination; the route setting is rewritten as route points are passed.

It writes NavigationEnabled, OnScreenNavigation, UseExternalGps and NavigationRoute into the
settings store the service reads (CORVANE_PARAMS_DIR, else the per-user store), and puts the
values it found there back when it stops; a drive that was killed outright leaves them for the
next drive in that store to put back first. --params-dir names another store, which it leaves as
the drive left it. It starts only when no other process publishes its services, and checks that
before writing anything.
"""

import argparse
import base64
import fcntl
import hashlib
import importlib
import json
import math
import os
import signal
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if __name__ == "__main__":
    try:
        importlib.import_module("corvane")  # an explicit PYTHONPATH chooses the host
    except ImportError:
        sys.path.insert(0, os.path.join(REPO, "standin"))

from corvane.common.gps import EXTERNAL_GPS_SERVICE, INTERNAL_GPS_SERVICE, USE_EXTERNAL_GPS_KEY
from corvane.common.params import Params, default_params_dir, state_dir
from corvane.plexan import messaging
from tool_common import SERVICE, seconds

ROUTE_PARAM = "NavigationRoute"
# Every key the drive writes: the ones it puts back.
WRITTEN_KEYS = (USE_EXTERNAL_GPS_KEY, "NavigationEnabled", "OnScreenNavigation", ROUTE_PARAM)
PROG = "corvane drive"

ORIGIN = (48.13720, 11.57540)
M_PER_DEG_LAT = 111_320.0

# Waypoints in metres (east, north) from the origin; the arc between the third and fourth
# corner is sampled into several points, as a route producer's simplified polyline would be.
CORNERS = [(0.0, 0.0), (0.0, 110.0), (95.0, 110.0)]
ARC_CENTRE, ARC_RADIUS = (95.0, 170.0), 60.0
TAIL = [(155.0, 250.0), (110.0, 330.0), (190.0, 345.0)]
# Blocks of a dense old town, so that a short demo passes several maneuvers.
SCALE = 0.55
STREETS = ["Lindenweg", "Hafenstrasse", "Parkallee", "Brunnengasse", "Am Markt", "Zielplatz"]

TICK_S = 0.1
V_MAX = 13.9  # m/s, 50 km/h
ACCEL = 2.0
BRAKE = 2.2
OUTAGE = (6.5, 8.0)  # seconds of drive time without a fix


def route_metres():
    pts = list(CORNERS)
    # Quarter arc from heading east at (95, 110) to heading north at (155, 170).
    for i in range(1, 8):
        a = -math.pi / 2 + (math.pi / 2) * i / 8
        pts.append((ARC_CENTRE[0] + ARC_RADIUS * math.cos(a), ARC_CENTRE[1] + ARC_RADIUS * math.sin(a)))
    pts.append((155.0, 170.0))
    pts.extend(TAIL)
    return [(e * SCALE, n * SCALE) for e, n in pts]


def to_latlon(east, north):
    lat = ORIGIN[0] + north / M_PER_DEG_LAT
    lon = ORIGIN[1] + east / (M_PER_DEG_LAT * math.cos(math.radians(ORIGIN[0])))
    return lat, lon


def bearing_of(a, b):
    return math.degrees(math.atan2(b[0] - a[0], b[1] - a[1])) % 360.0


def turn_angle(before, after):
    """Signed change of heading in degrees; positive is a right turn."""
    return (after - before + 180.0) % 360.0 - 180.0


def direction_code(angle):
    size = abs(angle)
    if size < 10.0:
        return 3  # straight
    if size < 45.0:
        return 5 if angle > 0 else 4
    if size < 135.0:
        return 2 if angle > 0 else 1
    return 7 if angle > 0 else 6


class Route:
    def __init__(self, points):
        self.points = points
        self.cum = [0.0]
        for a, b in zip(points, points[1:]):
            self.cum.append(self.cum[-1] + math.dist(a, b))
        self.length = self.cum[-1]
        # Maneuvers: corners whose heading changes by more than a gentle bend, then arrival.
        self.maneuvers = []
        for i in range(1, len(points) - 1):
            angle = turn_angle(bearing_of(points[i - 1], points[i]), bearing_of(points[i], points[i + 1]))
            if abs(angle) >= 25.0:
                self.maneuvers.append({"index": i, "type": "turn", "direction": direction_code(angle), "angle": angle})
        self.maneuvers.append({"index": len(points) - 1, "type": "arrive", "direction": 0, "angle": 0.0})
        for n, m in enumerate(self.maneuvers):
            m["at"] = self.cum[m["index"]]
            m["street"] = STREETS[min(n + 1, len(STREETS) - 1)]
            size = abs(m["angle"])
            m["speed"] = 0.0 if m["type"] == "arrive" else (9.0 if size < 45.0 else 5.5)

    def locate(self, s):
        s = min(max(s, 0.0), self.length)
        for i in range(len(self.points) - 1):
            if s <= self.cum[i + 1] or i == len(self.points) - 2:
                a, b = self.points[i], self.points[i + 1]
                seg = self.cum[i + 1] - self.cum[i]
                f = (s - self.cum[i]) / seg if seg > 0 else 0.0
                return (a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f), bearing_of(a, b)
        raise AssertionError("unreachable")

    def next_maneuver(self, s):
        for m in self.maneuvers:
            if m["at"] > s + 0.5:
                return m
        return self.maneuvers[-1]

    def passed(self, s):
        """Index of the last polyline point behind the car (never the final one)."""
        start = 0
        for i, c in enumerate(self.cum):
            if c <= s + 0.5:
                start = i
        return min(start, len(self.points) - 2)

    def payload(self, s):
        """The route setting: the remaining polyline from the last point passed."""
        start = self.passed(s)
        nxt = self.next_maneuver(s)
        dest = to_latlon(*self.points[-1])
        man = to_latlon(*self.points[nxt["index"]])
        return {
            "routePolylineSimplified": [
                {"latitude": round(lat, 7), "longitude": round(lon, 7)}
                for lat, lon in (to_latlon(*p) for p in self.points[start:])
            ],
            "destinationLatitude": round(dest[0], 7),
            "destinationLongitude": round(dest[1], 7),
            "nextManeuverLatitude": round(man[0], 7),
            "nextManeuverLongitude": round(man[1], 7),
        }


class Stop(Exception):
    pass


class BusyStore(Exception):
    """Another drive writes into the same store."""


class SavedSettings:
    """The values the drive's keys had in a store before it wrote them, kept in a file of the
    per-user state directory (one per store, locked while the drive runs) until they are back."""

    def __init__(self, params):
        self.params = params
        folder = os.path.join(state_dir(), "drive-saved")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        name = hashlib.sha256(os.fsencode(params.path)).hexdigest()[:24] + ".json"
        self.path = os.path.join(folder, name)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise BusyStore("another drive writes into the settings store %s; stop it first" % params.path) from None

    def left_by_a_killed_drive(self):
        """Puts back what a drive that was killed outright saved; returns whether there was any."""
        data = os.pread(self.fd, 1 << 20, 0)
        if not data:
            return False
        try:
            saved = json.loads(data)["values"]
        except (ValueError, KeyError, TypeError):
            return False  # not ours to trust: the store keeps what it holds
        self._put_back(saved)
        return True

    def save(self):
        values = {}
        for key in WRITTEN_KEYS:
            value = self.params.get(key)
            values[key] = None if value is None else base64.b64encode(value).decode("ascii")
        data = json.dumps({"store": self.params.path, "values": values}).encode("utf-8")
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)
        os.fsync(self.fd)

    def restore(self):
        data = os.pread(self.fd, 1 << 20, 0)
        self._put_back(json.loads(data)["values"])

    def _put_back(self, saved):
        for key in WRITTEN_KEYS:
            value = saved.get(key)
            if value is None:
                self.params.remove(key)
            else:
                self.params.put(key, base64.b64decode(value))
        os.ftruncate(self.fd, 0)

    def close(self):
        os.close(self.fd)


def _stop(signum, frame):
    raise Stop()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="corvane drive", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=seconds, default=0.0, metavar="S", help="seconds to run (default: until stopped)")
    parser.add_argument("--params-dir", metavar="DIR",
                        help="another settings store to write, left as the drive leaves it (default: the service's, %s, "
                             "whose values are put back at the end)" % default_params_dir())
    parser.add_argument("--external-gps", action="store_true", help="publish on the external receiver's service")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    args = parser.parse_args(argv)

    route = Route(route_metres())
    gps_service = EXTERNAL_GPS_SERVICE if args.external_gps else INTERNAL_GPS_SERVICE
    # Claim the endpoints first: a drive that cannot publish must not have touched the settings.
    try:
        pm = messaging.PubMaster([gps_service, "cvNavState"])
    except (RuntimeError, OSError, ValueError) as exc:
        print("%s: cannot start, nothing written: %s" % (PROG, exc), file=sys.stderr)
        return 1
    store = os.path.abspath(args.params_dir) if args.params_dir else default_params_dir()
    saved = None
    # From here a stop puts the settings back; before the first write there is nothing to undo.
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    try:
        params = Params(store)
        if not args.params_dir:
            saved = SavedSettings(params)
            if saved.left_by_a_killed_drive():
                print("drive: put back the settings that a drive killed outright left in %s" % store, flush=True)
            saved.save()
        params.put_bool(USE_EXTERNAL_GPS_KEY, args.external_gps)
        params.put_bool("NavigationEnabled", True)
        params.put_bool("OnScreenNavigation", True)
        params.put(ROUTE_PARAM, json.dumps(route.payload(0.0), separators=(",", ":")))
    except (OSError, BusyStore, Stop) as exc:
        _hold_stops()
        pm.close()
        if saved is not None:
            _put_back(saved)
        if isinstance(exc, Stop):
            return 0
        print("%s: cannot write the settings store %s: %s" % (PROG, store, exc), file=sys.stderr)
        return 1
    try:
        return _drive(args, route, gps_service, pm, params)
    except Stop:
        return 0
    finally:
        _hold_stops()
        if saved is not None:
            _put_back(saved)


def _hold_stops():
    # Putting the settings back is not to be cut short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def _put_back(saved):
    try:
        saved.restore()
        print("drive: put back the settings it found in %s" % saved.params.path, flush=True)
    except (OSError, ValueError) as exc:
        print("%s: could not put back the settings it found in %s (%s); they are kept in %s, which the next drive "
              "puts back" % (PROG, saved.params.path, exc, saved.path), file=sys.stderr, flush=True)
    finally:
        saved.close()


def _drive(args, route, gps_service, pm, params):
    if args.external_gps and messaging.has_publisher(SERVICE):
        print("%s: a render service is running; it chose its GPS service when it started, so it follows "
              "%s only if %s was 1 in its store then: restart it to follow this drive" % (PROG, gps_service, USE_EXTERNAL_GPS_KEY),
              file=sys.stderr, flush=True)
    if args.params_dir:
        print("drive: settings store %s (from --params-dir); the service reads it when started with "
              "--params-dir %s" % (params.path, params.path), flush=True)
    else:
        print("drive: settings store %s, the one the service reads; its values of %s are put back when the drive "
              "stops" % (params.path, ", ".join(WRITTEN_KEYS)), flush=True)
    print(
        "drive: route of %.0f m with %d maneuvers written to %s; publishing %s at 10 Hz"
        % (route.length, len(route.maneuvers), params.get_param_path(ROUTE_PARAM), gps_service),
        flush=True,
    )

    s = 0.0
    v = 0.0
    tick = 0
    current = route.next_maneuver(0.0)
    passed = route.passed(0.0)
    started = time.monotonic()
    deadline = started
    try:
        while args.duration <= 0 or time.monotonic() - started < args.duration:
            t = tick * TICK_S
            nxt = route.next_maneuver(s)
            # Like a route producer, drop the points already passed from the route setting.
            if nxt is not current or route.passed(s) != passed:
                current, passed = nxt, route.passed(s)
                params.put(ROUTE_PARAM, json.dumps(route.payload(s), separators=(",", ":")))
            # Brake so as to reach each maneuver at its speed.
            to_go = nxt["at"] - s
            if nxt["type"] == "arrive":
                # Creep the last metre instead of approaching the stop line for ever.
                allowed = max(math.sqrt(2.0 * BRAKE * max(to_go, 0.0)), 1.0) if to_go > 0.0 else 0.0
            else:
                allowed = math.sqrt(nxt["speed"] ** 2 + 2.0 * BRAKE * max(to_go - 1.0, 0.0))
            v = max(0.0, min(v + ACCEL * TICK_S, V_MAX, allowed))
            s = min(s + v * TICK_S, route.length)
            if s >= route.length:
                v = 0.0
            (east, north), bearing = route.locate(s)
            lat, lon = to_latlon(east, north)

            fix = not (OUTAGE[0] <= t < OUTAGE[1])
            gps = messaging.new_message(gps_service)
            g = getattr(gps, gps_service)
            g.hasFix = fix
            g.flags = 1 if fix else 0
            g.source = "simulated"
            g.unixTimestampMillis = int(time.time() * 1000)
            if fix:
                g.latitude, g.longitude, g.altitude = lat, lon, 519.0
                g.speed = v
                g.bearingDeg = bearing
                g.horizontalAccuracy, g.verticalAccuracy = 2.5, 4.0
                g.bearingAccuracyDeg, g.speedAccuracy = 2.0, 0.3
            pm.send(gps_service, gps)

            if tick % 2 == 0:
                nav = messaging.new_message("cvNavState")
                n = nav.cvNavState
                n.active = True
                n.nextManeuverValid = True
                n.nextManeuverDistance = max(nxt["at"] - s, 0.0)
                n.nextManeuverType = nxt["type"]
                n.nextManeuverDirection = nxt["direction"]
                n.nextManeuverStreet = nxt["street"]
                n.distanceRemaining = route.length - s
                n.timeRemaining = (route.length - s) / max(v, 5.0)
                pm.send("cvNavState", nav)

            if not args.quiet and tick % 10 == 0:
                if s >= route.length:
                    state = "parked at destination"
                else:
                    name = _direction_name(nxt["direction"]) if nxt["direction"] else ""
                    state = "%s in %.0f m" % (" ".join(filter(None, (nxt["type"], name))), nxt["at"] - s)
                print(
                    "drive t=%4.1fs  %5.1f m of %.0f  %4.1f m/s  %s%s"
                    % (t, s, route.length, v, state, "" if fix else "  (no fix)"),
                    flush=True,
                )
            tick += 1
            deadline += TICK_S
            time.sleep(max(0.0, deadline - time.monotonic()))
    except Stop:
        pass
    finally:
        _hold_stops()
    print("drive: stopped after %d GPS fixes, %.0f m driven" % (tick, s), flush=True)
    return 0


def _direction_name(code):
    from corvane.plexan.schema import MANEUVER_DIRECTIONS

    name = MANEUVER_DIRECTIONS.get(code, str(code))
    return "".join(" " + c.lower() if c.isupper() else c for c in name)


if __name__ == "__main__":
    sys.exit(main())
