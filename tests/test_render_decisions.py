"""Publish pacing, the maneuver direction code and the zoom hint."""

import math
import types
import unittest

from recording_host import DORMANT_S, Boom, HostTestCase, recording_subclass


class Truth:
    """A value with a chosen truth; records that it was tested."""

    def __init__(self, value, log=None):
        self.value = value
        self.log = log

    def __bool__(self):
        if self.log is not None:
            self.log.append("tested")
        return self.value


class Signature:
    """A signature whose inequality test gives a chosen result."""

    def __init__(self, result):
        self.result = result

    def __ne__(self, other):
        return self.result


class PublishPacingTest(HostTestCase):

    def setUp(self):
        super().setUp()
        self.clock = self.use_fake_clock(0.25)
        self.d = self.daemon()

    def publish(self, signature, at, **kwargs):
        self.clock.now = at
        return self.d._should_publish(signature, **kwargs)

    def test_first_call_publishes_and_records(self):
        sig = (True, 1.0, 2.0)
        self.assertLess(self.clock.now, DORMANT_S)
        self.assertIs(self.publish(sig, 0.25), True)
        self.assertIs(self.d._last_signature, sig)
        self.assertEqual(self.d._last_publish, 0.25)
        self.assertEqual(self.host.log, [("time.monotonic", (), {})])

    def test_interval_boundary(self):
        cases = [
            # time of the second call after a publish at 10.0, decision
            (10.0, False),
            (10.0 + DORMANT_S / 2, False),
            (10.0 + DORMANT_S - 1e-9, False),
            (10.0 + DORMANT_S, True),
            (10.0 + DORMANT_S * 3, True),
        ]
        for at, expected in cases:
            with self.subTest(at=at):
                first, again = tuple([1, 2]), tuple([1, 2])
                self.d._last_signature = None
                self.publish(first, 10.0)
                self.assertIs(self.publish(again, at), expected)
                self.assertIs(self.d._last_signature, again if expected else first)
                self.assertEqual(self.d._last_publish, at if expected else 10.0)

    def test_changed_signature_publishes_at_once(self):
        self.publish((True, 1.0, 2.0, 3), 10.0)
        cases = [(False, 1.0, 2.0, 3), (True, 1.5, 2.0, 3), (True, 1.0, 2.0, 4),
                 (True, 1.0, 2.0), (True, 1.0, 2.0, 3, 0), None, [True, 1.0, 2.0, 3]]
        for sig in cases:
            with self.subTest(sig=sig):
                self.assertIs(self.publish(sig, 10.0), True)
                self.assertIs(self.d._last_signature, sig)

    def test_equal_under_host_equality_is_unchanged(self):
        self.publish((1, True, 0.0), 10.0)
        for sig in ((1.0, 1, 0), (True, 1.0, False), (1, True, -0.0)):
            with self.subTest(sig=sig):
                self.assertIs(self.publish(sig, 10.1), False)

    def test_force(self):
        sig = (1,)
        self.publish(sig, 10.0)
        for force, expected in ((True, True), (1, True), ("x", True), ([0], True),
                                (False, False), (None, False), (0, False), ("", False)):
            with self.subTest(force=force):
                self.host.clear()
                self.d._last_signature, self.d._last_publish = sig, 10.0
                self.assertIs(self.publish((1,), 10.1, force=force), expected)
                self.assertEqual(self.host.names(), ["time.monotonic"])
                self.assertEqual(self.d._last_publish, 10.1 if expected else 10.0)

    def test_force_restarts_the_interval(self):
        self.publish((1,), 10.0)
        self.assertIs(self.publish((1,), 10.5, force=True), True)
        self.assertIs(self.publish((1,), 10.0 + DORMANT_S), False)
        self.assertIs(self.publish((1,), 10.5 + DORMANT_S), True)

    def test_declined_call_keeps_measuring_from_last_publish(self):
        self.publish((1,), 10.0)
        decisions = [self.publish((1,), 10.0 + step * DORMANT_S / 4) for step in range(1, 10)]
        # Published at 1, 2 intervals: once per interval, not in every later cycle.
        self.assertEqual(decisions, [False, False, False, True, False, False, False, True, False])

    def test_force_tested_before_clock_and_comparison(self):
        log = []
        self.publish((1,), 10.0)
        self.host.clear()
        self.assertIs(type(self.publish((1,), 10.0, force=Truth(True, log))), bool)
        self.assertEqual(log, ["tested"])
        self.assertEqual(self.host.names(), ["time.monotonic"])

        class Raising:
            def __bool__(self):
                raise Boom()
        self.host.clear()
        with self.assertRaises(Boom):
            self.publish((2,), 20.0, force=Raising())
        self.assertEqual(self.host.log, [])
        self.assertEqual(self.d._last_publish, 10.0)

    def test_force_by_position_rejected_before_clock(self):
        with self.assertRaises(TypeError):
            self.d._should_publish((1,), True)
        self.assertEqual(self.host.log, [])
        self.assertIsNone(self.d._last_signature)

    def test_decision_returned_as_obtained(self):
        marker = Truth(True)
        sig = Signature(marker)
        self.assertIs(self.publish(sig, 10.0), marker)
        self.assertIs(self.d._last_signature, sig)

        # A false inequality result hands over to the interval comparison.
        self.d._last_publish = 10.0
        self.assertIs(self.publish(Signature(0), 10.1), False)
        self.assertIs(self.d._last_signature, sig)

        class Interval:
            def __init__(self, result):
                self.result = result
                self.seen = []

            def __le__(self, elapsed):
                self.seen.append(elapsed)
                return self.result
        for result, stored in ((Truth(True), True), (Truth(False), False), ("", False)):
            with self.subTest(result=result):
                self.d._last_signature, self.d._last_publish = (1,), 10.0
                interval = Interval(result)
                self.mod.NAV_RENDER_DORMANT_PUBLISH_S = interval
                self.assertIs(self.publish((1,), 12.5), result)
                self.assertEqual(interval.seen, [2.5])
                self.assertEqual(self.d._last_publish, 12.5 if stored else 10.0)

    def test_names_and_attributes_read_at_each_call(self):
        self.publish((1,), 10.0)
        self.mod.NAV_RENDER_DORMANT_PUBLISH_S = 100.0
        self.assertIs(self.publish((1,), 10.0 + DORMANT_S), False)
        self.mod.time = types.SimpleNamespace(monotonic=lambda: 500.0)
        self.assertIs(self.publish((1,), 0.0), True)
        self.assertEqual(self.d._last_publish, 500.0)
        self.d._last_publish = 450.0
        self.mod.time = self.clock
        self.assertIs(self.publish((1,), 549.0), False)
        self.assertIs(self.publish((1,), 550.0), True)

    def test_store_order(self):
        d = recording_subclass(self.mod.NavigationRenderDaemon, self.host)()
        publish = d._should_publish
        self.host.clear()
        publish((1,))
        self.assertEqual([(n, a) for n, a, _ in self.host.log], [
            ("time.monotonic", ()),
            ("self.get", ("_last_signature",)),
            ("self.set", ("_last_signature",)),
            ("self.set", ("_last_publish",)),
        ])
        self.host.clear()
        publish((1,))
        self.assertEqual([(n, a) for n, a, _ in self.host.log], [
            ("time.monotonic", ()),
            ("self.get", ("_last_signature",)),
            ("self.get", ("_last_publish",)),
        ])

    def test_failures_store_nothing(self):
        class BadNe:
            def __ne__(self, other):
                raise Boom()
        cases = [
            ("clock", lambda: setattr(self.mod, "time", types.SimpleNamespace()), (1,),
             AttributeError),
            ("clock raises", lambda: self.host.on("time.monotonic", raises=Boom()), (1,), Boom),
            ("inequality", lambda: None, BadNe(), Boom),
            ("last publish", lambda: setattr(self.d, "_last_publish", "x"), (0,), TypeError),
            ("constant", lambda: delattr(self.mod, "NAV_RENDER_DORMANT_PUBLISH_S"), (0,),
             NameError),
        ]
        for label, prepare, sig, error in cases:
            with self.subTest(label=label):
                self.mod.time = self.clock
                self.host.reset()
                if not hasattr(self.mod, "NAV_RENDER_DORMANT_PUBLISH_S"):
                    self.mod.NAV_RENDER_DORMANT_PUBLISH_S = DORMANT_S
                self.d._last_signature, self.d._last_publish = (0,), 99.5
                prepare()
                last_publish = self.d._last_publish
                with self.assertRaises(error):
                    self.publish(sig, 100.0)
                self.assertEqual(self.d._last_signature, (0,))
                self.assertEqual(self.d._last_publish, last_publish)

    def test_signature_by_keyword(self):
        self.assertIs(self.d._should_publish(signature=(5,)), True)
        self.assertEqual(self.d._last_signature, (5,))

    def test_pacing_does_not_leak(self):
        sigs = [(True, 1.0, 2.0, 3), (True, 1.0, 2.0, 3), (False, 1.0, 2.0, 3)]
        state = {"i": 0}

        def call():
            state["i"] += 1
            self.clock.now = state["i"] * 0.3
            self.d._should_publish(sigs[state["i"] % 3], force=state["i"] % 7 == 0)
        self.assertFlat(call)


