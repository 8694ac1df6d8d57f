"""The render service as a process, with the real stand-in host, seen from another process."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from corvane.common.params import Params
from corvane.plexan import messaging

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(SOURCE_DIR, "tools", "tarrowind_service.py")

DORMANT_S = 0.6  # short, so that re-sends are seen within a test; the default is longer
TIMEOUT_S = 30.0  # generous: the checks poll against deadlines and return as soon as they can

ROUTE = {
    "routePolylineSimplified": [{"latitude": 48.137, "longitude": 11.575}, {"latitude": 48.138, "longitude": 11.575},
                                {"latitude": 48.138, "longitude": 11.577}],
    "destinationLatitude": 48.138,
    "destinationLongitude": 11.577,
    "nextManeuverLatitude": 48.138,
    "nextManeuverLongitude": 11.575,
}


# Runs the launcher with a route decoder that fails for a destination "north".
FAILING_ROUTE_LAUNCH = """
import os, runpy, sys
from corvane_private.wayfold import runtime_common
decode = runtime_common.load_json_param
def load_json_param(value, default=None):
    if b'"north"' in (value if isinstance(value, bytes) else str(value).encode()):
        raise ValueError("planted failure for 'north'")
    return decode(value, default)
runtime_common.load_json_param = load_json_param
sys.argv = sys.argv[1:]
# As running the script directly would: its folder first on the path.
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class ServiceProcessTest(unittest.TestCase):
    def setUp(self):
        # Short path: ipc endpoint names must fit a unix socket address.
        self.dir = tempfile.mkdtemp(prefix="tw-svc-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.msg_dir = os.path.join(self.dir, "m")
        self.params = Params(os.path.join(self.dir, "params"))
        self.env = dict(os.environ)
        self.env.update({
            "CORVANE_PARAMS_DIR": self.params.path,
            "CORVANE_MSG_DIR": self.msg_dir,
            "WAYFOLD_NAV_RENDER_DORMANT_S": str(DORMANT_S),
        })
        self.stats_path = os.path.join(self.dir, "stats.json")
        self.sent = 0

    def start(self, gps_service="gpsLocation", launcher=None):
        self.pm = messaging.PubMaster([gps_service, "cvNavState"], self.msg_dir)
        self.addCleanup(self.pm.close)
        self.sm = messaging.SubMaster(["cvNavRenderState"], self.msg_dir)
        self.addCleanup(self.sm.close)
        self.gps_service = gps_service
        self.err_path = os.path.join(self.dir, "service.err")
        err = open(self.err_path, "wb")
        self.addCleanup(err.close)
        self.proc = subprocess.Popen(
            (launcher or [sys.executable, LAUNCHER]) + ["--stats-file", self.stats_path],
            env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(self.stop_process)

    def stop_process(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT_S)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def publish_fix(self, lat=48.1375, lon=11.5755, bearing=45.0, speed=8.0):
        msg = messaging.new_message(self.gps_service)
        g = getattr(msg, self.gps_service)
        g.hasFix, g.flags = True, 1
        g.latitude, g.longitude, g.bearingDeg, g.speed, g.horizontalAccuracy = lat, lon, bearing, speed, 3.0
        self.pm.send(self.gps_service, msg)

    def publish_nav(self, distance=80.0):
        msg = messaging.new_message("cvNavState", nextManeuverValid=True, nextManeuverDistance=distance,
                                    nextManeuverType="turn", nextManeuverDirection=2)
        self.pm.send("cvNavState", msg)

    def receive_until(self, predicate, what, timeout=TIMEOUT_S, feed=True):
        """Polls for render states (feeding fixed inputs) until one satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.fail("service ended (status %s) while waiting for %s:\n%s" % (self.proc.returncode, what, self.stderr()))
            if feed:
                self.publish_fix()
                self.publish_nav()
            self.sm.update(100)
            if self.sm.updated["cvNavRenderState"]:
                rs = self.sm["cvNavRenderState"]
                if predicate(rs):
                    return rs
        self.fail("no render state with %s within %.0f s; service stderr:\n%s" % (what, timeout, self.stderr()))

    def test_render_states_follow_the_inputs_and_settings(self):
        self.params.put_bool("NavigationEnabled", True)
        self.params.put_bool("OnScreenNavigation", True)
        self.params.put("NavigationRoute", json.dumps(ROUTE))
        self.start()
        rs = self.receive_until(lambda r: r.active, "active rendering")
        self.assertAlmostEqual(rs.currentLatitude, 48.1375)
        self.assertAlmostEqual(rs.currentLongitude, 11.5755)
        self.assertEqual(rs.bearingDeg, 45.0)
        self.assertEqual(rs.zoomHint, 17.2)  # next maneuver closer than 100 m
        self.assertEqual([(p.latitude, p.longitude) for p in rs.routePolylineSimplified],
                         [(p["latitude"], p["longitude"]) for p in ROUTE["routePolylineSimplified"]])
        self.assertEqual((rs.nextManeuverType, rs.nextManeuverDirection, rs.nextManeuverDistance), ("turn", 2, 80.0))
        self.assertEqual((rs.nextManeuverLatitude, rs.nextManeuverLongitude), (48.138, 11.575))
        self.assertEqual((rs.destinationLatitude, rs.destinationLongitude), (48.138, 11.577))

        # A setting written by another process takes effect within a few cycles.
        for change, predicate, what in [
            (lambda: self.params.put_bool("OnScreenNavigation", False), lambda r: not r.active, "rendering switched off"),
            (lambda: self.params.put_bool("OnScreenNavigation", True), lambda r: r.active, "rendering back on"),
            (lambda: self.params.put("NavigationDebugFlags", '{"allow_render": "off"}'), lambda r: not r.active, "the debug flag off"),
            (lambda: self.params.put("NavigationRoute", json.dumps(dict(ROUTE, routePolylineSimplified=[[48.0, 11.0], [48.1, 11.1]]))),
             lambda r: len(r.routePolylineSimplified) == 2, "the new route"),
        ]:
            with self.subTest(what):
                change()
                written = time.monotonic()
                self.receive_until(predicate, what)
                # Five cycles a second: well within a few seconds even on a busy machine.
                self.assertLess(time.monotonic() - written, 5.0)

    def test_what_it_says_about_a_route_is_what_it_decided(self):
        self.params.put_bool("NavigationEnabled", True)
        self.params.put_bool("OnScreenNavigation", True)
        self.params.put("NavigationRoute", json.dumps(ROUTE))
        self.start()
        self.receive_until(lambda r: r.active and len(r.routePolylineSimplified) == 3, "the first route")
        points = [[48.0 + i * 1e-6, 11.0] for i in range(40_000)]
        cases = [
            # a route longer than the launcher decodes itself, rejected by the service: the last
            # point is out of range
            ("long, rejected", dict(ROUTE, routePolylineSimplified=points + [[91.0, 11.0]]), "does not fit"),
            ("long, kept", dict(ROUTE, routePolylineSimplified=points), "navigating"),
            ("short, rejected", dict(ROUTE, destinationLatitude="north"), "does not fit"),
        ]
        for what, route, said in cases:
            with self.subTest(what):
                lines = self.stderr().count("tarrowind_service: ")
                self.params.put("NavigationRoute", json.dumps(route))
                deadline = time.monotonic() + TIMEOUT_S
                while self.stderr().count("tarrowind_service: ") == lines and time.monotonic() < deadline:
                    self.publish_fix()
                    time.sleep(0.1)
                news = [line for line in self.stderr().splitlines() if "tarrowind_service: " in line][lines:]
                self.assertEqual(len(news), 1, news)
                self.assertIn(said, news[0])

    def test_unchanged_state_is_re_sent_once_per_dormant_interval(self):
        self.start()
        # Once both inputs are reflected nothing changes any more: every later message is a re-send.
        self.receive_until(lambda r: r.bearingDeg == 45.0 and r.nextManeuverDistance == 80.0, "both inputs")
        arrivals = []
        deadline = time.monotonic() + 6 * DORMANT_S
        while time.monotonic() < deadline:
            self.publish_fix()  # inputs keep arriving but do not change
            self.publish_nav()
            self.sm.update(50)
            if self.sm.updated["cvNavRenderState"]:
                arrivals.append((time.monotonic(), self.sm["cvNavRenderState"]))
        self.assertEqual(self.proc.poll(), None, self.stderr())
        self.assertGreaterEqual(len(arrivals), 3, "expected a re-send every %.1f s" % DORMANT_S)
        gaps = [b[0] - a[0] for a, b in zip(arrivals, arrivals[1:])]
        # Never sooner than the interval (less the transport's jitter); never a publish per cycle.
        self.assertGreater(min(gaps), DORMANT_S - 0.15, gaps)
        self.assertEqual({json.dumps(r.to_dict(), sort_keys=True) for _, r in arrivals[1:]},
                         {json.dumps(arrivals[0][1].to_dict(), sort_keys=True)})

    def test_a_failing_step_ends_the_process_with_its_exception(self):
        self.params.put_bool("NavigationEnabled", True)
        self.params.put_bool("OnScreenNavigation", True)
        # The stand-in host keeps every bad input from failing a step, so the failure is planted.
        self.start(launcher=[sys.executable, "-c", FAILING_ROUTE_LAUNCH, LAUNCHER])
        self.receive_until(lambda r: True, "a first render state")
        self.params.put("NavigationRoute", json.dumps({"destinationLatitude": "north"}))
        try:
            status = self.proc.wait(timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.fail("service kept running after a failing step:\n" + self.stderr())
        err = self.stderr()
        self.assertEqual(status, 1, err)
        self.assertIn("Traceback (most recent call last)", err)
        self.assertIn("ValueError: planted failure for 'north'", err)
        # The table is beside the build the module came from: the report names the functions.
        self.assertIn("in corvane_private.wayfold.tarrowind.NavigationRenderDaemon.step\n", err)
        self.assertNotIn("__tw_", err)
        with open(self.stats_path) as f:
            self.assertEqual(json.load(f)["stopped_by"], "exception")

    def test_stop_signals_end_the_service_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                # A fresh process, directory and endpoints for each signal.
                self.doCleanups()
                self.setUp()
                self.start()
                self.receive_until(lambda r: True, "a first render state")
                self.proc.send_signal(sig)
                status = self.proc.wait(timeout=TIMEOUT_S)
                err = self.stderr()
                self.assertEqual(status, 0, err)
                self.assertNotIn("Traceback", err)
                self.assertIn("tarrowind: render daemon started", err)
                with open(self.stats_path) as f:
                    stats = json.load(f)
                self.assertEqual(stats["stopped_by"], sig.name)
                self.assertGreaterEqual(stats["published"], 1)
                self.assertGreaterEqual(stats["cycles"], 1)
                # Every message went out in a counted cycle, save one from a step the stop cut short.
                self.assertIn(stats["stopped_in"], ("wait", "step"))
                self.assertLessEqual(stats["published"], stats["cycles"] + (stats["stopped_in"] == "step"))

    def test_setting_chooses_the_gps_service(self):
        self.params.put_bool("NavigationEnabled", True)
        self.params.put_bool("OnScreenNavigation", True)
        self.params.put_bool("UseExternalGps", True)
        self.start(gps_service="gpsLocationExternal")
        rs = self.receive_until(lambda r: r.active, "a position from the external receiver")
        self.assertAlmostEqual(rs.currentLatitude, 48.1375)


if __name__ == "__main__":
    unittest.main()
