"""Navigation runtime helpers shared by the wayfold services.

Everything here takes input from outside the process (settings written by other programs,
messages from receivers), so every helper gives its default for input it cannot use instead
of raising.
"""

import json
import math
import os
from collections import namedtuple

__all__ = [
    "MAX_ROUTE_POINTS",
    "NAV_DEBUG_FLAGS_PARAM",
    "NAV_RENDER_DORMANT_PUBLISH_S",
    "NAV_RENDER_ROUTE_PARAM",
    "LivePosition",
    "RoutePoint",
    "extract_live_location_state",
    "load_json_param",
    "payload_coords",
    "read_debug_flags",
    "safe_param_get",
    "safe_param_get_bool",
    "write_nav_points",
]

# Setting that holds the current route as a JSON object (see payload_coords for the polyline).
NAV_RENDER_ROUTE_PARAM = "NavigationRoute"
NAV_DEBUG_FLAGS_PARAM = "NavigationDebugFlags"

# A map view treats a renderer that has been quiet for a few seconds as gone; re-sending an
# unchanged state every 2 s keeps it alive at a tiny fraction of the 5 Hz cycle rate.
DEFAULT_DORMANT_PUBLISH_S = 2.0
DORMANT_ENV = "WAYFOLD_NAV_RENDER_DORMANT_S"


def _dormant_interval():
    text = os.environ.get(DORMANT_ENV)
    if not text:
        return DEFAULT_DORMANT_PUBLISH_S
    try:
        value = float(text)
    except ValueError:
        return DEFAULT_DORMANT_PUBLISH_S
    return value if math.isfinite(value) and value > 0.0 else DEFAULT_DORMANT_PUBLISH_S


NAV_RENDER_DORMANT_PUBLISH_S = _dormant_interval()

# The render message carries a simplified polyline; longer routes are thinned evenly (keeping
# both ends), which also bounds the work per cycle whatever the route's size.
MAX_ROUTE_POINTS = 2000

# A fix reported worse than this is still a position but does not count as localized.
MAX_LOCALIZED_ACCURACY_M = 50.0

LivePosition = namedtuple("LivePosition", ("latitude", "longitude"))
RoutePoint = namedtuple("RoutePoint", ("latitude", "longitude"))

_FALSE_WORDS = frozenset(("", "0", "false", "no", "off"))


def safe_param_get(params, key, default=None):
    """The setting as text (invalid UTF-8 replaced), or `default` when unset or unreadable."""
    try:
        value = params.get(key)
    except (OSError, ValueError):
        return default
    if value is None:
        return default
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return value


def safe_param_get_bool(params, key, default=False):
    """The switch setting, or `default` when unset or unreadable."""
    try:
        return params.get_bool(key, default)
    except (OSError, ValueError):
        return default


def _reject_constant(name):
    # NaN and Infinity are not JSON; a value that never equals itself would also make every
    # render cycle look changed.
    raise ValueError("non-standard JSON constant %s" % name)


def load_json_param(value, default=None):
    """Decodes a JSON setting value (text or UTF-8 bytes); `default` for anything else.

    A dict or list is taken as already decoded.
    """
    if isinstance(value, (dict, list)):
        return value
    if isinstance(value, (bytes, bytearray, memoryview)):
        try:
            value = bytes(value).decode("utf-8")
        except UnicodeDecodeError:
            return default
    if not isinstance(value, str):
        return default
    value = value.lstrip("\ufeff")
    if not value.strip():
        return default
    try:
        return json.loads(value, parse_constant=_reject_constant)
    except (ValueError, RecursionError):
        return default


def _flag_truth(value):
    if isinstance(value, str):
        return value.strip().lower() not in _FALSE_WORDS
    return bool(value)


def read_debug_flags(params):
    """The debug flags setting, a JSON object of flag name to switch, as a dict of bools.

    Strings such as "false", "off" or "0" count as off. Anything but a JSON object gives {}.
    """
    flags = load_json_param(safe_param_get(params, NAV_DEBUG_FLAGS_PARAM, ""), default={})
    if not isinstance(flags, dict):
        return {}
    return {name: _flag_truth(value) for name, value in flags.items() if isinstance(name, str)}


