"""The scenario generator: options and a script of operations drawn from a seed and an index."""

import random

import recording_host as rh
from recording_host import GPS_SERVICE, ROUTE_PARAM

from .model import DUNDERS, EXCEPTIONS, FRAMES_LINKED, NAN_BITS, F

METHODS = rh.METHOD_ORDER  # "__init__" first and "step" last, as the picks below assume
GLOBALS = rh.GLOBAL_ORDER
SETTINGS = ("NavigationDebugFlags", ROUTE_PARAM, "NavigationEnabled", "OnScreenNavigation")
HOST_CALLS = ("Params", "get_gps_location_service", "SubMaster", "PubMaster", "sm.update",
              "sm[]", "extract_live_location_state", "payload_coords", "safe_param_get",
              "safe_param_get_bool", "read_debug_flags", "load_json_param",
              "write_nav_points", "new_message", "render_state.set", "render_state.init",
              "pm.send", "log_issue_limited", "time.monotonic", "json.dumps",
              "position.read", "nav_state.read", "payload.get", "flags.get", "self.get",
              "self.set", "keep_time", "Ratekeeper", "cloudlog.info")
# Results a host call can be told to give.
RESULT_CALLS = ("safe_param_get", "safe_param_get_bool", "read_debug_flags", "load_json_param",
                "payload_coords", "extract_live_location_state", "time.monotonic",
                "get_gps_location_service", "sm[]", "new_message", "write_nav_points",
                "json.dumps", "fake:_render_enabled", "fake:_should_publish",
                "fake:_get_render_zoom_hint", "fake:_nav_direction", "fake:payload_coords",
                "fake:safe_param_get", "fake:_feature_enabled")
ATTRS = ("raw", "latitude", "longitude", "get", "decode", "nextManeuverValid",
         "nextManeuverDistance", "nextManeuverType", "nextManeuverDirection", "update",
         "__getitem__", "send", "cvNavRenderState", "init", "routePolylineSimplified",
         "monotonic", "dumps", "keep_time", "info")
# What a filter for the module does with its warnings (every other warning is always shown): only
# where the module links frames for its calls (FRAMES_LINKED) does one apply to its warnings.
WARNING_ACTIONS = (("always", "always", "error", "default", "ignore") if FRAMES_LINKED
                   else ("always",))
EDGE_FLOATS = (0.0, -0.0, float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308,
               48.1234565, 48.1234561, 0.25, 0.05, 0.15, 2.675, 99.99999, 100.0, 250.0, 249.95,
               13.0, 22.0, 22.000001, 1e16, -12.5, 0.5, 1.5)
HUGE_INTS = (2 ** 64, -(2 ** 63) - 1, 10 ** 400, 2 ** 1030, 257, -6, 1 << 200)
TEXTS = ("", "0", "false", "abc", "12.5", " 7 ", "\u00e9t\u00e9", "\ud800", "{}", "[]",
         '{"allow_render": false}', '{"allow_render": true}', '{"allow_on_screen_navigation": 0}',
         '{"routePolylineSimplified": [[48.1, 11.5], [48.2, 11.6]], "destinationLatitude": 48.2}',
         '{"routePolylineSimplified": []}', "not json", "4", "-3", "1e400", "nan")
