"""Hostile settings and messages: each works or fails with the exception its path names.

The first table runs against the recording host: every row changes one input of a cycle that
otherwise makes every call, and says whether the cycle completes or which exception leaves
it, and how far the cycle got (so exactly which state it left). After every row the store is
untouched and the daemon still completes a cycle with good input.

The second table runs the daemon on the real stand-ins where they decide: the settings store
(on a temporary directory) and the runtime_common helpers, which turn hostile stored values
and GPS records into their defaults. The third table is the store on its own.
"""

import collections
import json
import math
import os
import sys
import tempfile
import time
import types
import unittest

from recording_host import ROUTE_PARAM, RUNTIME_NAMES, RecordingHost
from test_fault_injection import (
    ROUTE, ROUTE_TEXT, Like, Satisfies, expected_after, prepare, state_mismatches,
)

# The real stand-ins, taken before a recording host replaces them in sys.modules.
import corvane_private.wayfold.runtime_common as real_runtime
from corvane.common import gps as real_gps
from corvane.common import params as real_params

INPUTS_TRIED = collections.Counter()

BIG_ROUTE_BYTES = 10 * 1024 * 1024
DEEP = 100_000
# Deeper than any interpreter's C recursion reaches: from 3.14 the limit is the machine stack,
# and two lists 100,000 deep compare there without running out of it.
DEEPER = 1_000_000


class Hostile(Exception):
    """Raised by a hostile input's own special method."""


class BadEq:
    """True, but any comparison raises."""

    __hash__ = None

    def __eq__(self, other):
        raise Hostile("__eq__")

    __ne__ = __eq__


class EqGivesBadBool:
    __hash__ = None

    def __eq__(self, other):
        return BadBool()


class BadBool:
    def __bool__(self):
        raise Hostile("__bool__")


class BadFloat:
    """Rounds, but its float conversion raises."""

    def __round__(self, ndigits=None):
        return 1.0

    def __float__(self):
        raise Hostile("__float__")


class RoundsToBadEq:
    """Converts to a float, but rounds to something that cannot be compared."""

    def __round__(self, ndigits=None):
        return BadEq()

    def __float__(self):
        return 91.25


class Points:
    """A sized, iterable route whose truth test raises."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __iter__(self):
        return iter(self._items)

    def __bool__(self):
        raise Hostile("__bool__")


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"a": value}
    return value


def big_route_points():
    """About 10 MB of route as JSON text: (text, number of points)."""
    point = "[48.1234567,11.1234567]"
    count = BIG_ROUTE_BYTES // (len(point) + 1)
    text = '{"routePolylineSimplified":[' + ",".join([point] * count) + "]}"
    return text, count


def raising_after_two():
    yield True
    yield None
    raise Hostile("iteration")


class FourItems(tuple):
    pass


# -- recording host rows -----------------------------------------------------------------------
#
# setup(host, mod, inputs) changes the standard cycle and returns the inputs as the state will
# hold them. raises: None when the cycle must complete. stage: the last state change of the
# cycle made before the failure (see test_fault_injection.STAGES). check(test, host, daemon):
# further checks of the outcome. then: for rows of two cycles, the change made between a first,
# good cycle and the checked one.

Case = collections.namedtuple("Case", "label setup raises stage check then", defaults=(None, None))


A_DICT = Satisfies(lambda v: type(v) is dict, "a dict")


def _replace_setting(key, value):
    def setup(host, mod, inputs):
        host.settings[key] = value
        return inputs
    return setup


def _flags_text(text):
    """The flags setting as text, decoded by the host's read_debug_flags."""
    def setup(host, mod, inputs):
        host.settings["NavigationDebugFlags"] = text
        host.reset("read_debug_flags")
        return inputs._replace(flags=A_DICT, flags_text=text)
    return setup


def _route_text(text):
    """The route setting as text, decoded by the host's load_json_param."""
    def setup(host, mod, inputs):
        host.settings[ROUTE_PARAM] = text
        return inputs._replace(payload=A_DICT, route_text=text, signature=None)
    return setup


def _location(state):
    def setup(host, mod, inputs):
        host.location = state
        return inputs
    return setup


