"""The map view's design, shared by the live page (as JSON, /design.json) and the end picture.

Everything a person would compare between the two lives here as data: colours, marker sizes,
the maneuver icons, the instruction words and the distance rounding. The few rules that turn
the data into text or geometry are short enough to exist once in Python and once in the page's
script; the browser test checks that both give the same results.
"""

import json
import math

COLOURS = {
    "land": "#eceae3",
    "grid": "#dcd8cc",
    "routeAhead": "#2a62c9",
    "routeCasing": "#ffffff",
    "routeBehind": "#9db8e6",
    "trail": "#6b6b6b",
    "vehicle": "#1b7f3b",
    "vehicleLost": "#9a9a9a",
    "vehicleEdge": "#ffffff",
    "halo": "#1b7f3b",
    "maneuver": "#f28c28",
    "maneuverEdge": "#ffffff",
    "destination": "#d62828",
    "destinationPole": "#7a1010",
    "banner": "#17324d",
    "bannerText": "#ffffff",
    "bannerSubtle": "#b9c8d8",
    "panel": "#ffffff",
    "panelText": "#1d1d1d",
    "panelSubtle": "#5c5c5c",
    "status": "#3b3b3b",
    "statusText": "#ffffff",
}

# Pixel sizes of the markers, the same on the page and in the picture.
SIZES = {
    # Vehicle arrow around its centre, pointing up (north when the bearing is 0).
    "vehicle": [[0, -20], [13, 13], [0, 6], [-13, 13]],
    "vehicleEdge": 2.5,
    "haloRadius": 30,
    "haloOpacity": 0.18,
    "maneuverRadius": 9,
    "maneuverEdge": 3,
    # A maneuver point under the vehicle becomes a ring around the arrow, so both show.
    "maneuverRingBelow": 30,
    "maneuverRingRadius": 25,
    "maneuverRingWidth": 4,
    "flagPole": 30,
    # Parked at the destination, the flag stands at the car, its cloth above the arrow.
    "arrivalFlagPole": 48,
    # Closer than this to the vehicle, the destination flag is drawn beside it, not under it.
    "flagClearance": 40,
    "flagOffset": [42, -6],
    "routeWidth": 7,
    "routeCasingWidth": 11,
    "routeBehindWidth": 7,
    "trailWidth": 3,
    "trailDash": [6, 5],
    "gridStepM": 50,
    "iconBox": 24,
    "iconStroke": 2.6,
}

# Web-map scale: zoom z shows 256 * 2**z pixels around the equator.
EARTH_CIRCUMFERENCE_M = 40_075_016.686
TILE_PX = 256
M_PER_DEG_LAT = 111_320.0
# A position farther than this from the route is not joined to it.
OFF_ROUTE_M = 60.0
# Within this of the destination the drive has arrived: the banner says so for ARRIVED_SHOW_S,
# then goes, and the map keeps the zoom it had.
ARRIVED_M = 15.0
ARRIVED_SHOW_S = 8.0
# The driven trail starts anew when the vehicle moves farther than this between two states
# faster than a car can (a new drive, not a gap in the fixes), or the destination changes.
TRAIL_JUMP_M = 150.0
TRAIL_JUMP_MPS = 70.0
# Following the car, the map zooms out from the hint as far as it must to keep in view the
# route ahead up to this far along it, and the maneuver and the destination when that near.
FOLLOW_AHEAD_M = 1000.0
# The overview shows the whole route, but a short one no closer than this.
OVERVIEW_MAX_ZOOM = 19.0
# Each trail keeps at most this many positions: the page its newest, the end picture the whole
# drive, thinned.
MAX_TRAIL_POINTS = 5000
# Beyond these a number is not shown: it is unknown, not a figure.
MAX_SPEED_MPS = 150.0
MAX_DISTANCE_M = EARTH_CIRCUMFERENCE_M
# Words the page shows besides the instructions.
WORDS = {
    "gpsLost": "GPS signal lost",
    "arrived": "You have arrived",
    "stale": "last known",
    "inactive": "navigation inactive",
    "inactiveDetail": "rendering is off or there is no position",
    "overview": "Overview",
    "follow": "Re-centre",
    "tokenRefused": "this page's address is no longer the map server's (it was restarted): "
                    "open the address it printed",
}

DIRECTION_WORDS = {
    0: "",
    1: "left",
    2: "right",
    3: "straight",
    4: "slight left",
    5: "slight right",
    6: "sharp left",
    7: "sharp right",
    8: "U-turn",
}

