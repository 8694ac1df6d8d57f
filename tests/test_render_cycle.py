"""One render cycle, from the inputs to a sent cvNavRenderState, and main running it."""

import gc
import json
import types
import unittest

from recording_host import (
    DORMANT_S, GPS_SERVICE, ROUTE_PARAM, Boom, HostTestCase, StopLoop, recording_subclass,
)

POLYLINE = [[48.1, 11.5], [48.2, 11.6], [48.3, 11.7]]
PAYLOAD = {
    "routePolylineSimplified": POLYLINE,
    "destinationLatitude": 48.3,
    "destinationLongitude": 11.7,
    "nextManeuverLatitude": 48.2,
    "nextManeuverLongitude": 11.6,
}
MANEUVER_FIELDS = ("nextManeuverLatitude", "nextManeuverLongitude", "nextManeuverType",
                   "nextManeuverDirection", "nextManeuverDistance")


class CycleTestCase(HostTestCase):

    def setUp(self):
        super().setUp()
        host = self.host
        self.clock = self.use_fake_clock(100.0)
        self.pos = host.render_ready(position=(48.12345678, 11.5), bearing=90.0, v_ego=10.0)
        self.nav = host.nav_state(valid=True, distance=120.0, maneuver_type="turn",
                                  direction=types.SimpleNamespace(raw=2))
        host.sub_items["cvNavState"] = self.nav
        self.points = [tuple(p) for p in POLYLINE]
        host.on("payload_coords", returns=self.points)
        self.d = self.make_daemon(self.mod.NavigationRenderDaemon)

    def make_daemon(self, cls):
        d = cls()
        d.render_payload = self.host.payload(PAYLOAD)
        self.host.clear()
        return d

    def cycle(self, d=None):
        self.host.clear()
        del self.host.messages[:]
        result = (d or self.d).step()
        self.assertIsNone(result)
        return self.host.messages[0] if self.host.messages else None

    def signature(self, d=None):
        return (d or self.d)._last_signature

    def fields(self):
        return [field for field, _ in self.host.sets()]

    def written(self):
        return dict(self.host.sets())


