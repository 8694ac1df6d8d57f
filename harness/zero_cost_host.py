"""Near-zero-cost host stand-ins: every call a cycle makes lands on a C-level callable.

What a cycle calls, and what answers it:

  safe_param_get(params, key, "")         getattr: the settings are attributes of `params`
  safe_param_get_bool(params, key, False) getattr
  read_debug_flags(params)                operator.attrgetter (only when the flags text changes)
  sm.update(0)                            int
  sm[service]                             dict subscript (the subscriber is a dict)
  extract_live_location_state(entry)      next: the GPS entry is an iterator of 4-tuples,
                                          itertools.repeat (still) or itertools.cycle of two
                                          positions (moving: the signature changes every cycle)
  payload_coords(polyline)                tuple: the decoded route already holds a tuple
  render_payload.get / debug_flags.get    dict.get
  time.monotonic()                        itertools.repeat(clock).__next__ (a fixed clock)
  messaging.new_message(service)          reused messages: dict.__getitem__ (one message; send
                                          drops it); the other MESSAGES: a builder of the native
                                          helper _fresh_messages (a new message and record per
                                          call, freed when send drops them)
  record field writes                     the record's instance dict
  record.init(name, n)                    reused: dict.get of an empty dict (nothing to size);
                                          fresh: a method that stores a new empty list
  record.routePolylineSimplified          reused: property(list), a new empty list per read;
                                          fresh: the list init stored
  write_nav_points(entries, points)       list.extend
  pm.send(service, msg)                   dict.get of an empty dict
  log_issue_limited(key, cat, text, interval_sec=...)   "".format (ignores its arguments)

Only construction (Params, SubMaster, PubMaster, the GPS service choice) and the one route
decoding of a daemon's first cycle run Python code of the host.
"""

import itertools
import json
import operator
import types

from .host_modules import host_modules

GPS_SERVICE = "gpsLocation"
ROUTE_PARAM = "NavigationRoute"
ROUTE_SIZES = (0, 100, 1000, 10000)
CASES = ("idle", "publish")
# How new_message makes messages: one message reused (the look-up cache's best case), or new
# objects in every call, as a real platform's message builder makes them, in the shapes such
# builders give them (fresh_shapes() says which types each uses).
MESSAGES = ("reused", "fresh", "dict-record", "mapping-record", "member-message")
FIXED_CLOCK = 1000.0
DORMANT_S = 2.0

DEBUG_FLAGS = {"allow_render": True, "allow_on_screen_navigation": True}
DEBUG_FLAGS_TEXT = json.dumps(DEBUG_FLAGS, separators=(",", ":"), sort_keys=True)

START = (48.137154, 11.576124)
DESTINATION = (48.351253, 11.775278)
MANEUVER = (48.139012, 11.579841)


class SubMaster(dict):
    """The latest message of each service, by subscript; update(0) is int(0)."""

    update = int


class RenderRecord(tuple):
    """The message record. An empty tuple, so list(record) is a new empty list."""

    routePolylineSimplified = property(list)
    init = {}.get


_fresh_builders = {}


def fresh_shapes():
    """{messages: (message type, record type)} of the fresh builders. The native helper is
    built with the benchmark (build/bench/, on the path paths.set_up() sets).

      fresh           a plain class's message (inline values), a record of a Python subclass of
                      a C base (inline values, init() a C method)
      dict-record     the record a C type that keeps its __dict__ at tp_dictoffset
      mapping-record  the record a C type with its own attribute get and set over a mapping it
                      holds
      member-message  the message a C type whose field is a member descriptor (no dict), with
                      the record of fresh
    """
    import _fresh_messages

    class FreshMessage:
        """Its record is an attribute of its instance dict."""

    class FreshRecord(_fresh_messages.Record):
        """Fields in its instance dict, init() a C method."""

    return {
        "fresh": (FreshMessage, FreshRecord),
        "dict-record": (FreshMessage, _fresh_messages.DictRecord),
        "mapping-record": (FreshMessage, _fresh_messages.MappingRecord),
        "member-message": (_fresh_messages.SlotMessage, FreshRecord),
    }


def fresh_new_message(messages="fresh"):
    """The builder of new messages of one shape of fresh_shapes()."""
    if not _fresh_builders:
        import _fresh_messages

        for name, shape in fresh_shapes().items():
            _fresh_builders[name] = _fresh_messages.builder(*shape)
    return _fresh_builders[messages]