BYTES = (b"", b"\xff\xfe", b"\xc3", b"{}", b'{"allow_render": true}', b"12", b"\xed\xa0\x80",
         '{"destinationLatitude": 1.5}'.encode())


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.depth = 0

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def draw(self, table):
        """Runs one row of `table`, rows of (weight, make) drawn in proportion to their whole
        weights with one random number; `make(self)` gives the row's value."""
        r = self.rng.random()
        total = sum(weight for weight, _ in table)
        reached = 0
        for weight, make in table:
            reached += weight
            # An exact quotient of whole weights: the same boundaries as written in decimals.
            if r < reached / total:
                return make(self)
        return table[-1][1](self)

    # values -------------------------------------------------------------------------------------

    FLOAT_KINDS = (
        (12, lambda g: ("float", g.pick(NAN_BITS))),
        (38, lambda g: F(g.pick(EDGE_FLOATS))),
        (30, lambda g: F(round(g.rng.uniform(-400.0, 400.0), g.rng.randrange(0, 9)))),
        (20, lambda g: ("float", g.rng.getrandbits(64))),
    )

    def float_spec(self):
        return self.draw(self.FLOAT_KINDS)

    def plain(self):
        return F(round(self.rng.uniform(0.0, 300.0), self.rng.randrange(0, 8)))

    def int_spec(self):
        r = self.rng.random()
        if r < 0.3:
            return ("int", self.pick(HUGE_INTS))
        return ("int", self.rng.randrange(-10, 300))

    NUMBER_KINDS = (
        (45, lambda g: g.float_spec()),
        (20, lambda g: g.int_spec()),
        (5, lambda g: ("bool", g.chance(0.5))),
        (8, lambda g: ("sub", "FloatSub", g.float_spec())),
        (5, lambda g: ("sub", "IntSub", g.int_spec())),
        (5, lambda g: ("str", g.pick(("12.5", "abc", "4", "nan", "")))),
        (4, lambda g: ("none",)),
        (4, lambda g: g.based_probe()),
        (4, lambda g: g.probe(("__float__", "__index__", "__round__", "__int__", "__bool__"))),
    )

    def number(self):
        return self.draw(self.NUMBER_KINDS)

    TEXT_KINDS = (
        (35, lambda g: ("str", g.pick(TEXTS))),
        (20, lambda g: ("bytes", g.pick(BYTES))),
        (5, lambda g: ("sub", "StrSub", ("str", g.pick(TEXTS)))),
        (5, lambda g: ("sub", g.pick(("BytesSub", "BytesDecodes")), ("bytes", g.pick(BYTES)))),
        (3, lambda g: ("bytearray", g.pick(BYTES))),
        (10, lambda g: g.small_dict()),
        (4, lambda g: ("list", [g.scalar() for _ in range(g.rng.randrange(3))])),
        (6, lambda g: g.pick((("none",), ("bool", False), ("bool", True), ("int", 0), ("int", 1)))),
        (6, lambda g: g.based_probe()),
        (6, lambda g: g.probe(("__bool__", "__eq__", "__ne__", "__hash__", "decode"))),
    )

    def text(self):
        return self.draw(self.TEXT_KINDS)

    SCALAR_KINDS = (
        (40, lambda g: g.float_spec()),
        (20, lambda g: g.int_spec()),
        (20, lambda g: ("str", g.pick(TEXTS))),
        (20, lambda g: g.pick((("none",), ("bool", True), ("bool", False)))),
    )

    def scalar(self):
        return self.draw(self.SCALAR_KINDS)

    def small_dict(self):
        keys = ("routePolylineSimplified", "destinationLatitude", "destinationLongitude",
                "nextManeuverLatitude", "nextManeuverLongitude", "allow_render",
                "allow_on_screen_navigation", "b", "a")
        items = []
        for _ in range(self.rng.randrange(4)):
            key = self.pick(keys)
            if key == "routePolylineSimplified":
                value = ("list", [("list", [self.float_spec(), self.float_spec()])
                                  for _ in range(self.rng.randrange(3))])
            elif self.chance(0.1):
                value = ("int", 1)
                key = 3  # a key json cannot sort against strings
                items.append((("int", key), value))
                continue
            else:
                value = self.number() if self.chance(0.8) else self.scalar()
            items.append((("str", key), value))
        kind = self.pick(("dict", "dict", "payload", "sub"))
        if kind == "sub":
            return ("sub", "DictSub", ("dict", items))
        return (kind, items)

    def exc(self):
        name = self.pick(tuple(EXCEPTIONS))
        args = [self.pick((("str", "boom"), ("int", 7), ("str", "x")))] if self.chance(0.8) else []
        notes = ["note"] if self.chance(0.15) else []
        return ("exc", name, args, notes)

    def probe(self, dunders, base=None):
        self.depth += 1
        outcomes = {}
        chosen = [name for name in dunders if self.chance(0.5)] or [self.pick(dunders)]
        for name in chosen:
            outcomes[name] = self.outcomes(name)
        if self.chance(0.2):
            outcomes[self.pick(ATTRS)] = self.outcomes("attr")
        self.depth -= 1
        return ("probe", base, outcomes)

    def based_probe(self):
        """A float, int, str or bytes of a class that overrides some of its own methods."""
        base = self.pick(("float", "float", "int", "str", "bytes"))
        if base == "float":
            return self.probe(("__round__", "__float__", "__bool__", "__eq__", "__ne__",
                               "__sub__", "__ge__"), ("float", self.float_spec()))
        if base == "int":
            return self.probe(("__round__", "__index__", "__int__", "__float__", "__bool__",
                               "__eq__"), ("int", self.int_spec()))
        if base == "str":
            return self.probe(("__eq__", "__ne__", "__bool__", "__hash__", "__len__"),
                              ("str", ("str", self.pick(TEXTS))))
        return self.probe(("__eq__", "__bool__", "decode", "__len__"),
                          ("bytes", ("bytes", self.pick(BYTES))))

    def outcomes(self, name):
        seq = [self.outcome(name) for _ in range(self.rng.randrange(1, 3))]
        if self.chance(0.3) and self.depth < 2:
            seq.insert(0, ("do", self.side_effect(), seq[0]))
        return seq

    def outcome(self, name):
        if self.chance(0.2):
            return ("raise", self.exc())
        if name == "__bool__":
            return ("ret", self.pick((("bool", True), ("bool", False), ("int", 1))))
        if name in ("__float__", "__sub__", "__rsub__"):
            return ("ret", self.float_spec() if self.chance(0.8) else self.number())
        if name in ("__index__", "__int__", "__len__", "__hash__"):
            return ("ret", self.int_spec() if self.chance(0.85) else self.number())
        if name == "__round__":
            return ("ret", self.number())
        if name in ("__eq__", "__ne__", "__ge__", "__le__"):
            return ("ret", self.pick((("bool", True), ("bool", False), ("int", 0), ("str", "yes")))
                    if self.chance(0.85) else self.probe(("__bool__",)) if self.depth < 2
                    else ("none",))
        if name == "__iter__":
            return ("ret", ("iter", [self.scalar() for _ in range(self.rng.randrange(6))]))
        if name == "decode":  # a method of a bytes probe: its result is the text
            return ("ret", ("str", self.pick(TEXTS)) if self.chance(0.8) else self.text())
        if self.chance(0.3):
            return ("ret", ("fake", name))
        return ("ret", self.number())

    SIDE_EFFECT_KINDS = (
        (25, lambda g: g.global_op()),
        (25, lambda g: g.attr_op()),
        (15, lambda g: g.mutate_op()),
        (15, lambda g: g.clock_op()),
        (20, lambda g: g.call_op(g.pick(("_nav_direction", "_feature_enabled", "_render_enabled",
                                         "_get_render_zoom_hint", "_should_publish",
                                         "_refresh_render_payload")))),
        (12, lambda g: g.unbind_op()),
        (5, lambda g: g.unwatch_op()),
    )

    def side_effect(self):
        """Something a hostile object does while the daemon uses it."""
        return self.draw(self.SIDE_EFFECT_KINDS)

    # operations ---------------------------------------------------------------------------------

    def live_state(self):
        position = ("none",) if self.chance(0.3) else self.position()
        return ("tuple", [("bool", self.chance(0.7)), position, self.number(), self.number()])

    def wrong_size_state(self):
        n = self.pick((0, 1, 3, 5))
        return (self.pick(("tuple", "list", "iter")), [self.scalar() for _ in range(n)])

    def generated_state(self):
        # Items made on demand; the iteration may fail part way.
        return ("gen", [("bool", True), self.position(), self.number(), self.number()][
            :self.rng.randrange(5)], self.exc() if self.chance(0.5) else None)

    LOCATION_KINDS = (
        (70, live_state),
        (10, wrong_size_state),
        (5, lambda g: ("list", [("bool", True), g.position(), g.float_spec(), g.float_spec()])),
        (3, lambda g: g.pick((("none",), ("int", 4), ("str", "abcd")))),
        (6, generated_state),
        (6, lambda g: g.probe(("__iter__", "__len__"))),
    )

    def location(self):
        return self.draw(self.LOCATION_KINDS)

    def position(self):
        if self.chance(0.85):
            return ("position", self.number(), self.number())
        return self.probe(("__bool__", "__eq__"))  # an object without coordinates

    def nav_state(self):
        if self.chance(0.9):
            valid = self.pick((("bool", True), ("bool", False), ("int", 1), ("int", 0),
                               ("str", ""), ("none",)))
            if self.chance(0.1):
                valid = self.probe(("__bool__",))
            direction = self.number() if self.chance(0.7) else self.probe(("__index__", "raw"))
            return ("navstate", valid, self.number(), self.scalar(), direction)
        return self.probe(("__bool__",))

    CLOCK_KINDS = (
        # Steps of half the dormant interval around the starting reading, also backwards.
        (50, lambda g: ("clock", F(100.0 + 0.5 * g.rng.randrange(-2, 7)))),
        (20, lambda g: ("clock", g.number())),
        (30, lambda g: ("clock", g.float_spec())),
    )

    def clock_op(self):
        return self.draw(self.CLOCK_KINDS)

    def setting_op(self):
        key = self.pick(SETTINGS)
        if self.chance(0.1):
            return ("setting", key, None)
        if key in ("NavigationEnabled", "OnScreenNavigation"):
            value = (self.pick((("bool", True), ("bool", True), ("bool", False), ("int", 1),
                                ("none",), ("str", "0")))
                     if self.chance(0.85) else self.probe(("__bool__",)))
        elif key == ROUTE_PARAM and self.chance(0.1):
            value = ("route", self.pick((0, 1, 2, 50, 300, 2000)), 48.0)
        else:
            value = self.text()
        return ("setting", key, value)

    def on_op(self):
        name = self.pick(RESULT_CALLS)
        outcomes = []
        for _ in range(self.rng.randrange(1, 3)):
            if self.chance(0.25):
                outcomes.append(("default",))
            elif self.chance(0.15):
                outcomes.append(("raise", self.exc()))
            elif name == "extract_live_location_state":
                outcomes.append(("ret", self.location()))
            elif name in ("safe_param_get", "load_json_param", "read_debug_flags"):
                outcomes.append(("ret", self.text() if self.chance(0.6) else self.small_dict()))
            elif name == "payload_coords":
                outcomes.append(("ret", self.pick((
                    ("list", [self.scalar() for _ in range(self.rng.randrange(3))]),
                    ("tuple", []), ("str", "abc"), ("none",),
                    self.probe(("__len__", "__bool__", "__iter__"))))))
            elif name == "time.monotonic":
                outcomes.append(("ret", self.number()))
            elif name == "sm[]":
                outcomes.append(("ret", self.nav_state()))
            elif name.startswith("fake:"):
                outcomes.append(("ret", self.number() if self.chance(0.6)
                                 else self.probe(("__bool__", "__len__"))))
            else:
                outcomes.append(("ret", self.scalar()))
        if self.chance(0.2):
            outcomes.insert(0, ("do", self.side_effect(), ("default",)))
        return ("on", name, outcomes)

    def fault_op(self):
        name = self.pick(HOST_CALLS) if self.chance(0.85) else "probe%d.%s" % (
            self.rng.randrange(1, 4), self.pick(DUNDERS))
        return ("fault", name, self.rng.randrange(1, 6), self.exc())

    def global_op(self):
        name = self.pick(GLOBALS)
        if self.chance(0.35):
            return ("global", name, None)
        if name == "NAV_RENDER_DORMANT_PUBLISH_S":
            value = self.number()
        elif name == "NAV_RENDER_ROUTE_PARAM":
            value = self.pick((("str", "NavigationDebugFlags"), ("str", "Other"), ("none",),
                               ("int", 3)))
        elif name == "json":
            value = self.pick((("ref", "json"), ("ref", "host.json"), ("none",)))
        elif name == "time":
            value = self.pick((("ref", "host.clock"), ("none",), ("fake", "time")))
        elif name in ("Ratekeeper", "NavigationRenderDaemon", "main"):
            # Only replacements whose result cannot keep main's loop going: None has no step
            # and no keep_time.
            value = ("fake", name)
        elif self.chance(0.3):
            # Found among the builtins once the module's own binding is gone.
            return ("builtin", name, ("fake", "builtin " + name))
        else:
            value = ("fake", name) if self.chance(0.7) else self.pick((("none",), ("int", 1)))
        return ("global", name, value)

    PAYLOAD_KINDS = (
        (60, lambda g: g.small_dict()),
        (25, lambda g: g.text()),
        (15, lambda g: g.probe(("get", "__bool__", "__len__"))),
    )

    def attr_op(self):
        name = self.pick(rh.STATE_ATTRS + METHODS[1:-1])
        if self.chance(0.3):
            return ("attr", name, None)
        if name in ("debug_flags", "render_payload"):
            value = self.draw(self.PAYLOAD_KINDS)
        elif name in ("_last_publish", "_last_bearing_deg", "_last_v_ego"):
            value = self.number()
        elif name == "_last_position":
            value = self.position() if self.chance(0.8) else ("none",)
        elif name == "_last_signature":
            value = self.pick((("none",), ("tuple", [self.scalar()]), ("str", "sig"),
                               self.probe(("__eq__", "__ne__"))))
        elif name in ("last_debug_flags_json", "last_render_payload_json"):
            value = self.text()
        elif name in METHODS:
            value = ("fake", name)
        else:
            value = self.pick((("fake", name), ("none",), ("str", GPS_SERVICE), ("int", 0)))
        if self.chance(0.05):
            value = ("ref", "method")
        return ("attr", name, value)

    def unbind_op(self):
        return ("unbind", self.pick(METHODS[1:]), self.pick(("replaced", "deleted")))

    def unwatch_op(self):
        # The namespaces only: a dict another party unwatches and then frees sends the cache no
        # event at all (lookup_cache.hpp), which no look-up could see.
        return ("unwatch", self.pick(("globals", "builtins")))

    def mutate_op(self):
        target = self.pick(("render_payload", "debug_flags", "_last_position", "nav_state",
                            "location", "_last_signature"))
        action = self.pick((("set", ("str", self.pick(("destinationLatitude",
                                                         "routePolylineSimplified",
                                                         "allow_render", "latitude",
                                                         "nextManeuverValid"))),
                             self.scalar()),
                            ("del", ("str", self.pick(("destinationLatitude", "allow_render",
                                                         "latitude")))),
                            ("clear",)))
        return ("mutate", target, action)

    def call_op(self, method=None):
        method = method or self.pick(METHODS[1:] + ("step",) * 8)
        target = "class" if self.chance(0.08) else "self"
        args, kwargs = [], []
        if method == "_nav_direction":
            args = [self.number() if self.chance(0.6)
                    else self.probe(("__index__", "__int__", "raw", "raw"))]
        elif method == "_feature_enabled":
            args = [self.pick((("str", "allow_render"), ("str", "other"),
                               ("sub", "StrSub", ("str", "allow_render")), ("none",),
                               ("bytes", b"allow_render")))]
        elif method == "_get_render_zoom_hint":
            args = [self.number(), self.number()]
        elif method == "_should_publish":
            args = [self.pick((("tuple", [self.scalar() for _ in range(3)]), ("none",),
                               self.probe(("__ne__", "__eq__"))))]
            if self.chance(0.4):
                kwargs = [("force", self.pick((("bool", True), ("int", 0), ("str", "x"),
                                               ("none",), self.probe(("__bool__",)))))]
        if target == "class" and method not in ("_nav_direction", "_get_render_zoom_hint"):
            # Mostly the daemon; a plain function takes any object as its first argument.
            args.insert(0, ("ref", "daemon") if self.chance(0.8) else self.pick((
                ("none",), ("int", 3), self.probe(("__bool__",)))))
        if args and self.chance(0.15):
            # By keyword, as every parameter but force may also be passed.
            names = {"_nav_direction": ("direction",), "_feature_enabled": ("self", "name"),
                     "_get_render_zoom_hint": ("v_ego", "next_distance"),
                     "_should_publish": ("self", "signature")}.get(method, ("self",))
            if target == "self" and names[0] == "self":
                names = names[1:]
            if len(names) == len(args):
                cut = self.rng.randrange(len(args))
                kwargs = list(zip(names[cut:], args[cut:])) + kwargs
                args = args[:cut]
        if self.chance(0.04):  # a wrong call
            if self.chance(0.5) and args:
                args.pop()
            elif self.chance(0.5):
                args.append(("int", 1))
            else:
                kwargs.append((self.pick(("self", "force", "bogus", "name")), ("int", 1)))
        return ("call", target, method, args, kwargs)

    def main_op(self):
        return ("main", self.rng.randrange(1, 4), [] if self.chance(0.95) else [("int", 1)])

    def import_op(self):
        drop = None
        if self.chance(0.6):
            drop = self.pick([(rh.RUNTIME_NAME, name) for name in rh.RUNTIME_NAMES]
                             + list(rh.HOST_IMPORTS))
        return ("import", drop, self.rng.randrange(1, 3) if self.chance(0.4) else None)

    # The operations of a script after its opening, in thousandths.
    SCRIPT_OPS = (
        (350, lambda g: g.call_op()),
        (100, lambda g: g.setting_op()),
        (70, lambda g: g.on_op()),
        (70, lambda g: g.fault_op()),
        (50, lambda g: ("location", g.location())),
        (50, lambda g: ("subitem", "nav", g.nav_state())),
        (50, lambda g: g.clock_op()),
        (50, lambda g: g.global_op()),
        (70, lambda g: g.attr_op()),
        (60, lambda g: g.mutate_op()),
        (30, main_op),
        (10, lambda g: ("new",)),
        (15, import_op),
        (25, lambda g: ("subitem", "gps", g.scalar())),
        (10, lambda g: g.unbind_op()),
        (15, lambda g: g.unwatch_op()),
    )

    def scenario(self):
        options = {"subclass": self.chance(0.3), "json": "host" if self.chance(0.6) else "real",
                   "warnings": self.pick(WARNING_ACTIONS)}
        ops = [] if self.chance(0.05) else [("new",)]
        # A world in which cycles reach far: rendering on, a route, a position.
        if self.chance(0.7):
            ops += [("setting", "NavigationEnabled", ("bool", True)),
                    ("setting", "OnScreenNavigation", ("bool", True))]
        if self.chance(0.4):
            # Plain inputs, so that cycles go all the way to the route log line.
            ops += [("setting", ROUTE_PARAM, ("route", self.pick((1, 2, 3, 40)), 48.0)),
                    ("location", ("tuple", [("bool", True), ("position", self.plain(), F(11.5)),
                                            self.plain(), self.plain()])),
                    ("subitem", "nav", ("navstate", ("bool", self.chance(0.7)), self.plain(),
                                        ("str", "turn"), ("int", 2)))]
        else:
            if self.chance(0.5):
                ops.append(("setting", ROUTE_PARAM, self.small_dict()))
            if self.chance(0.6):
                ops.append(("location", ("tuple", [("bool", True), self.position(),
                                                   self.number(), self.number()])))
            if self.chance(0.5):
                ops.append(("subitem", "nav", self.nav_state()))
        for _ in range(self.rng.randrange(1, 12)):
            ops.append(self.draw(self.SCRIPT_OPS))
        return {"options": options, "ops": ops}


def generate(seed, index):
    return Gen(random.Random("%s:%s" % (seed, index))).scenario()
