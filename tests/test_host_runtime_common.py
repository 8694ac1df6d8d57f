"""Navigation runtime helpers: settings access, JSON decoding, location, route points."""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import types
import unittest
from unittest import mock

from corvane.common.murkel import cloudlog
from corvane.common.params import Params
from corvane.plexan import messaging
from corvane_private.wayfold import runtime_common as rc


class BrokenStore:
    def get(self, key):
        raise OSError(5, "I/O error")

    def get_bool(self, key, default=False):
        raise OSError(5, "I/O error")


class StoreAccessTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-rc-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.params = Params(self.dir)

    def test_safe_param_get(self):
        self.assertEqual(rc.safe_param_get(self.params, "NavigationRoute", ""), "")
        self.params.put("NavigationRoute", b'{"a":1}')
        self.assertEqual(rc.safe_param_get(self.params, "NavigationRoute", ""), '{"a":1}')
        # Invalid UTF-8 must not reach the caller's strict decoding as bytes.
        self.params.put("NavigationRoute", b'{"a":"\xff"}')
        self.assertEqual(rc.safe_param_get(self.params, "NavigationRoute", ""), '{"a":"\ufffd"}')
        self.assertEqual(rc.safe_param_get(self.params, "../etc/passwd", "dflt"), "dflt")
        self.assertEqual(rc.safe_param_get(BrokenStore(), "NavigationRoute", "dflt"), "dflt")

    def test_safe_param_get_bool(self):
        self.assertIs(rc.safe_param_get_bool(self.params, "NavigationEnabled", False), False)
        self.assertIs(rc.safe_param_get_bool(self.params, "NavigationEnabled", True), True)
        self.params.put("NavigationEnabled", b"1")
        self.assertIs(rc.safe_param_get_bool(self.params, "NavigationEnabled", False), True)
        self.params.put("NavigationEnabled", b"0")
        self.assertIs(rc.safe_param_get_bool(self.params, "NavigationEnabled", True), False)
        self.assertIs(rc.safe_param_get_bool(BrokenStore(), "NavigationEnabled", True), True)
        self.assertIs(rc.safe_param_get_bool(self.params, "bad/key", False), False)

    def test_read_debug_flags(self):
        cases = [
            (None, {}),
            (b'{"allow_render": false, "allow_on_screen_navigation": 1}', {"allow_render": False, "allow_on_screen_navigation": True}),
            (b'{"a": "false", "b": "Off", "c": "0", "d": "yes", "e": null, "f": [], "g": [0]}',
             {"a": False, "b": False, "c": False, "d": True, "e": False, "f": False, "g": True}),
            (b"[1, 2]", {}),
            (b"not json", {}),
            (b'{"allow_render": \xff}', {}),
            (b"[" * 200000 + b"]" * 200000, {}),
            (b'{"x": ' * 100000 + b"1" + b"}" * 100000, {}),
        ]
        for stored, expected in cases:
            with self.subTest(stored=stored[:40] if stored else stored):
                if stored is None:
                    self.params.remove(rc.NAV_DEBUG_FLAGS_PARAM)
                else:
                    self.params.put(rc.NAV_DEBUG_FLAGS_PARAM, stored)
                self.assertEqual(rc.read_debug_flags(self.params), expected)
        self.assertEqual(rc.read_debug_flags(BrokenStore()), {})


