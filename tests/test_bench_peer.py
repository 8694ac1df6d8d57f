"""The benchmark's plain-Python peer behaves as the native daemon does.

Each scenario runs once against the native module and once against the peer, each on a fresh
recording host, and the two call logs (host calls, field writes, reads of the position, the
navigation state and the payload, and every attribute read and write on the daemon) must be
the same, as must the daemon state and the messages sent.
"""

import os
import pathlib
import subprocess
import sys
import unittest

from checks.differential.model import Normaliser
from harness import loading
from recording_host import (
    DORMANT_S, ROUTE_PARAM, STATE_ATTRS, Boom, RecordingHost, recording_subclass,
)

SOURCE_DIR = pathlib.Path(os.environ.get("TARROWIND_SOURCE_DIR")
                          or pathlib.Path(__file__).resolve().parent.parent)


class Direction:
    def __init__(self, raw):
        self.raw = raw


def run(impl, scenario):
    """(normalised log, state, messages, outcome of each cycle) of `scenario` on `impl`."""
    host = RecordingHost()
    # Exact types, float bits, objects by first sighting: the fuzzer's normal form.
    normal = Normaliser({})
    host.install()
    try:
        mod = loading.load(impl)
        mod.time = host.clock
        daemon_class = recording_subclass(mod.NavigationRenderDaemon, host)
        daemon = daemon_class()
        outcomes = []

        def cycle():
            try:
                daemon.step()
                outcome = "ok"
            except Exception as exc:  # the failure itself is part of the behaviour compared
                outcome = normal(exc)
            # The signature each cycle left behind, read past the logging subclass.
            outcomes.append((outcome, normal(object.__getattribute__(daemon, "_last_signature"))))

        scenario(host, cycle)
        log = [(name, normal(args), normal(kwargs)) for name, args, kwargs in host.log]
        state = [(name, normal(object.__getattribute__(daemon, name))) for name in STATE_ATTRS]
        messages = [normal(msg.cvNavRenderState.written()) for msg in host.messages]
        return log, state, messages, outcomes
    finally:
        host.uninstall()


def route_payload(host, points=((48.1, 11.5), (48.2, 11.6), (48.3, 11.7))):
    return host.payload({
        "routePolylineSimplified": [list(point) for point in points],
        "destinationLatitude": 48.3,
        "destinationLongitude": 11.7,
        "nextManeuverLatitude": 48.15,
        "nextManeuverLongitude": 11.55,
    })


def drive(host, cycle):
    """A drive: publish, hold, move, lose the fix, dormant re-send, settings changes."""
    host.settings["NavigationDebugFlags"] = '{"allow_render": true}'
    host.on("read_debug_flags", returns=host.flags({"allow_render": True}))
    host.settings[ROUTE_PARAM] = {"b": 1, "a": [1, 2]}
    host.on("load_json_param", returns=route_payload(host))
    host.sub_items["cvNavState"] = host.nav_state(True, 180.0, "turn", 2)
    host.render_ready(position=(48.1234561, 11.5), bearing=87.25, v_ego=12.34)
    cycle()  # first cycle: publishes
    cycle()  # unchanged: quiet
    host.render_ready(position=(48.1234564, 11.5), bearing=87.24, v_ego=12.341)
    cycle()  # changes below the rounding: quiet
    host.render_ready(position=(48.1234566, 11.5), bearing=87.25, v_ego=12.34)
    cycle()  # latitude changes at 6 places: publishes
    host.location = (False, None, 1.0, 2.0)
    cycle()  # no fix: the remembered position, quiet
    host.clock.now += DORMANT_S
    cycle()  # dormant interval over: publishes
    host.settings["NavigationDebugFlags"] = b'{"allow_render": true}'
    host.settings[ROUTE_PARAM] = b'{"routePolylineSimplified": []}'
    host.on("load_json_param", returns=host.payload({"destinationLatitude": "48.5"}))
    cycle()  # same flags text as bytes; a new route without points: publishes
    host.settings["NavigationEnabled"] = None
    host.sub_items["cvNavState"] = host.nav_state(False, "ignored", "none", 0)
    cycle()  # render gate off, no maneuver: publishes inactive
    host.settings["NavigationEnabled"] = 1
    host.settings[ROUTE_PARAM] = "[1, 2]"
    host.on("load_json_param", returns=[1, 2])
    host.sub_items["cvNavState"] = host.nav_state(True, 99, "fork", Direction(3))
    host.render_ready(position=(47.0, 11.0), bearing=3, v_ego=30)
    cycle()  # integers, a direction with raw, a payload that is no dict
    host.settings["NavigationDebugFlags"] = '{"allow_render": false}'
    host.on("read_debug_flags", returns=host.flags({"allow_render": 0}))
    host.settings[ROUTE_PARAM] = ""
    host.sub_items["cvNavState"] = host.nav_state(True, "240.5", "arrive", True)
    cycle()  # a flag off, the route cleared, a numeric string distance, direction True