class NavDirectionTest(HostTestCase):

    def test_conversions(self):
        big = int("123456789012345678901234567890")
        cases = [
            (types.SimpleNamespace(raw=3), 3),
            (types.SimpleNamespace(raw=2.9), 2),
            (types.SimpleNamespace(raw="7"), 7),
            (2, 2),
            (0, 0),
            (-5, -5),
            (True, 1),
            (False, 0),
            (2.9, 2),
            (-2.9, -2),
            ("4", 4),
            (" 12 ", 12),
        ]
        fn = self.mod.NavigationRenderDaemon._nav_direction
        d = self.daemon()
        for value, expected in cases:
            with self.subTest(value=value):
                for call in (fn, d._nav_direction):
                    got = call(value)
                    self.assertIs(type(got), int)
                    self.assertEqual(got, expected)
        self.assertIs(fn(big), big)

        class IntSub(int):
            pass
        got = fn(IntSub(9))
        self.assertIs(type(got), int)
        self.assertEqual(got, 9)

    def test_failures(self):
        class OtherError:
            @property
            def raw(self):
                raise Boom()

            def __int__(self):
                return 1

        cases = [
            (None, TypeError),
            (types.SimpleNamespace(raw=None), TypeError),
            ("north", ValueError),
            ("2.5", ValueError),
            (types.SimpleNamespace(raw="x"), ValueError),
            (OtherError(), Boom),
            (object(), TypeError),
        ]
        fn = self.mod.NavigationRenderDaemon._nav_direction
        for value, error in cases:
            with self.subTest(value=value):
                with self.assertRaises(error):
                    fn(value)

    def test_attribute_error_falls_back_to_the_value(self):
        class NoRaw(int):
            @property
            def raw(self):
                raise AttributeError("raw")

        class Convertible:
            def __int__(self):
                return 11
        fn = self.mod.NavigationRenderDaemon._nav_direction
        self.assertEqual(fn(NoRaw(6)), 6)
        self.assertEqual(fn(Convertible()), 11)

    def test_direction_does_not_leak(self):
        fn = self.mod.NavigationRenderDaemon._nav_direction
        values = [types.SimpleNamespace(raw=3), 2, 2.5, "4", True, 10 ** 30]

        def calls():
            for value in values:
                fn(value)
            try:
                fn(None)
            except TypeError:
                pass
        self.assertFlat(calls, n=5_000)