def _live(position=None, bearing=None, v_ego=None):
    """Replace parts of the live location state; the state then remembers them."""
    def setup(host, mod, inputs):
        pos = inputs.position if position is None else host.position(*position)
        b = inputs.bearing if bearing is None else bearing
        v = inputs.v_ego if v_ego is None else v_ego
        host.location = (True, pos, b, v)
        return inputs._replace(position=pos, bearing=b, v_ego=v, signature=None)
    return setup


def _nav(**fields):
    def setup(host, mod, inputs):
        nav = host.sub_items["cvNavState"]
        for name, value in fields.items():
            setattr(nav, name, value)
        return inputs._replace(signature=None)
    return setup


def _payload_entries(**entries):
    """The route payload (as the decoder returns it) with some entries replaced."""
    def setup(host, mod, inputs):
        payload = host.payload(ROUTE)
        payload.update(entries)
        host.settings[ROUTE_PARAM] = "route with hostile entries"
        host.on("load_json_param", returns=payload)
        return inputs._replace(payload=payload, route_text="route with hostile entries",
                               signature=None)
    return setup


def _returns(call, value):
    def setup(host, mod, inputs):
        host.on(call, returns=value)
        return inputs._replace(signature=None)
    return setup


def _sent(fields=None):
    """The cycle published; the one message has `fields` (a predicate when callable)."""
    def check(test, host, daemon):
        sends = host.calls("pm.send")
        test.assertEqual(len(sends), 1)
        written = sends[0][0][1].cvNavRenderState.written()
        for name, want in (fields or {}).items():
            got = written.get(name)
            if callable(want):
                test.assertTrue(want(got), "%s = %r" % (name, got))
            else:
                test.assertEqual(got, want, name)
                test.assertIs(type(got), type(want), name)
    return check


def _not_sent(test, host, daemon):
    test.assertEqual(host.calls("pm.send"), [])


def _nan(value):
    return type(value) is float and math.isnan(value)


def _route_log(text_end):
    def check(test, host, daemon):
        calls = host.calls("log_issue_limited")
        test.assertEqual(len(calls), 1)
        test.assertTrue(calls[0][0][2].endswith(text_end), calls[0][0][2])
    return check


def _all(*checks):
    def check(test, host, daemon):
        for c in checks:
            c(test, host, daemon)
    return check


def _big_route(as_dict):
    """A Case's setup, raises, stage and check for a 10 MB route setting."""
    text, count = big_route_points()

    def setup(host, mod, inputs):
        host.settings[ROUTE_PARAM] = json.loads(text) if as_dict else text
        return inputs._replace(
            payload=A_DICT, signature=None,
            route_text=Satisfies(lambda v: type(v) is str and v == text, "the route text"))

    def check(test, host, daemon):
        test.assertEqual(host.calls("render_state.init"),
                         [(("routePolylineSimplified", count), {})])
        test.assertEqual(daemon._last_signature[5], count)
        # Decoded once: in the next cycle the unchanged setting is only compared.
        host.clear()
        daemon.step()
        test.assertEqual(host.calls("load_json_param"), [])
    return setup, None, "paced", check


def _deep_flags(host, mod, inputs, depth=DEEP):
    value = nested_list(depth)
    host.settings["NavigationDebugFlags"] = value
    return inputs._replace(flags_text=Satisfies(lambda v: v is value, "the very setting value"),
                           signature=None)