def from_nothing(host, cycle):
    """No fix ever, nothing set; then a route arrives while the gate is closed."""
    cycle()
    cycle()
    host.location = (True, None, 5.0, 6.0)
    cycle()
    host.settings[ROUTE_PARAM] = '{"routePolylineSimplified": [[1, 2]], "destinationLongitude": 7}'
    cycle()
    host.clock.now += 10 * DORMANT_S
    cycle()


def failures(host, cycle):
    """Faults in the inputs end the cycle at the same point, with the same error."""
    host.render_ready()
    host.settings[ROUTE_PARAM] = '{"routePolylineSimplified": [[1, 2]]}'
    cycle()
    host.location = (True, None, 0.0)
    cycle()  # three items
    host.render_ready(bearing=None)
    cycle()  # bearing that round rejects
    host.render_ready()
    host.sub_items["cvNavState"] = host.nav_state(True, "far")
    cycle()  # distance that float rejects
    host.sub_items["cvNavState"] = host.nav_state(True, 50.0, "turn", None)
    host.clock.now += DORMANT_S
    cycle()  # direction that int rejects, after the signature was recorded
    host.settings["NavigationDebugFlags"] = b"\xff"
    cycle()  # flags text that is no UTF-8
    host.settings["NavigationDebugFlags"] = ""
    host.on("log_issue_limited", raises=Boom("log"))
    host.sub_items["cvNavState"] = host.nav_state(True, 50.0, "turn", 1)
    host.render_ready(position=(1.0, 2.0))
    cycle()  # the log line fails after the send


class PeerMatchesNativeTest(unittest.TestCase):

    def test_same_calls_state_and_messages(self):
        for scenario in (drive, from_nothing, failures):
            with self.subTest(scenario=scenario.__name__):
                native = run("native", scenario)
                peer = run("peer", scenario)
                for part, ours, theirs in zip(("log", "state", "messages", "outcomes"),
                                               native, peer):
                    with self.subTest(part=part):
                        self.assertEqual(theirs, ours)

    def test_scenarios_reach_what_they_are_for(self):
        # A guard on the fixtures: the comparison above means little if nothing publishes
        # or nothing fails.
        _, _, messages, outcomes = run("native", drive)
        self.assertEqual(len(messages), 7)
        self.assertEqual({outcome for outcome, _ in outcomes}, {"ok"})
        _, _, _, outcomes = run("native", failures)
        self.assertEqual([o if o == "ok" else o[1] for o, _ in outcomes],
                         ["ok", "ValueError", "TypeError", "ValueError", "TypeError",
                          "UnicodeDecodeError", "Boom"])

    def test_peer_module_shape(self):
        host = RecordingHost()
        host.install()
        try:
            native = loading.load("native")
            peer = loading.load("peer")
        finally:
            host.uninstall()

        def own_globals(mod):
            return [name for name in vars(mod) if not name.startswith("__")]

        self.assertEqual(own_globals(peer), own_globals(native))
        self.assertEqual(peer.__doc__, native.__doc__)
        # The whole class namespace in its order. The module makes its class by calling type(),
        # as the peer's loader does not: what a class statement adds from 3.13
        # (__firstlineno__, __static_attributes__) is the peer's alone.
        compiler_added = ("__firstlineno__", "__static_attributes__")
        self.assertEqual([name for name in vars(peer.NavigationRenderDaemon) if name not in compiler_added],
                         list(vars(native.NavigationRenderDaemon)))
        for name in ("_nav_direction", "_feature_enabled", "_get_render_zoom_hint",
                     "_should_publish", "step", "_render_enabled"):
            with self.subTest(method=name):
                ours = vars(native.NavigationRenderDaemon)[name]
                theirs = vars(peer.NavigationRenderDaemon)[name]
                self.assertEqual(isinstance(theirs, staticmethod), isinstance(ours, staticmethod))
                theirs = getattr(theirs, "__func__", theirs)
                ours = getattr(ours, "__func__", ours)
                self.assertEqual(theirs.__annotations__, ours.__annotations__)
                self.assertEqual(theirs.__kwdefaults__, ours.__kwdefaults__)


class BenchmarkSmokeTest(unittest.TestCase):
    """The benchmark's short mode runs through; it claims nothing about speed."""

    def test_short_run(self):
        done = subprocess.run(
            [sys.executable, str(SOURCE_DIR / "bench" / "run_bench.py"), "--short"],
            capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        rows = [line for line in done.stdout.splitlines()
                if line.startswith(("zero-cost ", "stand-in "))]
        self.assertEqual(len([row for row in rows if row.startswith("zero-cost")]), 8)
        if "stand-in host rows skipped" not in done.stdout:
            self.assertEqual(len(rows), 16, done.stdout)
        for heading in ("import time", "memory of a process"):
            self.assertIn(heading, done.stdout)


if __name__ == "__main__":
    unittest.main()