class LoadJsonParamTest(unittest.TestCase):
    def setUp(self):
        self.logged = []
        patcher = mock.patch.object(cloudlog, "warning", lambda msg, **fields: self.logged.append(msg))
        patcher.start()
        self.addCleanup(patcher.stop)
        rc._reported.clear()

    def test_route_payload_decoded_and_checked(self):
        default = {}
        cases = [
            # Keys the service does not read are not kept.
            ('{"destinationLatitude": 48.5, "name": ["dropped"]}', {"destinationLatitude": 48.5}),
            (b'{"destinationLongitude": -180, "nextManeuverLatitude": "48.25"}',
             {"destinationLongitude": -180, "nextManeuverLatitude": "48.25"}),
            ("\ufeff{}", {}),
            ({"nextManeuverLongitude": 11}, {"nextManeuverLongitude": 11}),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(rc.load_json_param(value, default=default), expected)
        self.assertEqual(self.logged, [])

    def test_misfit_gives_the_default_and_is_logged_once_with_what_was_wrong(self):
        default = {}
        cases = [
            ('{"destinationLatitude": "north"}', "destinationLatitude: expected a number from -90 to 90"),
            ('{"destinationLatitude": null}', "destinationLatitude: expected a number, got null"),
            ('{"destinationLongitude": [1]}', "destinationLongitude: expected a number, got an array"),
            ('{"destinationLatitude": 1' + "0" * 400 + "}", "destinationLatitude: expected a number"),
            ('{"destinationLatitude": true}', "got a boolean"),
            ('{"nextManeuverLatitude": "x"}', "nextManeuverLatitude"),
            ('{"nextManeuverLongitude": 180.5}', "from -180 to 180, got 180.5"),
            ('{"destinationLatitude": "nan"}', "destinationLatitude"),
            ('{"destinationLatitude": 1e999}', "destinationLatitude"),
            ('{"routePolylineSimplified": [[48.1, 11.5], ["48.2", 11.6]]}', "routePolylineSimplified[1]"),
            ('{"routePolylineSimplified": [[48.1, 11.5], [91, 11.6]]}', "routePolylineSimplified[1]"),
            ('{"routePolylineSimplified": 5}', "routePolylineSimplified: expected a list of points, got a number"),
            ('{"routePolylineSimplified": {"type": "Feature"}}', "routePolylineSimplified"),
            ("[1]", "expected a JSON object, got an array"),
            ("7", "expected a JSON object, got a number"),
            ("null", "expected a JSON object, got null"),
            ('{"routePolylineSimplified": [[48.1, 11.5], [48', "not valid JSON"),
            ("{broken", "not valid JSON"),
            ("   \n", "empty"),
            (b"\xff\xfe{}", "not UTF-8"),
            ("[NaN]", "non-standard constant NaN"),
            ('{"a": Infinity}', "non-standard constant Infinity"),
            ("1" * 10000, "not valid JSON"),  # beyond the interpreter's digit limit
            ("[" * 100000 + "]" * 100000, "nested too deeply"),
            # Deeper than the machine stack lets 3.14 and later decode: over the cap of arrays
            # and objects, so refused before any decode.
            ('{"a":' * 1000000 + "0" + "}" * 1000000, "arrays and objects"),
            (None, "expected JSON text, got NoneType"),
            (3.5, "expected JSON text, got float"),
        ]
        for value, problem in cases:
            with self.subTest(value=repr(value)[:40]):
                self.logged.clear()
                for _ in range(3):
                    self.assertIs(rc.load_json_param(value, default=default), default)
                self.assertEqual(len(self.logged), 1, self.logged)
                self.assertIn(rc.NAV_RENDER_ROUTE_PARAM, self.logged[0])
                self.assertIn(problem, self.logged[0])
                self.assertLess(len(self.logged[0]), 400)

    def test_rejections_remembered_per_distinct_text(self):
        bad = ['{"destinationLatitude": "north"}', '{"destinationLatitude": "south"}']
        for value in bad * 3:
            rc.load_json_param(value, default={})
        self.assertEqual(len(self.logged), 2)
        # A log that cannot be written changes nothing.
        with mock.patch.object(cloudlog, "warning", side_effect=OSError(32, "Broken pipe")):
            self.assertEqual(rc.load_json_param('{"destinationLatitude": "west"}', default={}), {})

    def test_route_points_checked_once_and_handed_back_as_they_are(self):
        text = '{"routePolylineSimplified": [[48.1, 11.5], {"lat": 48.2, "lng": 11.6}, [48.2, 11.6]]}'
        payload = rc.load_json_param(text, default={})
        route = payload["routePolylineSimplified"]
        self.assertIsInstance(route, rc.RouteLine)
        self.assertIs(rc.payload_coords(route), route)
        self.assertEqual(route, ((48.1, 11.5), (48.2, 11.6)))
        self.assertEqual(rc.payload_coords(json.loads(text)["routePolylineSimplified"]), route)
        with self.assertRaises(TypeError):
            route[0] = (0.0, 0.0)
        already = {"routePolylineSimplified": [[48.1, 11.5]], "other": 1}
        decoded = rc.load_json_param(already, default={})
        self.assertEqual(already["routePolylineSimplified"], [[48.1, 11.5]])  # the caller's own is not changed
        self.assertEqual(decoded["routePolylineSimplified"], ((48.1, 11.5),))

    def test_large_valid_payload(self):
        count = 200000
        text = '{"routePolylineSimplified": [' + ",".join("[%.6f, 11.0]" % (48.0 + i * 1e-5) for i in range(count)) + "]}"
        route = rc.load_json_param(text, default={})["routePolylineSimplified"]
        self.assertEqual(len(route), rc.MAX_ROUTE_POINTS)
        self.assertEqual(route[-1], (48.0 + (count - 1) * 1e-5, 11.0))

    def test_a_long_text_decodes_in_steps_as_json_loads_does(self):
        pad = " " * rc.BACKGROUND_DECODE_CHARS  # long enough to take the stepped path
        cases = ['{}', '{"a":[]}', '{"a":[ 1 , [2,3], {"b":[4]} ] , "c":{"d":1}, "e":"x"}', '{"a":1,"a":2}',
                 '{"a":"\\u00e9[,]:{"}', '{"a":[1e400]}', '[1,2]', '"x"', '{"a":[1,2,]}', '{"a":[1 2]}', '{"a":1,}',
                 '{"a" 1}', '{"a":1} x', '{a:1}', '{"a":[NaN]}', '{"a":[1,2]', '{"a":', '{']
        for text in cases:
            with self.subTest(text=text):
                text = pad + text + pad
                try:
                    want = json.loads(text, parse_constant=rc._reject_constant)
                except ValueError:
                    with self.assertRaises(ValueError):
                        rc._loads_in_steps(text)
                else:
                    self.assertEqual(rc._loads_in_steps(text), want)

    def test_a_long_setting_is_decoded_off_the_callers_path_once(self):
        store = Params(tempfile.mkdtemp(prefix="tw-rc-"))
        self.addCleanup(shutil.rmtree, store.path, True)
        points = [[48.0 + i * 1e-6, 11.0] for i in range(rc.BACKGROUND_DECODE_CHARS // 10)]
        good = json.dumps({"routePolylineSimplified": points, "destinationLatitude": 48.5})
        key = rc.NAV_RENDER_ROUTE_PARAM

        def settled(default):
            for _ in range(2000):
                text = rc.safe_param_get(store, key, default)
                if text is not default:
                    return text
                threading.Event().wait(0.01)
            self.fail("never decoded")

        store.put(key, good)
        first = rc.safe_param_get(store, key, "")
        self.assertIn(first, ("", good))  # the default until decoded, unless the worker was quick
        text = settled("")
        self.assertEqual(text, good)
        # Each read of the unchanged setting is a new str, equal to the one decoded: none starts
        # a decode again.
        decodes = []
        with mock.patch.object(rc.ROUTE_SETTING, "decode", side_effect=decodes.append):
            for _ in range(3):
                self.assertEqual(rc.safe_param_get(store, key, ""), good)
            threading.Event().wait(0.2)
        self.assertEqual(decodes, [])
        with mock.patch.object(rc.ROUTE_SETTING, "decode", side_effect=AssertionError("decoded again")):
            route = rc.load_json_param(text, default={})
        self.assertEqual((route["destinationLatitude"], len(route["routePolylineSimplified"])), (48.5, rc.MAX_ROUTE_POINTS))
        # A newer text replaces it once decoded; until then the older one stands.
        bad = good.replace('"destinationLatitude": 48.5', '"destinationLatitude": "north"')
        store.put(key, bad)
        while True:
            text = rc.safe_param_get(store, key, "")
            if text != good:
                break
            threading.Event().wait(0.01)
        self.assertEqual(text, bad)
        self.assertEqual(rc.load_json_param(text, default={}), {})
        self.assertEqual(len([m for m in self.logged if "destinationLatitude" in m]), 1, self.logged)

    def test_a_text_being_decoded_is_not_queued_again_by_each_read(self):
        store = Params(tempfile.mkdtemp(prefix="tw-rc-"))
        self.addCleanup(shutil.rmtree, store.path, True)
        good = json.dumps({"routePolylineSimplified": [[48.0, 11.0]] * (rc.BACKGROUND_DECODE_CHARS // 10)})
        key = rc.NAV_RENDER_ROUTE_PARAM
        started, release, decodes = threading.Event(), threading.Event(), []
        decode = rc.ROUTE_SETTING.decode

        def held_decode(text):
            decodes.append(len(text))
            started.set()
            release.wait(10)
            return decode(text)

        store.put(key, good)
        with mock.patch.object(rc, "_background", rc._BackgroundDecoder()), \
                mock.patch.object(rc.ROUTE_SETTING, "decode", side_effect=held_decode):
            self.assertEqual(rc.safe_param_get(store, key, ""), "")
            self.assertTrue(started.wait(10))
            for _ in range(5):  # render cycles asking while the decode runs
                self.assertEqual(rc.safe_param_get(store, key, ""), "")
            release.set()
            for _ in range(1000):
                if rc.safe_param_get(store, key, "") == good:
                    break
                threading.Event().wait(0.01)
            threading.Event().wait(0.1)
            self.assertEqual(rc.safe_param_get(store, key, ""), good)
        self.assertEqual(decodes, [len(good)])

    def test_while_a_text_decodes_each_key_goes_on_with_its_own_last_and_keys_take_turns(self):
        store = Params(tempfile.mkdtemp(prefix="tw-rc-"))
        self.addCleanup(shutil.rmtree, store.path, True)
        route_key, flags_key = rc.NAV_RENDER_ROUTE_PARAM, rc.NAV_DEBUG_FLAGS_PARAM
        pad = "x" * rc.BACKGROUND_DECODE_CHARS

        def route(n):
            return json.dumps({"routePolylineSimplified": [[48.0, 11.0 + n * 1e-3]], "destinationLatitude": 48.0 + n,
                               "pad": pad})

        def flags(n):
            return json.dumps({"allow_render": True, "n": n, "pad": pad})

        order, gate = [], threading.Semaphore(0)

        def held(decode):
            def run(text, strict=False):
                order.append(json.loads(text).get("n", "route"))
                gate.acquire(timeout=10)
                return decode(text, strict)
            return run

        def read(key):
            return rc.safe_param_get(store, key, "")

        def until(key, text):
            for _ in range(1000):
                if read(key) == text:
                    return
                gate.release()
                threading.Event().wait(0.01)
            self.fail("%s never decoded" % key)

        # Flags are too short to be decoded in the background; any longer setting takes its turn.
        with mock.patch.object(rc, "_background", rc._BackgroundDecoder()), \
                mock.patch.object(rc.DEBUG_FLAGS_SETTING, "max_bytes", None), \
                mock.patch.object(rc.ROUTE_SETTING, "decode", held(rc.ROUTE_SETTING.decode)), \
                mock.patch.object(rc.DEBUG_FLAGS_SETTING, "decode", held(rc.DEBUG_FLAGS_SETTING.decode)):
            # A long route decoded, then removed, then another long one: until that one is
            # decoded, the route is what it was last, none, never the removed one.
            store.put(route_key, route(1))
            until(route_key, route(1))
            store.remove(route_key)
            self.assertEqual(read(route_key), "")
            store.put(route_key, route(2))
            self.assertEqual(read(route_key), "")
            until(route_key, route(2))
            # Replaced by a short one: that at once, and a long one after it waits with it.
            short = json.dumps({"routePolylineSimplified": [[48.5, 11.5]]})
            store.put(route_key, short)
            self.assertEqual(read(route_key), short)
            # Flags rewritten while the route waits: the route's turn comes after the flags'
            # text being decoded, not after every newer one.
            del order[:]
            store.put(flags_key, flags(0))
            read(flags_key)
            store.put(route_key, route(3))
            self.assertEqual(read(route_key), short)
            for n in range(1, 4):
                store.put(flags_key, flags(n))
                read(flags_key)
            until(route_key, route(3))
            self.assertEqual(order[:2], [0, "route"])

    def test_what_one_setting_may_hold_is_capped_before_it_is_decoded(self):
        containers, separators = rc.MAX_SETTING_CONTAINERS, rc.MAX_SETTING_SEPARATORS
        polyline = '"routePolylineSimplified":[[48.1,11.1],[48.2,11.2]]'  # 3 containers, 3 separators

        def route(pad):
            return '{%s,"pad":%s}' % (polyline, pad)

        cases = [
            # (text, what is refused, or None when it decodes)
            (route("[%s]" % ",".join(["[]"] * (containers - 5))), None),
            (route("[%s]" % ",".join(["[]"] * (containers - 4))), "arrays and objects"),
            (route("[%s]" % ",".join(["0"] * (separators - 5))), None),
            (route("[%s]" % ",".join(["0"] * (separators - 4))), "values"),
            # Brackets and separators inside strings are text, not structure.
            (route('"%s"' % ("[{,:" * separators)), None),
            (route('"\\\"%s"' % ("[," * separators)), None),
        ]
        for text, refused in cases:
            with self.subTest(length=len(text), refused=refused):
                if refused is None:
                    self.assertEqual(len(rc.ROUTE_SETTING.decode(text)[rc.ROUTE_POLYLINE_KEY]), 2)
                    self.assertEqual(len(rc.ROUTE_SETTING.decode(text.encode())[rc.ROUTE_POLYLINE_KEY]), 2)
                else:
                    with self.assertRaisesRegex(rc.SettingError, "more than the \\d+ a setting may"):
                        rc.ROUTE_SETTING.decode(text)
                    self.assertEqual(rc.load_json_param(text.encode(), default={}), {})
        self.assertEqual(len(self.logged), 2)
        # 10 MB of [lat, lon] pairs fits.
        self.assertLessEqual(10 * 2**20 // len("[48.1234567,11.1234567],"), containers)
        self.assertLessEqual(2 * 10 * 2**20 // len("[48.1234567,11.1234567],"), separators)

    def test_a_route_keeps_only_what_the_service_reads_and_a_writer_is_told_the_rest(self):
        text = json.dumps({"destinationLatitude": 48.5, "routePolylineSimplified": [[48.1, 11.1]],
                           "junk": [[]] * 1000, "note": "x"})
        self.assertEqual(set(rc.ROUTE_SETTING.decode(text)), {"destinationLatitude", "routePolylineSimplified"})
        with self.assertRaisesRegex(rc.SettingError, "unknown keys 'junk', 'note': only destinationLatitude"):
            rc.ROUTE_SETTING.decode(text, strict=True)
        self.assertEqual(rc.DEBUG_FLAGS_SETTING.decode('{"own_flag": 1}', strict=True), {"own_flag": 1})

    def test_a_flags_setting_is_held_to_far_less_than_a_route(self):
        store = Params(tempfile.mkdtemp(prefix="tw-rc-"))
        self.addCleanup(shutil.rmtree, store.path, True)
        key, limit = rc.NAV_DEBUG_FLAGS_PARAM, rc.DEBUG_FLAGS_SETTING.max_bytes
        at_limit = b'{"allow_render": false, "pad": "' + b"x" * (limit - 34) + b'"}'
        self.assertEqual(len(at_limit), limit)
        store.put(key, at_limit)
        self.assertEqual(rc.read_debug_flags(store)["allow_render"], False)
        store.put(key, at_limit[:-2] + b'x"}')
        self.assertEqual(rc.safe_param_get(store, key, ""), "")  # over it: read as unset, once logged
        self.assertEqual(rc.read_debug_flags(store), {})
        self.assertEqual(len(self.logged), 1)
        self.assertIn("over the %d" % limit, self.logged[0])
        many = "{%s}" % ",".join('"f%d": 1' % i for i in range(rc.DEBUG_FLAGS_SETTING.caps[1] // 2 + 1))
        with self.assertRaisesRegex(rc.SettingError, "values, more than"):
            rc.DEBUG_FLAGS_SETTING.decode(many)

    def test_each_json_setting_is_checked_by_its_own_schema(self):
        self.assertEqual(set(rc.JSON_SETTINGS), {rc.NAV_RENDER_ROUTE_PARAM, rc.NAV_DEBUG_FLAGS_PARAM})
        flags = rc.JSON_SETTINGS[rc.NAV_DEBUG_FLAGS_PARAM]
        self.assertEqual(flags.decode('{"allow_render": "north"}'), {"allow_render": "north"})
        with self.assertRaisesRegex(rc.SettingError, "expected a JSON object"):
            flags.decode("[false]")


class Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class LiveLocationTest(unittest.TestCase):
    def gps(self, **fields):
        msg = messaging.new_message("gpsLocation")
        g = msg.gpsLocation
        base = dict(hasFix=True, flags=1, latitude=48.1, longitude=11.5, bearingDeg=90.0, speed=12.0, horizontalAccuracy=3.0)
        base.update(fields)
        for name, value in base.items():
            setattr(g, name, value)
        return g

    def test_fix_gives_position_bearing_and_speed(self):
        valid, pos, bearing, speed = rc.extract_live_location_state(self.gps())
        self.assertEqual((valid, pos.latitude, pos.longitude, bearing, speed), (True, 48.1, 11.5, 90.0, 12.0))
        valid, pos, bearing, speed = rc.extract_live_location_state(self.gps(bearingDeg=-90.0, speed=-1.0, horizontalAccuracy=800.0))
        self.assertEqual((valid, bearing, speed), (False, 270.0, 0.0))
        self.assertIsNotNone(pos)
        valid, pos, _, _ = rc.extract_live_location_state(self.gps(hasFix=False, flags=1))
        self.assertIsNotNone(pos)
        # Bearings come out in [0, 360): one just below zero is due north, not 360.
        for given, want in ((-1e-20, 0.0), (-0.0, 0.0), (360.0, 0.0), (-360.0, 0.0), (719.5, 359.5)):
            with self.subTest(bearing=given):
                self.assertEqual(rc.extract_live_location_state(self.gps(bearingDeg=given))[2], want)

    def test_no_usable_fix_gives_no_position_and_numeric_zeros(self):
        nan, inf = float("nan"), float("inf")
        cases = {
            "default record": messaging.new_message("gpsLocation").gpsLocation,
            "no fix": self.gps(hasFix=False, flags=0),
            "nan latitude": self.gps(latitude=nan),
            "inf longitude": self.gps(longitude=inf),
            "out of range": self.gps(latitude=91.0),
            "null island": self.gps(latitude=0.0, longitude=0.0),
            "none": None,
            "strings": Record(hasFix=True, latitude="48.1", longitude="11.5"),
            "bool coordinates": Record(hasFix=True, latitude=True, longitude=True),
        }
        for name, record in cases.items():
            with self.subTest(name):
                self.assertEqual(rc.extract_live_location_state(record), (False, None, 0.0, 0.0))
        _, pos, bearing, speed = rc.extract_live_location_state(self.gps(bearingDeg=nan, speed=inf))
        self.assertIsNotNone(pos)
        self.assertEqual((bearing, speed), (0.0, 0.0))


class RoutePointsTest(unittest.TestCase):
    EXPECTED = [(48.1, 11.5), (48.2, 11.6)]

    def coords(self, value):
        return [(p.latitude, p.longitude) for p in rc.payload_coords(value)]

    def test_route_formats(self):
        cases = {
            "objects": [{"latitude": 48.1, "longitude": 11.5}, {"latitude": 48.2, "longitude": 11.6}],
            "short keys": [{"lat": 48.1, "lon": 11.5}, {"lat": 48.2, "lng": 11.6}],
            "pairs": [[48.1, 11.5], (48.2, 11.6, 520.0)],
            "points object": {"points": [[48.1, 11.5], [48.2, 11.6]]},
            "geojson line": {"type": "LineString", "coordinates": [[11.5, 48.1], [11.6, 48.2]]},
            "geojson feature": {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[11.5, 48.1], [11.6, 48.2]]}},
            "json text": '[{"latitude": 48.1, "longitude": 11.5}, [48.2, 11.6]]',
            "json bytes": b'{"points": [[48.1, 11.5], [48.2, 11.6]]}',
            "repeats dropped": [[48.1, 11.5], [48.1, 11.5], [48.2, 11.6]],
        }
        for name, value in cases.items():
            with self.subTest(name):
                self.assertEqual(self.coords(value), self.EXPECTED)
        self.assertEqual(self.coords([[48, 11]]), [(48.0, 11.0)])
        self.assertIsInstance(rc.payload_coords([[48, 11]])[0].latitude, float)

    def test_malformed_points_are_skipped(self):
        nan, inf = float("nan"), float("inf")
        junk = [[nan, 11.0], [48.0, inf], [-inf, 1.0], ["48.0", "11.0"], [True, 11.0], [None, None], [48.0],
                [91.0, 11.0], [48.0, 181.0], {"latitude": 48.0}, {}, "48,11", 5, None, [[48.0, 11.0]],
                {"latitude": nan, "longitude": 1.0}, [10**400, 1]]
        value = [[48.1, 11.5]] + junk + [[48.2, 11.6]]
        self.assertEqual(self.coords(value), self.EXPECTED)
        for value in (None, 5, "", "not json", b"\xff", "[" * 100000, {"coordinates": 5}, {"type": "Feature"}, {}, '"[1,2]"'):
            with self.subTest(value=repr(value)[:30]):
                self.assertEqual(rc.payload_coords(value), ())

    def test_huge_route_is_thinned_evenly(self):
        n = 1_000_000
        route = [[-60.0 + 120.0 * i / n, 10.0] for i in range(n)]
        points = rc.payload_coords(route)
        self.assertEqual(len(points), rc.MAX_ROUTE_POINTS)
        self.assertEqual(points[0], (route[0][0], 10.0))
        self.assertEqual(points[-1], (route[-1][0], 10.0))
        gaps = [b.latitude - a.latitude for a, b in zip(points, points[1:])]
        self.assertLess(max(gaps) / min(gaps), 1.01)

    def test_write_nav_points_fills_the_list_field(self):
        points = rc.payload_coords([[48.1, 11.5], [48.2, 11.6], [48.3, 11.7]])
        rs = messaging.new_message("cvNavRenderState").cvNavRenderState
        rs.init("routePolylineSimplified", len(points))
        rc.write_nav_points(rs.routePolylineSimplified, points)
        self.assertEqual([(p.latitude, p.longitude) for p in rs.routePolylineSimplified], [(48.1, 11.5), (48.2, 11.6), (48.3, 11.7)])
        rs.init("routePolylineSimplified", 2)
        with self.assertRaises(ValueError):
            rc.write_nav_points(rs.routePolylineSimplified, points)

    def test_a_route_fills_the_list_whole_only_where_that_assigns_the_same(self):
        # The stand-in's list takes a route's values whole; what it ends up holding, or the error,
        # must be what assigning entry by entry gives, for whatever points it is handed.
        class Number:
            def __float__(self):
                return 2.5

        route = rc.payload_coords([[48.1, 11.5], [48.2, -0.0], [48.3, 11.7]])
        cases = [
            ("a decoded route", route, True),
            ("the same route again", route, True),
            ("an empty route", rc.RouteLine(), True),
            ("text", rc.RouteLine([rc.RoutePoint("48.1", 11.5)]), False),
            ("an int and a bool", rc.RouteLine([rc.RoutePoint(48, True)]), False),
            ("a float conversion", rc.RouteLine([rc.RoutePoint(Number(), 11.5)]), False),
            ("plain pairs", rc.RouteLine([(48.1, 11.5)]), False),
            ("a list of points", list(route), False),
        ]

        def outcome(entries, points):
            try:
                rc.write_nav_points(entries, points)
            except Exception as exc:
                return type(exc)
            return [(e.latitude, e.longitude, math.copysign(1.0, e.longitude)) for e in entries]

        for label, points, whole in cases:
            for size in (len(points), len(points) + 1):
                with self.subTest(label, size=size):
                    plain = [types.SimpleNamespace(latitude=0.0, longitude=0.0) for _ in range(size)]
                    entries = messaging.new_message("cvNavRenderState").cvNavRenderState.init(
                        "routePolylineSimplified", size)
                    with mock.patch.object(messaging.StructList, "fill_packed", autospec=True,
                                           side_effect=messaging.StructList.fill_packed) as fill:
                        self.assertEqual(outcome(entries, points), outcome(plain, points))
                    self.assertEqual(fill.called, whole and size == len(points))


class ConstantsTest(unittest.TestCase):
    def dormant_in_subprocess(self, value):
        env = dict(os.environ)
        env.pop(rc.DORMANT_ENV, None)
        if value is not None:
            env[rc.DORMANT_ENV] = value
        out = subprocess.run(
            [sys.executable, "-c", "from corvane_private.wayfold import runtime_common as rc; print(repr(rc.NAV_RENDER_DORMANT_PUBLISH_S))"],
            env=env, capture_output=True, text=True, timeout=60, check=True)
        return float(out.stdout)

    def test_dormant_interval_default_and_override(self):
        cases = [(None, rc.DEFAULT_DORMANT_PUBLISH_S), ("0.75", 0.75), ("0", rc.DEFAULT_DORMANT_PUBLISH_S),
                 ("-1", rc.DEFAULT_DORMANT_PUBLISH_S), ("nan", rc.DEFAULT_DORMANT_PUBLISH_S), ("soon", rc.DEFAULT_DORMANT_PUBLISH_S)]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(self.dormant_in_subprocess(value), expected)
        self.assertTrue(1.0 <= rc.DEFAULT_DORMANT_PUBLISH_S <= 5.0)

    def test_route_setting_key_is_a_valid_store_key(self):
        from corvane.common.params import check_key

        self.assertEqual(check_key(rc.NAV_RENDER_ROUTE_PARAM), rc.NAV_RENDER_ROUTE_PARAM)
        self.assertTrue(math.isfinite(rc.NAV_RENDER_DORMANT_PUBLISH_S))


if __name__ == "__main__":
    unittest.main()