RECORDING_CASES = (
    # Invalid UTF-8.
    Case("flags setting: bytes that are not UTF-8",
         _replace_setting("NavigationDebugFlags", b"\xff\xfe{}"), UnicodeDecodeError, None),
    Case("route setting: bytes that are not UTF-8",
         _replace_setting(ROUTE_PARAM, b'{"a":"\xc3\x28"}'), UnicodeDecodeError, "flags"),
    Case("route setting: UTF-8 bytes of a route",
         lambda h, m, i: _replace_setting(ROUTE_PARAM, ROUTE_TEXT.encode())(h, m, i)._replace(
             payload=Like(ROUTE)),
         None, "paced", _sent()),
    # Invalid JSON.
    Case("route setting: invalid JSON", _route_text("{not json"), None, "paced",
         _sent({"routePolylineSimplified": []})),
    Case("route setting: JSON that is not an object", _route_text("[1, 2, 3]"), None, "paced",
         _sent({"routePolylineSimplified": []})),
    Case("flags setting: invalid JSON", _flags_text("{not json"), None, "paced",
         _sent({"active": True})),
    # Size.
    Case("route setting: 10 MB of route text", *_big_route(as_dict=False)),
    Case("route setting: 10 MB route handed back decoded", *_big_route(as_dict=True)),
    # Deep nesting.
    Case("route setting: decoded value nested 100000 deep",
         _replace_setting(ROUTE_PARAM, nested_dict(DEEP)), RecursionError, "flags"),
    Case("route setting: JSON text nested 100000 deep (decoder fails)",
         _route_text("[" * DEEP + "]" * DEEP), RecursionError, "route text"),
    Case("flags setting: value nested 100000 deep", _deep_flags, None, "paced", _sent()),
    Case("flags setting: value nested 1000000 deep, then an equal copy",
         lambda h, m, i: _deep_flags(h, m, i, DEEPER), RecursionError, None, _not_sent,
         then=lambda h, m, i: _deep_flags(h, m, i, DEEPER)),
    # NaN and infinities.
    Case("bearing NaN, speed infinite", _live(bearing=math.nan, v_ego=math.inf), None, "paced",
         _sent({"bearingDeg": _nan, "zoomHint": 17.2})),
    Case("position NaN / -inf", _live(position=(math.nan, -math.inf)), None, "paced",
         _sent({"currentLatitude": _nan, "currentLongitude": -math.inf})),
    Case("speed infinite without a maneuver",
         lambda h, m, i: _nav(nextManeuverValid=False)(h, m, _live(v_ego=math.inf)(h, m, i)),
         None, "paced", _sent({"zoomHint": 15.2})),
    Case("maneuver distance NaN", _nav(nextManeuverDistance=math.nan), None, "paced",
         _all(_sent({"zoomHint": 16.8, "nextManeuverDistance": _nan}),
              _route_log(" next_distance=nan"))),
    Case("maneuver distance infinite", _nav(nextManeuverDistance=math.inf), None, "paced",
         _all(_sent({"zoomHint": 16.8, "nextManeuverDistance": math.inf}),
              _route_log(" next_distance=inf"))),
    Case("maneuver distance -inf", _nav(nextManeuverDistance=-math.inf), None, "paced",
         _all(_sent({"zoomHint": 16.8}), _route_log(" next_distance=-inf"))),
    Case("destination given as 'nan' and '-inf' text",
         _payload_entries(destinationLatitude="nan", destinationLongitude="-inf"), None, "paced",
         _sent({"destinationLatitude": _nan, "destinationLongitude": -math.inf})),
    Case("speed an integer too large for a float", _live(v_ego=10 ** 400), OverflowError,
         "paced", _not_sent),
    Case("bearing an integer too large for a float", _live(bearing=10 ** 400), OverflowError,
         "paced", _not_sent),
    # Strings where numbers belong.
    Case("bearing as text", _live(bearing="90"), TypeError, "position"),
    Case("speed as text", _live(v_ego="12.5"), TypeError, "position"),
    Case("latitude as text", _live(position=("48.1", 11.5)), TypeError, "position"),
    Case("maneuver distance as numeric text", _nav(nextManeuverDistance="80.5"), None, "paced",
         _sent({"nextManeuverDistance": 80.5})),
    Case("maneuver distance as UTF-8 bytes", _nav(nextManeuverDistance=b"80.5"), None, "paced",
         _sent({"nextManeuverDistance": 80.5})),
    Case("maneuver distance as words", _nav(nextManeuverDistance="eighty"), ValueError,
         "position"),
    Case("maneuver distance None", _nav(nextManeuverDistance=None), TypeError, "position"),
    Case("destination as numeric text", _payload_entries(destinationLatitude="48.2"), None,
         "paced", _sent({"destinationLatitude": 48.2})),
    Case("destination as words", _payload_entries(destinationLatitude="north"), ValueError,
         "position"),
    Case("destination None", _payload_entries(destinationLongitude=None), TypeError, "position"),
    Case("maneuver position as words", _payload_entries(nextManeuverLatitude="x"), ValueError,
         "paced", _not_sent),
    Case("maneuver direction as digit text", _nav(nextManeuverDirection="4"), None, "paced",
         _sent({"nextManeuverDirection": 4})),
    Case("maneuver direction as words", _nav(nextManeuverDirection="left"), ValueError, "paced",
         _not_sent),
    Case("maneuver direction None", _nav(nextManeuverDirection=None), TypeError, "paced",
         _not_sent),
    # Comparison raises.
    Case("flags setting whose comparison raises", _replace_setting("NavigationDebugFlags",
                                                                   BadEq()), Hostile, None),
    Case("flags setting whose comparison gives an untestable truth",
         _replace_setting("NavigationDebugFlags", EqGivesBadBool()), Hostile, None),
    Case("route setting whose comparison raises",
         _replace_setting(ROUTE_PARAM, BadEq()), Hostile, "flags"),
    Case("signature item that cannot be compared (second cycle)",
         lambda h, m, i: _live(bearing=RoundsToBadEq())(h, m, i)._replace(signature=None),
         Hostile, "position", _not_sent, then=lambda h, m, i: i),
    # Truth test raises.
    Case("flags setting whose truth raises", _replace_setting("NavigationDebugFlags",
                                                              BadBool()), Hostile, None),
    Case("route setting whose truth raises", _replace_setting(ROUTE_PARAM, BadBool()), Hostile,
         "flags"),
    Case("NavigationEnabled whose truth raises", _returns("safe_param_get_bool", BadBool()),
         Hostile, "payload"),
    Case("debug flag whose truth raises",
         lambda h, m, i: (i.flags.__setitem__("allow_render", BadBool()), i)[1], Hostile,
         "payload"),
    Case("nextManeuverValid whose truth raises", _nav(nextManeuverValid=BadBool()), Hostile,
         "position"),
    Case("route points whose truth raises (after the send)",
         _returns("payload_coords", Points([[48.1, 11.5]])), Hostile, "paced",
         _sent()),
    # Float conversion raises.
    Case("bearing whose float conversion raises", _live(bearing=BadFloat()), Hostile, "paced",
         _not_sent),
    Case("speed whose float conversion raises", _live(v_ego=BadFloat()), Hostile, "paced",
         _not_sent),
    Case("latitude whose float conversion raises", _live(position=(BadFloat(), 11.5)), Hostile,
         "paced", _not_sent),
    Case("maneuver distance whose float conversion raises",
         _nav(nextManeuverDistance=BadFloat()), Hostile, "position"),
    Case("destination whose float conversion raises",
         _payload_entries(destinationLatitude=BadFloat()), Hostile, "position"),
    # The live location state.
    Case("location state None", _location(None), TypeError, "payload"),
    Case("location state an int", _location(42), TypeError, "payload"),
    Case("location state of 3 items", _location((True, None, 0.0)), ValueError, "payload"),
    Case("location state of 5 items", _location((True, None, 0.0, 0.0, 0.0)), ValueError,
         "payload"),
    Case("location state empty", _location([]), ValueError, "payload"),
    Case("location state an iterator that raises", _location(raising_after_two()), Hostile,
         "payload"),
    Case("location state a str of 4 characters",
         lambda h, m, i: _location("abcd")(h, m, i)._replace(
             position=Like("b"), bearing=Like("c"), v_ego=Like("d")),
         AttributeError, "position"),
    Case("location state a generator of 4 items",
         lambda h, m, i: _location(v for v in (True, i.position, i.bearing, i.v_ego))(h, m, i),
         None, "paced", _sent()),
    Case("location state a list of 4 items",
         lambda h, m, i: _location([True, i.position, i.bearing, i.v_ego])(h, m, i),
         None, "paced", _sent()),
    Case("location state a tuple subclass of 4 items",
         lambda h, m, i: _location(FourItems((True, i.position, i.bearing, i.v_ego)))(h, m, i),
         None, "paced", _sent()),
)