# Instruction by "type:direction", then "*:direction", then by type ({dir}: the direction
# words), then "{Type} {dir}".
INSTRUCTIONS = {
    "turn:3": "Continue straight",
    "*:8": "Make a U-turn",
    "turn": "Turn {dir}",
    "fork": "Keep {dir}",
    "merge": "Merge {dir}",
    "roundabout": "At the roundabout, go {dir}",
    "arrive": "Arrive at destination",
    "depart": "Head {dir}",
    "continue": "Continue {dir}",
}

# Distance rounding: the first row whose limit the rounded distance stays below.
# [limit in m (None: no limit), step in m, unit, decimals]
DISTANCE_ROWS = [
    [100, 5, "m", 0],
    [1000, 10, "m", 0],
    [10000, 100, "km", 1],
    [None, 1000, "km", 0],
]

# Seconds without a render state after which the page says "no data".
NO_DATA_AFTER_S = 5.0


def _head(tip, angle_deg, size=5.5):
    """Arrow head polygon with its tip at `tip`, pointing at angle_deg (0 = up, clockwise)."""
    a = math.radians(angle_deg)
    fx, fy = math.sin(a), -math.cos(a)
    sx, sy = -fy, fx
    base = (tip[0] - fx * size * 1.2, tip[1] - fy * size * 1.2)
    return [
        [round(tip[0], 2), round(tip[1], 2)],
        [round(base[0] + sx * size, 2), round(base[1] + sy * size, 2)],
        [round(base[0] - sx * size, 2), round(base[1] - sy * size, 2)],
    ]


def _arc(cx, cy, r, start_deg, end_deg, n=10):
    return [
        [round(cx + r * math.sin(math.radians(start_deg + (end_deg - start_deg) * i / n)), 2),
         round(cy - r * math.cos(math.radians(start_deg + (end_deg - start_deg) * i / n)), 2)]
        for i in range(n + 1)
    ]


def _shaft_end(line, angle_deg, back=4.0):
    """Shortens the last point so the line ends under the arrow head, not at its tip."""
    a = math.radians(angle_deg)
    x, y = line[-1]
    return line[:-1] + [[round(x - math.sin(a) * back, 2), round(y + math.cos(a) * back, 2)]]


def _arrow(line, angle_deg):
    return {"lines": [_shaft_end(line, angle_deg)], "heads": [_head(line[-1], angle_deg)]}


def _mirror(icon):
    return {
        "lines": [[[round(24 - x, 2), y] for x, y in line] for line in icon["lines"]],
        "heads": [[[round(24 - x, 2), y] for x, y in head] for head in icon["heads"]],
    }


def _icons():
    icons = {
        "straight": _arrow([[12, 21], [12, 3]], 0),
        "right": _arrow([[8, 21], [8, 13]] + _arc(14, 13, 6, 270, 360, 6)[1:] + [[21, 7]], 90),
        "slightRight": _arrow([[10, 21], [10, 14], [18, 5]], 42),
        "sharpRight": _arrow([[8, 21], [8, 5], [19, 17]], 137),
        "uturn": _arrow([[16, 21], [16, 10]] + _arc(11.5, 10, 4.5, 90, -90, 8)[1:] + [[7, 17]], 180),
        "arrive": {"lines": [[[7, 21], [7, 3]]], "heads": [[[7, 3], [19, 7], [7, 11]]]},
    }
    # The roundabout: a ring entered from below, left towards the direction of travel.
    ring = _arc(12, 11, 5, 0, 360, 20)
    icons["roundabout"] = {"lines": [ring, [[12, 22], [12, 16]], _shaft_end([[15.5, 7.5], [20, 3]], 45)], "heads": [_head([20, 3], 45)]}
    icons["left"] = _mirror(icons["right"])
    icons["slightLeft"] = _mirror(icons["slightRight"])
    icons["sharpLeft"] = _mirror(icons["sharpRight"])
    return icons


ICONS = _icons()
# Direction code -> icon; the type picks first ("arrive", "roundabout"), an unknown code
# draws the straight arrow.
ICON_BY_TYPE = {"arrive": "arrive", "roundabout": "roundabout"}
ICON_BY_DIRECTION = {0: "straight", 1: "left", 2: "right", 3: "straight", 4: "slightLeft", 5: "slightRight",
                     6: "sharpLeft", 7: "sharpRight", 8: "uturn"}