class PublishingCycleTest(CycleTestCase):

    def test_publishing_cycle_log(self):
        d, host = self.d, self.host
        msg = self.cycle()
        self.assertIsNotNone(msg)
        record = msg.cvNavRenderState
        entries = record.routePolylineSimplified
        p = d.params
        expected = [
            ("safe_param_get", (p, "NavigationDebugFlags", ""), {}),
            ("safe_param_get", (p, ROUTE_PARAM, ""), {}),
            ("sm.update", (0,), {}),
            ("safe_param_get_bool", (p, "NavigationEnabled", False), {}),
            ("safe_param_get_bool", (p, "OnScreenNavigation", False), {}),
            ("sm[]", (GPS_SERVICE,), {}),
            ("extract_live_location_state", (host.sub_items[GPS_SERVICE],), {}),
            ("sm[]", ("cvNavState",), {}),
            ("payload.get", ("routePolylineSimplified", []), {}),
            ("payload_coords", (POLYLINE,), {}),
            ("nav_state.read", ("nextManeuverValid",), {}),
            ("nav_state.read", ("nextManeuverDistance",), {}),
            ("position.read", ("latitude",), {}),
            ("position.read", ("longitude",), {}),
            ("payload.get", ("destinationLatitude", 0.0), {}),
            ("payload.get", ("destinationLongitude", 0.0), {}),
            ("time.monotonic", (), {}),
            ("new_message", ("cvNavRenderState",), {}),
            ("render_state.set", ("active", True), {}),
            ("render_state.set", ("bearingDeg", 90.0), {}),
            ("render_state.set", ("zoomHint", 16.4), {}),
            ("position.read", ("latitude",), {}),
            ("render_state.set", ("currentLatitude", 48.12345678), {}),
            ("position.read", ("longitude",), {}),
            ("render_state.set", ("currentLongitude", 11.5), {}),
            ("render_state.init", ("routePolylineSimplified", 3), {}),
            ("write_nav_points", (entries, self.points), {}),
            ("nav_state.read", ("nextManeuverValid",), {}),
            ("payload.get", ("nextManeuverLatitude", 0.0), {}),
            ("render_state.set", ("nextManeuverLatitude", 48.2), {}),
            ("payload.get", ("nextManeuverLongitude", 0.0), {}),
            ("render_state.set", ("nextManeuverLongitude", 11.6), {}),
            ("nav_state.read", ("nextManeuverType",), {}),
            ("render_state.set", ("nextManeuverType", "turn"), {}),
            ("nav_state.read", ("nextManeuverDirection",), {}),
            ("render_state.set", ("nextManeuverDirection", 2), {}),
            ("render_state.set", ("nextManeuverDistance", 120.0), {}),
            ("payload.get", ("destinationLatitude", 0.0), {}),
            ("render_state.set", ("destinationLatitude", 48.3), {}),
            ("payload.get", ("destinationLongitude", 0.0), {}),
            ("render_state.set", ("destinationLongitude", 11.7), {}),
            ("pm.send", ("cvNavRenderState", msg), {}),
            ("log_issue_limited",
             ("tarrowind_route", "nav", "tarrowind active route_points=3 next_distance=120.0"),
             {"interval_sec": 5.0}),
        ]
        self.assertEqual(host.log, expected)

        # Identity and exact types where equality would hide a difference.
        by_name = {}
        for name, args, kwargs in host.log:
            by_name.setdefault(name, []).append((args, kwargs))
        self.assertIs(type(by_name["sm.update"][0][0][0]), int)
        self.assertIs(by_name["payload_coords"][0][0][0], POLYLINE)
        self.assertIs(type(by_name["payload.get"][0][0][1]), list)
        self.assertIs(by_name["write_nav_points"][0][0][0], entries)
        self.assertIs(by_name["write_nav_points"][0][0][1], self.points)
        self.assertEqual(len(entries), 3)
        self.assertEqual([(e.latitude, e.longitude) for e in entries], self.points)
        self.assertIs(by_name["pm.send"][0][0][1], msg)
        self.assertIs(type(by_name["log_issue_limited"][0][1]["interval_sec"]), float)
        written = record.written()
        for field in ("bearingDeg", "zoomHint", "currentLatitude", "currentLongitude",
                      "nextManeuverLatitude", "nextManeuverLongitude", "nextManeuverDistance",
                      "destinationLatitude", "destinationLongitude"):
            with self.subTest(field=field):
                self.assertIs(type(written[field]), float)
        self.assertIs(written["active"], True)
        self.assertIs(type(written["nextManeuverDirection"]), int)

        self.assertEqual(self.signature(), (True, 48.123457, 11.5, 90.0, 10.0, 3, 120.0,
                                            48.3, 11.7))
        self.assertEqual([type(item) for item in self.signature()],
                         [bool, float, float, float, float, int, float, float, float])
        self.assertIs(self.signature()[0], True)

    def test_unchanged_cycle_does_not_publish(self):
        self.cycle()
        self.assertIsNone(self.cycle())
        names = self.host.names()
        self.assertEqual(names[-1], "time.monotonic")
        for name in ("new_message", "render_state.set", "render_state.init", "write_nav_points",
                     "pm.send", "log_issue_limited"):
            self.assertNotIn(name, names)
        # Only the count of route points reaches the signature.
        self.assertEqual(names.count("payload_coords"), 1)

        # Once the dormant interval has passed, the unchanged state goes out again.
        self.clock.now += DORMANT_S
        self.assertIsNotNone(self.cycle())
        self.assertIn("log_issue_limited", self.host.names())

    def test_signature_rounding(self):
        sent = []
        for lat in (48.1234561, 48.1234564, 48.1234566, 48.12345661):
            self.host.location = (True, self.host.position(lat, 11.5), 90.0, 10.0)
            sent.append(self.cycle() is not None)
        self.assertEqual(sent, [True, False, True, False])

        cases = [
            # (bearing, v_ego) changes and whether they reach the signature
            ((90.04, 10.0), False),
            ((90.06, 10.0), True),
            ((90.06, 10.004), False),
            ((90.06, 10.006), True),
        ]
        for (bearing, v_ego), changed in cases:
            with self.subTest(bearing=bearing, v_ego=v_ego):
                self.host.location = (True, self.host.position(48.1234566, 11.5), bearing, v_ego)
                self.assertEqual(self.cycle() is not None, changed)

    def test_changes_outside_the_signature_do_not_publish(self):
        self.cycle()
        changes = [
            lambda: self.host.on("payload_coords", returns=[(1.0, 2.0), (3.0, 4.0), (5.0, 6.0)]),
            lambda: self.d.render_payload.update(nextManeuverLatitude=1.0,
                                                 nextManeuverLongitude=2.0),
            lambda: setattr(self.nav, "nextManeuverType", "uturn"),
            lambda: setattr(self.nav, "nextManeuverDirection", 7),
            lambda: setattr(self.nav, "nextManeuverDistance", 120.04),
        ]
        for index, change in enumerate(changes):
            with self.subTest(change=index):
                change()
                self.assertIsNone(self.cycle())

    def test_current_position_written_unrounded(self):
        self.cycle()
        written = self.written()
        self.assertEqual(written["currentLatitude"], 48.12345678)
        self.assertEqual(self.signature()[1], 48.123457)

    def test_values_converted_for_the_message(self):
        marker = object()
        self.host.location = (True, self.host.position(48, 11), 90, 10)
        self.nav.nextManeuverType = marker
        self.nav.nextManeuverDirection = 3
        self.d.render_payload = self.host.payload(dict(PAYLOAD, destinationLatitude="48.5",
                                                       nextManeuverLongitude=7))
        self.cycle()
        written = self.written()
        self.assertEqual(written["bearingDeg"], 90.0)
        self.assertIs(type(written["bearingDeg"]), float)
        self.assertEqual(written["currentLatitude"], 48.0)
        self.assertEqual(written["currentLongitude"], 11.0)
        self.assertIs(type(written["currentLatitude"]), float)
        self.assertIs(type(written["currentLongitude"]), float)
        self.assertEqual(written["destinationLatitude"], 48.5)
        self.assertEqual(written["nextManeuverLongitude"], 7.0)
        self.assertIs(type(written["nextManeuverLongitude"]), float)
        self.assertIs(written["nextManeuverType"], marker)
        self.assertEqual(written["nextManeuverDirection"], 3)
        self.assertEqual(self.signature()[7], 48.5)


