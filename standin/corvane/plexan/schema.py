"""Declared message schema: the structs, their typed fields and the services that carry them.

Field types:
  bool                 exactly True or False
  int32, int64         integers in range (bool refused)
  float64              floats; integers are accepted and stored as float (bool refused)
  text                 str
  List(<Struct>)       fixed-length list of structs, made with init(name, n)

Every text and list field has a bound in BOUNDS. Each service's frame limit follows from them
(messaging.max_frame_bytes), so a record within its bounds always fits its frame and a reader
can refuse a larger frame before parsing it.
"""

# Direction codes carried in nextManeuverDirection.
MANEUVER_DIRECTIONS = {
    0: "none",
    1: "left",
    2: "right",
    3: "straight",
    4: "slightLeft",
    5: "slightRight",
    6: "sharpLeft",
    7: "sharpRight",
    8: "uturn",
}

STRUCTS = {
    "NavPoint": (
        ("latitude", "float64"),
        ("longitude", "float64"),
    ),
    "GpsLocationData": (
        ("latitude", "float64"),
        ("longitude", "float64"),
        ("altitude", "float64"),
        ("speed", "float64"),  # m/s over ground
        ("bearingDeg", "float64"),  # degrees clockwise from true north
        ("horizontalAccuracy", "float64"),  # metres
        ("verticalAccuracy", "float64"),
        ("bearingAccuracyDeg", "float64"),
        ("speedAccuracy", "float64"),
        ("hasFix", "bool"),
        ("flags", "int32"),  # bit 0: fix valid
        ("unixTimestampMillis", "int64"),
        ("source", "text"),
    ),
    "NavState": (
        ("active", "bool"),
        ("nextManeuverValid", "bool"),
        ("nextManeuverDistance", "float64"),  # metres along the route
        ("nextManeuverType", "text"),  # "turn", "fork", "roundabout", "arrive", ...
        ("nextManeuverDirection", "int32"),  # MANEUVER_DIRECTIONS
        ("nextManeuverStreet", "text"),
        ("distanceRemaining", "float64"),
        ("timeRemaining", "float64"),
    ),
    "NavRenderState": (
        ("active", "bool"),
        ("bearingDeg", "float64"),
        ("zoomHint", "float64"),
        ("currentLatitude", "float64"),
        ("currentLongitude", "float64"),
        ("routePolylineSimplified", "List(NavPoint)"),
        ("nextManeuverLatitude", "float64"),
        ("nextManeuverLongitude", "float64"),
        ("nextManeuverType", "text"),
        ("nextManeuverDirection", "int32"),
        ("nextManeuverDistance", "float64"),
        ("destinationLatitude", "float64"),
        ("destinationLongitude", "float64"),
    ),
    # What the render service says of itself, for the tools that show it.
    "ServiceStatus": (
        ("navigating", "bool"),
        ("inactiveReason", "text"),  # why it is not navigating, "" when it is
    ),
}

# The render state carries the navigation state's maneuver type as it is, so both share a bound.
MANEUVER_TYPE_CHARS = 64

# The render state's polyline is already simplified: the navigation helpers thin any route to
# a few thousand points. Ten times that leaves room, and still keeps the worst frame near
# 1.5 MB; a frame of 200,000 points (12 MB or more at five a second) no reader could keep up
# with, so the publisher refuses it instead.
ROUTE_POLYLINE_POINTS = 20_000

INACTIVE_REASON_CHARS = 512

# struct -> {field: largest size}: characters of a text, entries of a list.
BOUNDS = {
    "NavPoint": {},
    "GpsLocationData": {"source": 64},
    "NavState": {"nextManeuverType": MANEUVER_TYPE_CHARS, "nextManeuverStreet": 256},
    "NavRenderState": {"routePolylineSimplified": ROUTE_POLYLINE_POINTS, "nextManeuverType": MANEUVER_TYPE_CHARS},
    "ServiceStatus": {"inactiveReason": INACTIVE_REASON_CHARS},
}

# Distances of the navigation state: a value that is not finite is no distance, and one that
# never equals itself would make every render state differ from the last, so that the render
# service published in every cycle. A publisher refuses such a message and a subscriber rejects
# it. (The render state itself carries what it is given; its readers show such values as unknown.)
FINITE_FIELDS = {
    "NavState": frozenset(("nextManeuverDistance", "distanceRemaining")),
}

# service name -> (struct, nominal frequency in Hz)
SERVICES = {
    "gpsLocation": ("GpsLocationData", 10.0),
    "gpsLocationExternal": ("GpsLocationData", 10.0),
    "cvNavState": ("NavState", 5.0),
    "cvNavRenderState": ("NavRenderState", 5.0),
    "tarrowindStatus": ("ServiceStatus", 1.0),
}

SCALAR_TYPES = ("bool", "int32", "int64", "float64", "text")


def list_element(type_name):
    """The struct name of a List(...) type, else None."""
    if type_name.startswith("List(") and type_name.endswith(")"):
        return type_name[5:-1]
    return None


def _check_schema():
    for struct, fields in STRUCTS.items():
        names = [name for name, _ in fields]
        if len(set(names)) != len(names):
            raise AssertionError("duplicate field in %s" % struct)
        for name, type_name in fields:
            element = list_element(type_name)
            if element is None and type_name not in SCALAR_TYPES:
                raise AssertionError("%s.%s: unknown type %s" % (struct, name, type_name))
            if element is not None and element not in STRUCTS:
                raise AssertionError("%s.%s: unknown struct %s" % (struct, name, element))
            bounded = element is not None or type_name == "text"
            if bounded != (name in BOUNDS.get(struct, {})):
                raise AssertionError("%s.%s: texts and lists have a bound, other fields none" % (struct, name))
        if set(BOUNDS.get(struct, {})) - set(names):
            raise AssertionError("%s: bound of an unknown field" % struct)
    for service, (struct, _) in SERVICES.items():
        if struct not in STRUCTS:
            raise AssertionError("service %s: unknown struct %s" % (service, struct))


_check_schema()