def icon_name(maneuver_type, direction):
    return ICON_BY_TYPE.get(maneuver_type) or ICON_BY_DIRECTION.get(direction, "straight")


def instruction(maneuver_type, direction):
    words = DIRECTION_WORDS.get(direction, "")
    text = (INSTRUCTIONS.get("%s:%s" % (maneuver_type, direction))
            or INSTRUCTIONS.get("*:%s" % direction)
            or INSTRUCTIONS.get(maneuver_type)
            or (maneuver_type[:1].upper() + maneuver_type[1:] + " {dir}"))
    return " ".join(text.replace("{dir}", words).split())


def _known(value, most):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and 0 <= value <= most


def format_distance(metres):
    """Distance as navigation shows it: "85 m", "250 m", "1.2 km", "12 km"; "" when unknown."""
    if not _known(metres, MAX_DISTANCE_M):
        return ""
    for limit, step, unit, decimals in DISTANCE_ROWS:
        rounded = math.floor(metres / step + 0.5) * step
        if limit is None or rounded < limit:
            if unit == "km":
                return "%.*f km" % (decimals, rounded / 1000.0)
            return "%d m" % rounded
    raise AssertionError("the last row has no limit")


def format_speed(mps):
    """Speed in km/h, or "" when unknown."""
    if not _known(mps, MAX_SPEED_MPS):
        return ""
    return "%d km/h" % math.floor(mps * 3.6 + 0.5)


def metres_per_pixel(zoom, latitude):
    return EARTH_CIRCUMFERENCE_M * math.cos(math.radians(latitude)) / (TILE_PX * 2.0 ** zoom)


def route_split(route, position):
    """(behind, ahead) of the route for a position, both lists of (lat, lon).

    The route ahead starts at the position itself, so the line leaves from the vehicle, and
    goes on from the nearest point of the route; the part behind ends at that point. A
    position far from the route (or none) leaves the route whole, ahead.
    """
    route = [tuple(p) for p in route]
    if position is None or len(route) < 2:
        return [], route
    k = math.cos(math.radians(position[0]))

    def xy(p):
        return ((p[1] - position[1]) * k * M_PER_DEG_LAT, (p[0] - position[0]) * M_PER_DEG_LAT)

    best = None
    for i in range(len(route) - 1):
        (ax, ay), (bx, by) = xy(route[i]), xy(route[i + 1])
        dx, dy = bx - ax, by - ay
        ll = dx * dx + dy * dy
        t = 0.0 if ll == 0 else max(0.0, min(1.0, -(ax * dx + ay * dy) / ll))
        d = math.hypot(ax + t * dx, ay + t * dy)
        if best is None or d < best[0] - 1e-9:
            best = (d, i, t)
    d, i, t = best
    if d > OFF_ROUTE_M:
        return [], route
    a, b = route[i], route[i + 1]
    foot = (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)
    rest = route[i + 1:] if t < 1.0 else route[i + 2:]
    return route[: i + 1] + [foot], [tuple(position)] + rest


def design():
    """The design as the page reads it."""
    return {
        "colours": COLOURS,
        "sizes": SIZES,
        "icons": ICONS,
        "iconByType": ICON_BY_TYPE,
        "iconByDirection": {str(k): v for k, v in ICON_BY_DIRECTION.items()},
        "directionWords": {str(k): v for k, v in DIRECTION_WORDS.items()},
        "instructions": INSTRUCTIONS,
        "distanceRows": DISTANCE_ROWS,
        "earthCircumferenceM": EARTH_CIRCUMFERENCE_M,
        "tilePx": TILE_PX,
        "mPerDegLat": M_PER_DEG_LAT,
        "offRouteM": OFF_ROUTE_M,
        "arrivedM": ARRIVED_M,
        "arrivedShowS": ARRIVED_SHOW_S,
        "trailJumpM": TRAIL_JUMP_M,
        "trailJumpMps": TRAIL_JUMP_MPS,
        "words": WORDS,
        "noDataAfterS": NO_DATA_AFTER_S,
        "followAheadM": FOLLOW_AHEAD_M,
        "overviewMaxZoom": OVERVIEW_MAX_ZOOM,
        "maxTrailPoints": MAX_TRAIL_POINTS,
        "maxSpeedMps": MAX_SPEED_MPS,
        "maxDistanceM": MAX_DISTANCE_M,
        "tiles": None,
    }


def design_json(**overrides):
    doc = design()
    doc.update(overrides)
    return json.dumps(doc, separators=(",", ":"), sort_keys=True)