class ConditionalFieldsTest(CycleTestCase):

    def test_render_disabled_with_position(self):
        self.host.settings["OnScreenNavigation"] = False
        msg = self.cycle()
        self.assertIsNotNone(msg)
        self.assertEqual(self.fields(), ["active", "bearingDeg", "zoomHint",
                                         "nextManeuverLatitude", "nextManeuverLongitude",
                                         "nextManeuverType", "nextManeuverDirection",
                                         "nextManeuverDistance", "destinationLatitude",
                                         "destinationLongitude"])
        self.assertIs(self.written()["active"], False)
        self.assertIn("render_state.init", self.host.names())
        self.assertIn("write_nav_points", self.host.names())
        self.assertNotIn("log_issue_limited", self.host.names())
        self.assertIs(self.signature()[0], False)
        # Rendering off does not hide the position from the signature.
        self.assertEqual(self.signature()[1:3], (48.123457, 11.5))

    def test_render_gate_truth_only(self):
        cases = [(1, True), ("yes", True), (None, False), (0, False), ([], False)]
        for gate, active in cases:
            with self.subTest(gate=gate):
                d = self.make_daemon(self.mod.NavigationRenderDaemon)
                d._render_enabled = lambda value=gate: value
                self.cycle(d)
                self.assertIs(self.signature(d)[0], active)
                self.assertIs(self.written()["active"], active)
                self.assertEqual("currentLatitude" in self.written(), active)

    def test_gate_sees_the_flags_of_the_same_cycle(self):
        self.host.settings["NavigationDebugFlags"] = '{"allow_on_screen_navigation": false}'
        self.cycle()
        self.assertIs(self.signature()[0], False)
        self.assertLess(self.host.names().index("read_debug_flags"),
                        self.host.names().index("safe_param_get_bool"))

    def test_no_valid_maneuver(self):
        self.nav.nextManeuverValid = 0
        self.host.location = (True, self.pos, 90.0, 30.0)
        self.cycle()
        names = self.host.only("nav_state.read")
        self.assertEqual(names, [("nav_state.read", ("nextManeuverValid",), {})] * 2)
        written = self.written()
        for field in MANEUVER_FIELDS:
            self.assertNotIn(field, written)
        self.assertEqual(written["zoomHint"], 15.2)
        self.assertEqual(self.signature()[6], 0.0)
        self.assertIs(type(self.signature()[6]), float)
        self.assertEqual(self.host.calls("log_issue_limited")[0][0][2],
                         "tarrowind active route_points=3 next_distance=0.0")

    def test_next_distance_conversion(self):
        cases = [(120, 120.0, 16.4), ("80.5", 80.5, 17.2), (b"300", 300.0, 16.8),
                 (True, 1.0, 17.2)]
        for raw, distance, hint in cases:
            with self.subTest(raw=raw):
                d = self.make_daemon(self.mod.NavigationRenderDaemon)
                self.nav.nextManeuverDistance = raw
                self.cycle(d)
                written = self.written()
                self.assertEqual(written["nextManeuverDistance"], distance)
                self.assertIs(type(written["nextManeuverDistance"]), float)
                self.assertEqual(written["zoomHint"], hint)
                self.assertEqual(self.signature(d)[6], round(distance, 1))
                self.assertIs(type(self.signature(d)[6]), float)

        self.nav.nextManeuverDistance = "far"
        d = self.make_daemon(self.mod.NavigationRenderDaemon)
        with self.assertRaises(ValueError):
            self.cycle(d)
        self.assertNotIn("time.monotonic", self.host.names())

    def test_maneuver_without_payload_entries(self):
        self.d.render_payload = self.host.payload({"routePolylineSimplified": POLYLINE})
        self.cycle()
        written = self.written()
        for field in ("nextManeuverLatitude", "nextManeuverLongitude", "destinationLatitude",
                      "destinationLongitude"):
            with self.subTest(field=field):
                self.assertEqual(written[field], 0.0)
                self.assertIs(type(written[field]), float)
        self.assertEqual(written["nextManeuverType"], "turn")
        self.assertEqual(written["nextManeuverDistance"], 120.0)
        self.assertEqual(self.signature()[7:], (0.0, 0.0))

    def test_empty_route(self):
        self.host.reset("payload_coords")
        self.d.render_payload = self.host.payload({})
        msg = self.cycle()
        (arg,), _ = self.host.calls("payload_coords")[0]
        self.assertEqual(arg, [])
        self.assertIs(type(arg), list)
        self.assertEqual(self.host.calls("render_state.init"),
                         [(("routePolylineSimplified", 0), {})])
        (entries, points), _ = self.host.calls("write_nav_points")[0]
        self.assertIs(entries, msg.cvNavRenderState.routePolylineSimplified)
        self.assertEqual(entries, [])
        self.assertEqual(points, [])
        self.assertEqual(self.signature()[5], 0)
        self.assertNotIn("log_issue_limited", self.host.names())

        # The default polyline is a new list at each read.
        self.cycle()
        first = self.host.calls("payload.get")[0][0][1]
        self.assertIsNot(first, arg)

    def test_pacing_decision_by_truth(self):
        seen = []
        for decision, publishes in ((0, False), ("", False), (None, False), ("yes", True),
                                    (1, True)):
            with self.subTest(decision=decision):
                d = self.make_daemon(self.mod.NavigationRenderDaemon)
                d._should_publish = lambda *args, value=decision, **kwargs: (
                    seen.append((args, kwargs)) or value)
                msg = self.cycle(d)
                self.assertEqual(msg is not None, publishes)
                self.assertEqual("log_issue_limited" in self.host.names(), publishes)
                self.assertEqual(self.host.names()[-1],
                                 "log_issue_limited" if publishes else "payload.get")
        for args, kwargs in seen:
            self.assertEqual(len(args), 1)
            self.assertIs(type(args[0]), tuple)
            self.assertEqual(len(args[0]), 9)
            self.assertEqual(kwargs, {})

    def test_route_log_text(self):
        cases = [(12.34, "12.3"), (0.25, "0.2"), (0.05, "0.1"), (0.35, "0.3"), (2.45, "2.5"),
                 (1234.56, "1234.6"), (-0.04, "-0.0")]
        for distance, text in cases:
            with self.subTest(distance=distance):
                d = self.make_daemon(self.mod.NavigationRenderDaemon)
                self.nav.nextManeuverDistance = distance
                self.cycle(d)
                self.assertEqual(self.host.calls("log_issue_limited"), [
                    (("tarrowind_route", "nav",
                      "tarrowind active route_points=3 next_distance=" + text),
                     {"interval_sec": 5.0})])