class ZoomHintTest(HostTestCase):

    def test_rows_and_boundaries(self):
        nan, inf = math.nan, math.inf
        cases = [
            # v_ego, next_distance, hint
            (30.0, 50.0, 17.2),
            (30.0, 200.0, 16.4),
            (30.0, 300.0, 15.2),
            (0.0, 99.9, 17.2),
            (0.0, 100.0, 16.4),
            (0.0, 249.9, 16.4),
            (0.0, 250.0, 16.8),
            (30.0, 250.0, 15.2),
            (0.0, 1e-9, 17.2),
            (22.5, 0.0, 15.2),
            (22.0, 0.0, 16.0),
            (13.5, 0.0, 16.0),
            (13.0, 0.0, 16.8),
            (0.0, 0.0, 16.8),
            (-5.0, 0.0, 16.8),
            (30.0, -50.0, 15.2),
            (30.0, inf, 15.2),
            (30.0, -inf, 15.2),
            (14.0, nan, 16.0),
            (nan, 50.0, 17.2),
            (nan, 0.0, 16.8),
            (inf, 0.0, 15.2),
            (20, 0, 16.0),
            (23, 99, 17.2),
            (True, 0, 16.8),
            (0, True, 17.2),
        ]
        fn = self.mod.NavigationRenderDaemon._get_render_zoom_hint
        d = self.daemon()
        for v_ego, distance, hint in cases:
            with self.subTest(v_ego=v_ego, next_distance=distance):
                for call in (fn, d._get_render_zoom_hint):
                    got = call(v_ego, distance)
                    self.assertIs(type(got), float)
                    self.assertEqual(got, hint)
        self.assertEqual(fn(v_ego=30.0, next_distance=200.0), 16.4)

    def test_number_conversion_only(self):
        class Floaty:
            def __float__(self):
                return 50.0

        class BadFloat:
            def __float__(self):
                raise Boom()
        fn = self.mod.NavigationRenderDaemon._get_render_zoom_hint
        self.assertEqual(fn(0.0, Floaty()), 17.2)
        cases = [
            (("30", 0.0), TypeError),
            ((0.0, "50"), TypeError),
            ((None, 0.0), TypeError),
            ((0.0, None), TypeError),
            ((BadFloat(), 0.0), Boom),
            ((0.0, BadFloat()), Boom),
            # v_ego is converted first.
            ((BadFloat(), "x"), Boom),
            (("x", BadFloat()), TypeError),
            # Both are converted before any row is tried.
            ((30.0, "x"), TypeError),
            ((0.0, [50.0]), TypeError),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                with self.assertRaises(error):
                    fn(*args)

    def test_zoom_hint_does_not_leak(self):
        fn = self.mod.NavigationRenderDaemon._get_render_zoom_hint

        def calls():
            fn(30.0, 50.0)
            fn(14, 0)
            fn(0.0, math.nan)
            try:
                fn("x", 0.0)
            except TypeError:
                pass
        self.assertFlat(calls, n=5_000)


if __name__ == "__main__":
    unittest.main()