class RecordingHostInputsTest(unittest.TestCase):

    def test_hostile_inputs(self):
        for case in RECORDING_CASES:
            with self.subTest(case.label):
                INPUTS_TRIED["recording host"] += 1
                self.run_case(case)

    def run_case(self, case):
        host = RecordingHost()
        host.install()
        self.addCleanup(host.uninstall)
        mod = host.import_fresh()
        inputs = prepare(host, mod)
        d = mod.NavigationRenderDaemon()
        inputs = case.setup(host, mod, inputs)
        if case.then is not None:
            d.step()
            inputs = case.then(host, mod, inputs)
        settings = dict(host.settings)
        before = dict(vars(d))
        host.clear()
        raised = None
        try:
            result = d.step()
        except Exception as exc:  # the outcome examined
            raised = exc
        if case.raises is None:
            self.assertIsNone(raised, "cycle failed: %r" % (raised,))
            self.assertIsNone(result)
        else:
            self.assertIsInstance(raised, case.raises)

        if inputs.signature is None:
            inputs = inputs._replace(signature=Satisfies(
                lambda s: type(s) is tuple and len(s) == 9 and type(s[0]) is bool,
                "a 9-item signature"))
        self.assertEqual(state_mismatches(d, expected_after(before, case.stage, inputs)), [])
        if case.check is not None:
            case.check(self, host, d)

        # The store is as it was, and the daemon still completes a cycle on good input.
        self.assertEqual(list(host.settings), list(settings))
        for key, value in settings.items():
            self.assertIs(host.settings[key], value, key)
        host.reset()
        fresh = prepare(host, mod)
        host.settings["NavigationDebugFlags"] = '{"allow_render": 1}'
        host.settings[ROUTE_PARAM] = '{"routePolylineSimplified": [[1.0, 2.0]]}'
        # A position of its own, so the new signature differs at its first coordinate.
        position = host.position(1.5, 2.5)
        host.location = (True, position, 3.0, 4.0)
        host.clear()
        self.assertIsNone(d.step())
        self.assertEqual(len(host.calls("pm.send")), 1)
        self.assertIs(d.debug_flags, fresh.flags)
        self.assertEqual(d.render_payload, {"routePolylineSimplified": [[1.0, 2.0]]})
        self.assertIs(d._last_position, position)