class PositionMemoryTest(CycleTestCase):

    def test_first_cycle_without_position(self):
        self.host.location = (False, None, 45.0, 3.0)
        self.cycle()
        self.assertEqual(self.signature()[:5], (False, 0.0, 0.0, 45.0, 3.0))
        self.assertIs(type(self.signature()[1]), float)
        self.assertIs(type(self.signature()[2]), float)
        self.assertIsNone(self.d._last_position)
        self.assertEqual((self.d._last_bearing_deg, self.d._last_v_ego), (0.0, 0.0))
        written = self.written()
        self.assertIs(written["active"], False)
        self.assertEqual(written["bearingDeg"], 45.0)
        self.assertNotIn("currentLatitude", written)
        self.assertNotIn("log_issue_limited", self.host.names())

    def test_remembered_position_used_together(self):
        d = self.make_daemon(recording_subclass(self.mod.NavigationRenderDaemon, self.host))
        bearing, v_ego = 91.25, 12.345
        self.host.location = (True, self.pos, bearing, v_ego)
        self.cycle(d)
        self.assertIs(d._last_position, self.pos)
        self.assertIs(d._last_bearing_deg, bearing)
        self.assertIs(d._last_v_ego, v_ego)

        self.host.location = (False, None, 10.0, 99.0)
        self.clock.now += DORMANT_S
        self.cycle(d)
        sets = [args[0] for name, args, _ in self.host.log if name == "self.set"]
        self.assertEqual(sets, ["_last_signature", "_last_publish"])
        self.assertEqual(self.signature(d)[:5],
                         (True, 48.123457, 11.5, round(bearing, 1), round(v_ego, 2)))
        written = self.written()
        self.assertIs(written["active"], True)
        self.assertEqual(written["bearingDeg"], 91.25)
        self.assertEqual(written["currentLatitude"], 48.12345678)
        self.assertIs(d._last_position, self.pos)
        self.assertIs(d._last_bearing_deg, bearing)
        self.assertIs(d._last_v_ego, v_ego)

        # A remembered position still needs the render gate.
        self.host.settings["NavigationEnabled"] = False
        self.cycle(d)
        self.assertIs(self.signature(d)[0], False)

    def test_live_values_stored_before_conversion(self):
        pos = self.host.position(1.0, 2.0)
        self.host.location = (True, pos, "north", 5)
        with self.assertRaises(TypeError):
            self.cycle()
        self.assertIs(self.d._last_position, pos)
        self.assertEqual(self.d._last_bearing_deg, "north")
        self.assertIs(type(self.d._last_v_ego), int)
        self.assertNotIn("time.monotonic", self.host.names())

    def test_cycle_writes_only_the_position_memory_and_pacing_record(self):
        d = self.make_daemon(recording_subclass(self.mod.NavigationRenderDaemon, self.host))
        self.cycle(d)
        sets = [args[0] for name, args, _ in self.host.log if name == "self.set"]
        self.assertEqual(sets, ["_last_position", "_last_bearing_deg", "_last_v_ego",
                                "_last_signature", "_last_publish"])
        reads = [args[0] for name, args, _ in self.host.log if name == "self.get"]
        self.assertEqual(reads.count("sm"), 3)
        self.assertEqual(reads.count("gps_service"), 1)
        self.assertEqual(reads.count("render_payload"), 7)
        self.assertEqual(reads.count("pm"), 1)
        for method in ("_refresh_debug_flags", "_refresh_render_payload", "_render_enabled",
                       "_should_publish", "_get_render_zoom_hint", "_nav_direction"):
            with self.subTest(method=method):
                self.assertEqual(reads.count(method), 1)

        self.cycle(d)
        reads = [args[0] for name, args, _ in self.host.log if name == "self.get"]
        self.assertEqual(reads.count("render_payload"), 3)
        self.assertEqual(reads.count("pm"), 0)