def _number(value):
    """A finite float from an int or float (bool refused), else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


def _valid_coords(lat, lon):
    lat = _number(lat)
    lon = _number(lon)
    if lat is None or lon is None:
        return None
    if not (-90.0 <= lat <= 90.0 and -180.0 <= lon <= 180.0):
        return None
    return lat, lon


def extract_live_location_state(gps):
    """(localizer_valid, position or None, bearing_deg, v_ego) from a GPS location record.

    Without a usable fix there is no position, and bearing and speed are 0.0.
    """
    try:
        has_fix = getattr(gps, "hasFix", False) is True
        flags = getattr(gps, "flags", 0)
        if not has_fix and isinstance(flags, int) and not isinstance(flags, bool):
            has_fix = bool(flags & 1)
        coords = _valid_coords(getattr(gps, "latitude", None), getattr(gps, "longitude", None))
        bearing = _number(getattr(gps, "bearingDeg", 0.0))
        speed = _number(getattr(gps, "speed", 0.0))
        accuracy = _number(getattr(gps, "horizontalAccuracy", 0.0))
    except Exception:
        # A record that cannot even be read is no fix.
        return False, None, 0.0, 0.0
    if not has_fix or coords is None or coords == (0.0, 0.0):
        return False, None, 0.0, 0.0
    bearing = bearing % 360.0 if bearing is not None else 0.0
    speed = speed if speed is not None and speed >= 0.0 else 0.0
    localized = accuracy is not None and accuracy <= MAX_LOCALIZED_ACCURACY_M
    return localized, LivePosition(*coords), bearing, speed


def _point_entries(value):
    """The list of point entries in a polyline value and whether pairs are (lon, lat)."""
    if isinstance(value, (str, bytes, bytearray)):
        value = load_json_param(value, default=None)
        if isinstance(value, (str, bytes, bytearray)):
            return [], False
    if isinstance(value, dict):
        if value.get("type") == "Feature":
            value = value.get("geometry")
            if not isinstance(value, dict):
                return [], False
        if "coordinates" in value:
            coordinates = value["coordinates"]
            return (coordinates, True) if isinstance(coordinates, list) else ([], False)
        points = value.get("points")
        return (points, False) if isinstance(points, list) else ([], False)
    if isinstance(value, (list, tuple)):
        return value, False
    return [], False


def _point_of(entry, lon_lat):
    if isinstance(entry, dict):
        lat = entry.get("latitude", entry.get("lat"))
        lon = entry.get("longitude", entry.get("lon", entry.get("lng")))
        return _valid_coords(lat, lon)
    if isinstance(entry, (list, tuple)) and len(entry) >= 2:
        return _valid_coords(entry[1], entry[0]) if lon_lat else _valid_coords(entry[0], entry[1])
    lat = getattr(entry, "latitude", None)
    lon = getattr(entry, "longitude", None)
    return _valid_coords(lat, lon)


def payload_coords(value):
    """The route polyline as a list of RoutePoint, malformed points skipped.

    Accepted: a list of {"latitude", "longitude"} (or "lat"/"lon"/"lng") objects or of
    [lat, lon] pairs; {"points": [...]} of the same; a GeoJSON LineString or Feature, whose
    coordinates are [lon, lat]; any of these as JSON text. Repeated consecutive points are
    dropped, and routes longer than MAX_ROUTE_POINTS are thinned evenly.
    """
    entries, lon_lat = _point_entries(value)
    count = len(entries)
    if count > MAX_ROUTE_POINTS:
        last = count - 1
        step = last / (MAX_ROUTE_POINTS - 1)
        entries = [entries[round(i * step)] for i in range(MAX_ROUTE_POINTS)]
    points = []
    previous = None
    for entry in entries:
        coords = _point_of(entry, lon_lat)
        if coords is None or coords == previous:
            continue
        points.append(RoutePoint(*coords))
        previous = coords
    return points


def write_nav_points(entries, points):
    """Fills the message list `entries` (one per point, made by init) from `points` in order."""
    for entry, point in zip(entries, points, strict=True):
        entry.latitude = float(point.latitude)
        entry.longitude = float(point.longitude)