# -- the real stand-ins ------------------------------------------------------------------------

GOOD_FIX = dict(hasFix=True, flags=1, latitude=48.1, longitude=11.5, bearingDeg=90.0,
                speed=10.0, horizontalAccuracy=3.0)


class Unreadable:
    """A GPS record whose every field read raises."""

    def __getattr__(self, name):
        raise Hostile(name)


def _fix(**changes):
    return types.SimpleNamespace(**dict(GOOD_FIX, **changes))


NO_RECORD = object()

# label, stored settings (key -> bytes), GPS record (None: a good fix), raises,
# check(test, host, daemon)
StandinCase = collections.namedtuple("StandinCase", "label store gps raises check",
                                     defaults=(None, None, None))


def _payload_is(expected):
    def check(test, host, daemon):
        test.assertIs(type(daemon.render_payload), dict)
        test.assertEqual(daemon.render_payload, expected)
    return check


def _message(**fields):
    def check(test, host, daemon):
        sends = host.calls("pm.send")
        test.assertEqual(len(sends), 1)
        written = sends[0][0][1].cvNavRenderState.written()
        for point in written.get("routePolylineSimplified", []):
            test.assertTrue(math.isfinite(point.latitude) and -90 <= point.latitude <= 90)
            test.assertTrue(math.isfinite(point.longitude) and -180 <= point.longitude <= 180)
        for name, want in fields.items():
            got = written.get(name)
            if name == "points":
                got = len(written["routePolylineSimplified"])
            if callable(want):
                test.assertTrue(want(got), "%s = %r" % (name, got))
            else:
                test.assertEqual(got, want, name)
    return check


def _no_position(test, host, daemon):
    test.assertIsNone(daemon._last_position)
    test.assertEqual((daemon._last_bearing_deg, daemon._last_v_ego), (0.0, 0.0))
    _message(active=False)(test, host, daemon)