class SignatureRefillTest(CycleTestCase):
    """A signature nothing kept is refilled for a later cycle: whatever a pacing rule kept of an
    earlier one, the signature itself or some of its items, keeps its values."""

    def test_kept_parts_keep_their_values(self):
        keeps = {
            "nothing": lambda signature: None,
            "the signature": lambda signature: signature,
            "one item": lambda signature: signature[1],
            "two items": lambda signature: (signature[3], signature[4]),
            "the point count": lambda signature: signature[5],
        }
        # Counts past the interpreter's small ints, the same one twice.
        counts = [300, 300, 301, 3]
        for label, keep in keeps.items():
            with self.subTest(keep=label):
                d = self.make_daemon(self.mod.NavigationRenderDaemon)
                values, kept, tracked = [], [], []

                def rule(signature, keep=keep, values=values, kept=kept, tracked=tracked):
                    # Its text holds none of its items, which would keep them from a refill.
                    values.append(repr(signature))
                    kept.append(keep(signature))
                    tracked.append(gc.is_tracked(signature))
                    return False

                d._should_publish = rule
                for i in range(4):
                    self.host.location = (True, self.host.position(48.1 + i, 11.5 - i),
                                          90.04 + i, 10.006 + i)
                    self.host.on("payload_coords", returns=[(48.2, 11.6)] * counts[i])
                    self.cycle(d)
                for i, (seen, held) in enumerate(zip(values, kept)):
                    expected = (True, round(48.1 + i, 6), round(11.5 - i, 6),
                                round(90.04 + i, 1), round(10.006 + i, 2), counts[i], 120.0,
                                48.3, 11.7)
                    self.assertEqual(seen, repr(expected))
                    self.assertEqual(held, keep(expected))
                self.assertEqual(tracked, [True] * 4)


    def test_an_item_that_is_not_a_plain_number_goes_with_its_cycle(self):
        # A rounding may give any object; one that the pacing rule did not keep goes when the
        # cycle ends, as it would with a new tuple in every cycle, not at the next refill.
        events = []

        class Rounded:
            def __del__(self):
                events.append("freed")

            def __eq__(self, other):
                return isinstance(other, Rounded)

            __hash__ = None

        class Speed(float):
            def __round__(self, digits=None):
                return Rounded()

        for i in range(3):
            self.host.location = (True, self.pos, 90.0, Speed(10.0))
            events.append("step %d" % i)
            self.cycle()
            events.append("returned")
        # The first cycle's signature is the one kept for comparison.
        self.assertEqual(events, ["step 0", "returned", "step 1", "freed", "returned",
                                  "step 2", "freed", "returned"])