def route_points(count):
    """`count` points along a straight line from START towards DESTINATION."""
    lat0, lon0 = START
    dlat = (DESTINATION[0] - lat0) / max(count, 1)
    dlon = (DESTINATION[1] - lon0) / max(count, 1)
    return tuple((lat0 + i * dlat, lon0 + i * dlon) for i in range(count))


def payload(count):
    return {
        "routePolylineSimplified": route_points(count),
        "destinationLatitude": DESTINATION[0],
        "destinationLongitude": DESTINATION[1],
        "nextManeuverLatitude": MANEUVER[0],
        "nextManeuverLongitude": MANEUVER[1],
    }


def payload_text(decoded):
    encoded = dict(decoded, routePolylineSimplified=list(decoded["routePolylineSimplified"]))
    return json.dumps(encoded, separators=(",", ":"), sort_keys=True)


class ZeroCostHost:
    """The host modules (for sys.modules) and the scenario the next daemon is built for."""

    def __init__(self):
        self._payloads = {}
        self.modules = self._build_modules()
        self.configure(0, "idle")
        self.clock = types.SimpleNamespace(monotonic=itertools.repeat(FIXED_CLOCK).__next__)

    def configure(self, route_size, case, messages="reused"):
        """Scenario of the daemons constructed from now on; `messages` takes effect at once."""
        if case not in CASES:
            raise ValueError("unknown case %r" % (case,))
        if messages not in MESSAGES:
            raise ValueError("unknown messages %r" % (messages,))
        self.messages = messages
        self.modules["corvane.plexan.messaging"].new_message = (
            self._reused_new_message if messages == "reused" else fresh_new_message(messages))
        decoded = payload(route_size)
        text = payload_text(decoded)
        self._payloads = {text: decoded}
        self.route_size = route_size
        self.case = case
        self.params = types.SimpleNamespace(
            NavigationDebugFlags=DEBUG_FLAGS_TEXT,
            NavigationEnabled=True,
            OnScreenNavigation=True,
            decoded_debug_flags=dict(DEBUG_FLAGS),
            **{ROUTE_PARAM: text},
        )

    def prepare(self, mod):
        """Gives a loaded daemon module the fixed clock."""
        mod.time = self.clock

    # -- what the daemon constructs -------------------------------------------------

    def _positions(self):
        lat, lon = START
        a = (True, types.SimpleNamespace(latitude=lat, longitude=lon), 87.25, 12.5)
        if self.case == "idle":
            return itertools.repeat(a)
        b = (True, types.SimpleNamespace(latitude=lat + 1e-5, longitude=lon + 1e-5), 87.25, 12.5)
        return itertools.cycle((a, b))

    def _submaster(self, services):
        nav_state = types.SimpleNamespace(
            nextManeuverValid=True, nextManeuverDistance=180.0,
            nextManeuverType="turn", nextManeuverDirection=2)
        sm = SubMaster()
        sm[services[0]] = self._positions()
        sm[services[1]] = nav_state
        return sm

    def _pubmaster(self, services):
        return types.SimpleNamespace(send={}.get)

    def _load_json_param(self, value, default=None):
        # The route text appears once, in a daemon's first cycle.
        return self._payloads.get(value, default)

    def _build_modules(self):
        message = types.SimpleNamespace(cvNavRenderState=RenderRecord())
        self._reused_new_message = {"cvNavRenderState": message}.__getitem__
        return host_modules(
            {
                "messaging": {
                    "SubMaster": self._submaster,
                    "PubMaster": self._pubmaster,
                    "new_message": self._reused_new_message,
                },
                "log_issue_limited": "".format,
                "Params": lambda: self.params,
                "Ratekeeper": lambda rate, print_delay_threshold=0.0: types.SimpleNamespace(
                    keep_time=int),
                "cloudlog": types.SimpleNamespace(info="".format),
                "get_gps_location_service": lambda params: GPS_SERVICE,
            },
            {
                "NAV_RENDER_DORMANT_PUBLISH_S": DORMANT_S,
                "NAV_RENDER_ROUTE_PARAM": ROUTE_PARAM,
                "extract_live_location_state": next,
                "load_json_param": self._load_json_param,
                "payload_coords": tuple,
                "read_debug_flags": operator.attrgetter("decoded_debug_flags"),
                "safe_param_get": getattr,
                "safe_param_get_bool": getattr,
                "write_nav_points": list.extend,
            },
        )