def _ten_mb_route():
    _, count = big_route_points()
    # Distinct points, so that thinning (not de-duplication) bounds the message.
    points = ",".join("[%.7f,%.7f]" % (48.0 + i * 1e-6, 11.0 + i * 1e-6) for i in range(count))
    return ('{"routePolylineSimplified":[' + points + '],"destinationLatitude":48.5}').encode()


def _first_and_last_kept(test, host, daemon):
    # Decoded off the cycle's path: the cycles go on with the route they had until it is ready.
    deadline = time.monotonic() + 30.0
    while True:
        written = host.calls("pm.send")[-1][0][1].cvNavRenderState.written()
        polyline = written["routePolylineSimplified"]
        if len(polyline) == real_runtime.MAX_ROUTE_POINTS or time.monotonic() > deadline:
            break
        test.assertIn(len(polyline), (0, 2))  # none yet, or the one it had
        time.sleep(0.05)
        daemon.step()
    test.assertEqual(len(polyline), real_runtime.MAX_ROUTE_POINTS)
    test.assertAlmostEqual(polyline[0].latitude, 48.0)
    test.assertGreater(polyline[-1].latitude, 48.3)


R = real_runtime.NAV_RENDER_ROUTE_PARAM
F = real_runtime.NAV_DEBUG_FLAGS_PARAM

STANDIN_CASES = (
    StandinCase("route: not UTF-8 at all", {R: b"\xff\xfe\xfd"}, None, None, _payload_is({})),
    StandinCase("route: invalid UTF-8 inside a JSON string",
                {R: b'{"routePolylineSimplified":[[48.1,11.5]],"name":"\xc3\x28"}'}, None, None,
                _message(points=1)),
    StandinCase("route: invalid JSON", {R: b"{not json"}, None, None, _payload_is({})),
    StandinCase("route: NaN and Infinity constants",
                {R: b'{"destinationLatitude":NaN,"destinationLongitude":Infinity}'}, None, None,
                _payload_is({})),
    StandinCase("route: a JSON number out of float range",
                {R: b'{"destinationLatitude":1e999}'}, None, None, _payload_is({})),
    StandinCase("route: an integer too large for a float",
                {R: b'{"destinationLatitude":1' + b"0" * 400 + b"}"}, None, None, _payload_is({})),
    StandinCase("route: 10 MB", {R: _ten_mb_route()}, None, None, _first_and_last_kept),
    StandinCase("route: nested 100000 deep", {R: b"[" * DEEP + b"]" * DEEP}, None, None,
                _payload_is({})),
    StandinCase("route: polyline nested 100000 deep inside an object",
                {R: b'{"routePolylineSimplified":' + b"[" * DEEP + b"]" * DEEP + b"}"}, None,
                None, _payload_is({})),
    StandinCase("route: points of text, booleans, out of range and infinite",
                {R: b'{"routePolylineSimplified":[["48.1","11.5"],[true,false],[91,0],'
                    b'[1e999,0],{"lat":"x","lon":1},[48.1],null,"p",[48.1,11.5]]}'},
                None, None, _message(points=0)),
    StandinCase("route: destination as words", {R: b'{"destinationLatitude":"north"}'}, None,
                None, _payload_is({})),
    StandinCase("route: maneuver position null", {R: b'{"nextManeuverLongitude":null}'}, None,
                None, _payload_is({})),
    StandinCase("route: destination as numeric text", {R: b'{"destinationLatitude":"48.2"}'},
                None, None, _message(destinationLatitude=48.2)),
    StandinCase("route: byte-order mark and blanks only", {R: "\ufeff  \n".encode()}, None, None,
                _payload_is({})),
    StandinCase("route: NUL bytes", {R: b"\x00" * 64}, None, None, _payload_is({})),
    StandinCase("flags: not UTF-8", {F: b"\xff\xfe"}, None, None, _message(active=True)),
    StandinCase("flags: invalid JSON", {F: b"{allow_render: off"}, None, None,
                _message(active=True)),
    StandinCase("flags: NaN value", {F: b'{"allow_render": NaN}'}, None, None,
                _message(active=True)),
    StandinCase("flags: a list", {F: b"[false]"}, None, None, _message(active=True)),
    StandinCase("flags: nested 100000 deep", {F: b"[" * DEEP + b"]" * DEEP}, None, None,
                _message(active=True)),
    StandinCase("flags: 'off' as text", {F: b'{"allow_render": "off"}'}, None, None,
                _message(active=False)),
    StandinCase("flags: a number where a switch belongs", {F: b'{"allow_render": 0.0}'}, None,
                None, _message(active=False)),
    StandinCase("switch: not UTF-8", {"NavigationEnabled": b"\xff\xfe"}, None, None,
                _message(active=False)),
    StandinCase("switch: NUL inside", {"OnScreenNavigation": b"1\x00"}, None, None,
                _message(active=False)),
    StandinCase("GPS choice: not UTF-8", {"UseExternalGps": b"\xff"}, None, None,
                _message(active=True)),
    StandinCase("GPS: NaN latitude", {}, _fix(latitude=math.nan), None, _no_position),
    StandinCase("GPS: infinite longitude", {}, _fix(longitude=math.inf), None, _no_position),
    StandinCase("GPS: latitude as text", {}, _fix(latitude="48.1"), None, _no_position),
    StandinCase("GPS: latitude a bool", {}, _fix(latitude=True), None, _no_position),
    StandinCase("GPS: latitude out of range", {}, _fix(latitude=91.0), None, _no_position),
    StandinCase("GPS: hasFix a truthy non-bool, flags clear", {}, _fix(hasFix="yes", flags=0),
                None, _no_position),
    StandinCase("GPS: every field read raises", {}, Unreadable(), None, _no_position),
    StandinCase("GPS: record None", {}, NO_RECORD, None, _no_position),
    StandinCase("GPS: NaN speed and infinite bearing", {}, _fix(speed=math.nan,
                                                                 bearingDeg=math.inf),
                None, _message(active=True, bearingDeg=0.0)),
    StandinCase("GPS: negative speed", {}, _fix(speed=-5.0), None,
                lambda t, h, d: t.assertEqual(d._last_v_ego, 0.0)),
)