class CycleFailureTest(CycleTestCase):

    def assertFailsAfter(self, error, last_name):
        with self.assertRaises(error) as cm:
            self.cycle()
        self.assertEqual(self.host.names()[-1], last_name)
        return cm.exception

    def test_location_state_shapes(self):
        for state, error in (((True, None, 1.0), ValueError),
                             ((True, None, 1.0, 2.0, 3.0), ValueError),
                             (None, TypeError),
                             (iter([True, self.pos, 1.0, 2.0]), None)):
            with self.subTest(state=state):
                d = self.make_daemon(self.mod.NavigationRenderDaemon)
                self.host.location = state
                if error is None:
                    self.cycle(d)
                    self.assertIs(d._last_position, self.pos)
                    continue
                with self.assertRaises(error):
                    self.cycle(d)
                self.assertEqual(self.host.names(), [
                    "safe_param_get", "safe_param_get", "sm.update", "safe_param_get_bool",
                    "safe_param_get_bool", "sm[]", "extract_live_location_state"])
                self.assertIsNone(d._last_position)

    def test_failure_at_each_stage(self):
        cases = [
            ("position without coordinates", lambda: setattr(
                self.host, "location", (True, object(), 1.0, 1.0)), AttributeError,
             "nav_state.read"),
            ("coordinate not a number", lambda: setattr(
                self.host, "location", (True, self.host.position("abc", 1.0), 1.0, 1.0)),
             TypeError, "position.read"),
            ("speed None", lambda: setattr(
                self.host, "location", (True, self.pos, 1.0, None)), TypeError,
             "position.read"),
            ("destination not a number", lambda: self.d.render_payload.update(
                destinationLatitude="north"), ValueError, "payload.get"),
            ("payload without get", lambda: setattr(self.d, "render_payload", None),
             AttributeError, "sm[]"),
            ("route without length", lambda: self.host.on(
                "payload_coords", returns=iter([])), TypeError, "position.read"),
        ]
        for label, prepare, error, last in cases:
            with self.subTest(label=label):
                self.d = self.make_daemon(self.mod.NavigationRenderDaemon)
                self.host.on("payload_coords", returns=self.points)
                self.host.location = (True, self.pos, 90.0, 10.0)
                prepare()
                self.assertFailsAfter(error, last)
                self.assertNotIn("time.monotonic", self.host.names())
                self.assertIsNone(self.d._last_signature)

    def test_globals_resolved_at_use(self):
        names = ("extract_live_location_state", "payload_coords", "write_nav_points",
                 "log_issue_limited", "messaging")
        for name in names:
            with self.subTest(name=name):
                d = self.make_daemon(self.mod.NavigationRenderDaemon)
                other = self.make_daemon(self.mod.NavigationRenderDaemon)
                original = getattr(self.mod, name)
                if name == "messaging":
                    substitute = types.SimpleNamespace(new_message=self.host._fake(
                        "substitute", self.host._default_new_message))
                else:
                    substitute = self.host._fake("substitute", original)
                setattr(self.mod, name, substitute)
                try:
                    self.cycle(d)
                    self.assertIn("substitute", self.host.names())
                    delattr(self.mod, name)
                    with self.assertRaises(NameError) as cm:
                        self.cycle(other)
                    self.assertEqual(str(cm.exception), "name '%s' is not defined" % name)
                finally:
                    setattr(self.mod, name, original)

    def test_failing_subscriber(self):
        self.host.on("sm.update", raises=Boom())
        self.assertFailsAfter(Boom, "sm.update")
        self.host.reset("sm.update")
        self.host.on("sm[]", sequence=[self.host.sub_items[GPS_SERVICE], KeyError("cvNavState")])
        self.assertFailsAfter(KeyError, "sm[]")
        self.assertIs(self.d._last_position, self.pos)

    def test_failing_send(self):
        error = Boom("send")
        self.host.on("pm.send", raises=error)
        exc = self.assertFailsAfter(Boom, "pm.send")
        self.assertIs(exc, error)
        self.assertIsNotNone(self.d._last_signature)
        self.assertEqual(self.d._last_publish, self.clock.now)
        # The pacing rule already counted the cycle as published.
        self.host.reset("pm.send")
        self.assertIsNone(self.cycle())

    def test_failing_log_call_comes_after_the_send(self):
        error = Boom("log")
        self.host.on("log_issue_limited", raises=error)
        exc = self.assertFailsAfter(Boom, "log_issue_limited")
        self.assertIs(exc, error)
        self.assertEqual(self.host.names()[-2], "pm.send")

    def test_failing_message_record(self):
        # A record without the member the daemon writes into.
        self.host.on("new_message", returns=types.SimpleNamespace())
        self.assertFailsAfter(AttributeError, "new_message")
        self.assertNotIn("pm.send", self.host.names())

    def test_failing_refresh_ends_the_cycle_first(self):
        self.host.on("safe_param_get", raises=Boom())
        self.assertFailsAfter(Boom, "safe_param_get")
        self.assertEqual(self.host.names(), ["safe_param_get"])


class MainRunTest(CycleTestCase):

    def test_main_runs_cycles_until_the_loop_keeper_stops(self):
        self.host.settings[ROUTE_PARAM] = json.dumps(PAYLOAD)
        self.host.reset("payload_coords")
        self.host.stop_after = 3
        with self.assertRaises(StopLoop) as cm:
            self.mod.main()
        self.assertIs(cm.exception, self.host.stop_exc)
        names = self.host.names()
        self.assertEqual(names[:6], ["Ratekeeper", "Params", "get_gps_location_service",
                                     "SubMaster", "PubMaster", "cloudlog.info"])
        self.assertEqual(names.count("sm.update"), 3)
        self.assertEqual(names.count("keep_time"), 3)
        self.assertEqual(names.count("load_json_param"), 1)
        self.assertEqual(names.count("pm.send"), 1)
        self.assertEqual(names.count("log_issue_limited"), 1)
        first_keep = names.index("keep_time")
        self.assertLess(names.index("log_issue_limited"), first_keep)
        self.assertEqual(names[first_keep + 1:].count("time.monotonic"), 2)
        msg = self.host.messages[0]
        entries = msg.cvNavRenderState.routePolylineSimplified
        self.assertEqual([[e.latitude, e.longitude] for e in entries], POLYLINE)

    def test_failing_cycle_ends_main(self):
        self.host.stop_after = 10
        self.host.on("sm.update", sequence=[None, Boom("second")])
        with self.assertRaises(Boom):
            self.mod.main()
        self.assertEqual(self.host.names().count("keep_time"), 1)
        self.assertEqual(self.host.names()[-1], "sm.update")


class CycleLeakTest(CycleTestCase):

    def test_cycles_do_not_leak(self):
        state = {"n": 0}

        def cycle():
            state["n"] += 1
            self.clock.now += DORMANT_S * 0.6
            if state["n"] % 5 == 0:
                self.host.location = (True, None, 45.0, 3.0)
            else:
                self.host.location = (True, self.pos, 90.0 + state["n"] % 3, 10.0)
            self.d.step()
        self.assertFlat(cycle)


if __name__ == "__main__":
    unittest.main()