def _store_files(path):
    files = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            files[name] = f.read()
    return files


class StandinInputsTest(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="tarrowind-bad-inputs-")
        self.addCleanup(tmp.cleanup)
        self.store = real_params.Params(tmp.name)
        self.store_dir = tmp.name

    def daemon_on_standins(self, gps_record):
        host = RecordingHost()
        host.install()
        self.addCleanup(host.uninstall)
        mod = host.import_fresh()
        for name in RUNTIME_NAMES:
            setattr(mod, name, getattr(real_runtime, name))
        store = self.store
        mod.Params = lambda: store
        mod.get_gps_location_service = real_gps.get_gps_location_service
        service = real_gps.get_gps_location_service(store)
        host.sub_items[service] = gps_record
        host.sub_items["cvNavState"] = host.nav_state(valid=True, distance=80.0,
                                                      maneuver_type="turn", direction=2)
        return host, mod.NavigationRenderDaemon()

    def test_hostile_stored_values_and_gps_records(self):
        for case in STANDIN_CASES:
            with self.subTest(case.label):
                INPUTS_TRIED["stand-ins"] += 1
                self.run_case(case)

    def run_case(self, case):
        for key in self.store.all_keys():
            self.store.remove(key)
        self.store.put_bool("NavigationEnabled", True)
        self.store.put_bool("OnScreenNavigation", True)
        self.store.put(R, b'{"routePolylineSimplified":[[48.1,11.5],[48.2,11.6]]}')
        for key, value in case.store.items():
            self.store.put(key, value)
        gps = _fix() if case.gps is None else None if case.gps is NO_RECORD else case.gps
        host, d = self.daemon_on_standins(gps)
        files = _store_files(self.store_dir)
        host.clear()
        raised = None
        try:
            d.step()
        except Exception as exc:  # the outcome examined
            raised = exc
        if case.raises is None:
            self.assertIsNone(raised, "cycle failed: %r" % (raised,))
        else:
            self.assertIsInstance(raised, case.raises)
        # Reading never changes the store.
        self.assertEqual(_store_files(self.store_dir), files)
        self.assertIs(type(d.render_payload), dict)
        self.assertIs(type(d.last_render_payload_json), str)
        if case.check is not None:
            case.check(self, host, d)


# -- the store itself --------------------------------------------------------------------------

BAD_KEYS = ("../escape", "a/b", "", ".hidden", "-x", "k" * 129, "caf\u00e9", "a..b", "nul\x00",
            b"\xffkey", "tab\there", "new\nline")
ODD_VALUES = (b"\xff\xfe\xfd", b"\x00" * 100, b"", "\u00e9t\u00e9 \U0001f697".encode(),
              b"x" * BIG_ROUTE_BYTES)


class StoreTest(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="tarrowind-store-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.store = real_params.Params(tmp.name)
        self.store.put("Keep", b"kept")

    def assert_store_intact(self):
        self.assertEqual(_store_files(self.dir), {"Keep": b"kept"})

    def test_odd_values_round_trip(self):
        for value in ODD_VALUES:
            with self.subTest(value=value[:16]):
                INPUTS_TRIED["store"] += 1
                self.store.put("Odd", value)
                self.assertEqual(self.store.get("Odd"), value)
                self.assertIn(self.store.get_bool("Odd"), (True, False))
                text = real_runtime.safe_param_get(self.store, "Odd", "")
                self.assertIs(type(text), str)
                self.assertIn(real_runtime.load_json_param(text, default={}), ({}, [], None, 0))
                self.store.remove("Odd")
                self.assert_store_intact()

    def test_bad_keys_refused_without_touching_the_store(self):
        for key in BAD_KEYS:
            with self.subTest(key=key):
                INPUTS_TRIED["store"] += 1
                for operation in (lambda: self.store.put(key, b"v"), lambda: self.store.get(key),
                                  lambda: self.store.remove(key)):
                    with self.assertRaises(real_params.InvalidKeyError):
                        operation()
                # The helpers give their defaults for such a key.
                self.assertEqual(real_runtime.safe_param_get(self.store, key, "d"), "d")
                self.assertIs(real_runtime.safe_param_get_bool(self.store, key, False), False)
                self.assert_store_intact()

    def test_values_of_the_wrong_type_refused(self):
        for value in (None, 5, 1.5, ["x"], {"a": 1}, BadBool()):
            with self.subTest(value=type(value).__name__):
                INPUTS_TRIED["store"] += 1
                with self.assertRaises(TypeError):
                    self.store.put("Other", value)
                self.assert_store_intact()
        for key in (None, 5, 1.5):
            with self.subTest(key=key):
                INPUTS_TRIED["store"] += 1
                with self.assertRaises(TypeError):
                    self.store.put(key, b"v")
                self.assert_store_intact()


def tearDownModule():
    total = sum(INPUTS_TRIED.values())
    detail = ", ".join("%s %d" % item for item in sorted(INPUTS_TRIED.items()))
    print("\nbad inputs tried: %d (%s)" % (total, detail), file=sys.stdout, flush=True)


if __name__ == "__main__":
    unittest.main()


class ListedState(list):
    pass


class LiveStateLengthTest(unittest.TestCase):
    """A live location state of the wrong length fails as the same unpacking in Python does,
    whose wording depends on the interpreter and on the kind of container."""

    def test_wrong_lengths_fail_with_python_wording(self):
        makers = {
            "list of five": lambda: [True, None, 0.0, 0.0, 1],
            "tuple of five": lambda: (True, None, 0.0, 0.0, 1),
            "dict of five": lambda: dict.fromkeys("abcde"),
            "list subclass of five": lambda: ListedState([True, None, 0.0, 0.0, 1]),
            "iterator of five": lambda: iter([True, None, 0.0, 0.0, 1]),
            "list of two": lambda: [True, None],
            "empty dict": dict,
        }
        for label, make in makers.items():
            with self.subTest(state=label):
                host = RecordingHost()
                host.install()
                self.addCleanup(host.uninstall)
                mod = host.import_fresh()
                d = mod.NavigationRenderDaemon()
                host.location = make()
                with self.assertRaises(ValueError) as got:
                    d.step()
                with self.assertRaises(ValueError) as expected:
                    _has_fix, _position, _bearing, _v_ego = make()
                self.assertEqual(str(got.exception), str(expected.exception))
