"""The live map view in a real browser: the render service, its inputs and the map server as
processes, a headless Chromium driven over WebDriver, and checks of what the page shows.

Screenshots go to <build>/artifacts/map_browser/. Skipped when chromium or chromedriver is
not installed.
"""

import http.server
import json
import math
import os
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

from corvane.common.params import Params
from corvane.plexan import messaging

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("TARROWIND_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
TOOLS = os.path.join(SOURCE_DIR, "tools")
sys.path.insert(0, TOOLS)

import mapdesign  # noqa: E402
import webdriver  # noqa: E402

ARTIFACTS = os.path.join(BUILD_DIR, "artifacts", "map_browser")
TIMEOUT_S = 30.0
NO_DATA_AFTER_S = 1.5

HERE = (48.1375, 11.5755)
MANEUVER = (48.1380, 11.5755)
DEST = (48.1380, 11.5770)
ROUTE = {
    "routePolylineSimplified": [{"latitude": 48.1370, "longitude": 11.5755}, {"latitude": MANEUVER[0], "longitude": MANEUVER[1]},
                                {"latitude": DEST[0], "longitude": DEST[1]}],
    "destinationLatitude": DEST[0], "destinationLongitude": DEST[1],
    "nextManeuverLatitude": MANEUVER[0], "nextManeuverLongitude": MANEUVER[1],
}

# What the page shows, read as a person would see it: rendered texts, and where the markers
# land on the screen after every transform.
SNAPSHOT_JS = """
const byId = (id) => document.getElementById(id);
const shown = (id) => { const el = byId(id); return el.getAttribute('visibility') !== 'hidden'
  && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().width > 0; };
const at = (el, x, y) => new DOMPoint(x, y).matrixTransform(el.getScreenCTM());
const top = (p) => { const el = document.elementFromPoint(p.x, p.y); return el ? el.id : null; };
const out = {status: window.mapview ? window.mapview.status : null, mode: byId('mode-label').textContent,
  width: window.innerWidth, height: window.innerHeight, icon: byId('banner-icon').getAttribute('data-icon'),
  iconLines: Array.from(byId('banner-icon').querySelectorAll('polyline')).map((e) => e.getAttribute('points')),
  scale: byId('scale-label').textContent, trail: byId('trail').points.length};
if (shown('vehicle')) {
  const v = byId('vehicle'), c = at(v, 0, 0), tip = at(v, ...window.mapview.design.sizes.vehicle[0]);
  out.vehicle = {x: c.x, y: c.y, angle: (Math.atan2(tip.x - c.x, c.y - tip.y) * 180 / Math.PI + 360) % 360, top: top(c)};
}
for (const id of ['maneuver', 'maneuver-ring']) {
  if (shown(id)) { const m = byId(id), p = at(m, +m.getAttribute('cx'), +m.getAttribute('cy'));
    out[id] = {x: p.x, y: p.y, top: top(p)}; }
}
if (shown('destination')) { const d = byId('destination-dot'), p = at(d, +d.getAttribute('cx'), +d.getAttribute('cy'));
  out.destination = {x: p.x, y: p.y}; }
return out;
"""


# Draws a state and measures the page as laid out then, in one go (no streamed state comes
# between): the boxes of the panels, whether each text line fits on one line, and the vehicle.
LAYOUT_JS = """
const [state, mode] = arguments, view = window.mapview, byId = (id) => document.getElementById(id);
if (view.mode !== mode) byId('mode').click();
view.held = true;
view.drawState(state);
const W = window.innerWidth, H = window.innerHeight;
const visible = (el) => el && !el.closest('[hidden]') && el.getBoundingClientRect().width > 0;
const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const boxes = {};
for (const id of ['banner', 'controls', 'speed', 'gps-lost', 'trip', 'scale', 'attribution', 'status']) {
  if (visible(byId(id))) boxes[id] = box(byId(id));
}
// What must stay in the free map: the route ahead, point by point, and the destination's marks.
const ahead = byId('route-ahead'), ctm = ahead.getScreenCTM();
const aheadPoints = Array.from(ahead.points).map((p) => { const q = new DOMPoint(p.x, p.y).matrixTransform(ctm); return [q.x, q.y]; });
const dest = byId('destination');
const destBox = dest.getAttribute('visibility') !== 'hidden' ? box(dest) : null;
// The lines a text takes: the distinct tops of its boxes.
const lineCount = (el) => { const r = document.createRange(); r.selectNodeContents(el);
  return new Set(Array.from(r.getClientRects()).map((q) => Math.round(q.top))).size; };
const lines = {};
for (const id of ['banner-distance', 'banner-text', 'banner-street', 'mode-label', 'speed', 'gps-lost', 'trip', 'scale-label',
                  'status-title', 'status-detail']) {
  const el = byId(id);
  if (!visible(el) || el.textContent === '') continue;
  const cs = getComputedStyle(el);
  lines[id] = {text: el.textContent, fits: el.scrollWidth <= el.clientWidth + 1,
               oneLine: id === 'status-detail' || lineCount(el) === 1, lines: lineCount(el),
               ellipsis: cs.textOverflow, size: parseFloat(cs.fontSize)};
}
const v = byId('vehicle'), c = new DOMPoint(0, 0).matrixTransform(v.getScreenCTM());
const under = document.elementFromPoint(c.x, c.y);
const pole = byId('destination-pole'), foot = new DOMPoint(+pole.getAttribute('x1'), +pole.getAttribute('y1')).matrixTransform(pole.getScreenCTM());
return {W, H, boxes, lines, vehicle: [c.x, c.y], vehicleTop: under ? under.id : null,
        vehicleFill: v.getAttribute('fill'), halo: byId('halo').getAttribute('visibility'),
        scale: byId('scale-label').textContent, trail: view.trail.length, zoom: view.zoom, aheadPoints, destBox,
        flagFoot: [foot.x, foot.y], destDot: byId('destination-dot').getAttribute('visibility'),
        stale: byId('banner-distance').classList.contains('stale'), trip: byId('trip').textContent,
        detail: byId('status-detail').textContent,
        banner: [byId('banner-distance').textContent, byId('banner-text').textContent]};
"""

SIZES = [(320, 568), (360, 740), (390, 844), (844, 390), (1440, 900)]


def overlap(a, b):
    return min(a[2], b[2]) - max(a[0], b[0]) > 0.5 and min(a[3], b[3]) - max(a[1], b[1]) > 0.5


def inside(point, box, margin=0.0):
    return box[0] - margin <= point[0] <= box[2] + margin and box[1] - margin <= point[1] <= box[3] + margin


def assert_in_free_map(test, got):
    """The route ahead and the destination's marks lie on the screen and under no panel."""
    W, H = got["W"], got["H"]
    panels = {k: b for k, b in got["boxes"].items() if k != "status"}
    for point in got["aheadPoints"]:
        test.assertTrue(inside(point, (0, 0, W, H), 0.5), "route point %s off the screen" % (point,))
        for name, b in panels.items():
            test.assertFalse(inside(point, b, -0.5), "route point %s under %s %s" % (point, name, b))
    flag = got["destBox"]
    test.assertIsNotNone(flag, "no destination drawn")
    test.assertTrue(flag[0] >= -0.5 and flag[1] >= -0.5 and flag[2] <= W + 0.5 and flag[3] <= H + 0.5, "flag cut: %s" % (flag,))
    for name, b in panels.items():
        test.assertFalse(overlap(flag, b), "flag %s under %s %s" % (flag, name, b))


class Feeder:
    """Publishes the GPS fixes and navigation state the service reads, at 10 Hz, until paused."""

    def __init__(self, msg_dir):
        self.msg_dir = msg_dir
        self.lock = threading.Lock()
        self.inputs = {"pos": HERE, "bearing": 0.0, "speed": 8.0, "type": "turn", "direction": 2, "distance": 80.0,
                       "fix": True, "street": "", "remaining": 0.0, "time": 0.0, "gps": True}
        self.pm = None
        self.stop = threading.Event()
        self.thread = None

    def set(self, **inputs):
        with self.lock:
            self.inputs.update(inputs)

    def start(self):
        self.pm = messaging.PubMaster(["gpsLocation", "cvNavState"], self.msg_dir)
        self.stop.clear()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def pause(self):
        self.stop.set()
        self.thread.join()
        self.pm.close()

    def _run(self):
        tick = 0
        while not self.stop.wait(0.1):
            with self.lock:
                i = dict(self.inputs)
            gps = messaging.new_message("gpsLocation", hasFix=i["fix"], flags=int(i["fix"]), latitude=i["pos"][0],
                                        longitude=i["pos"][1], bearingDeg=i["bearing"], speed=i["speed"],
                                        horizontalAccuracy=3.0)
            if i["gps"]:
                self.pm.send("gpsLocation", gps)
            if tick % 2 == 0:
                nav = messaging.new_message("cvNavState", active=True, nextManeuverValid=True, nextManeuverDistance=i["distance"],
                                            nextManeuverType=i["type"], nextManeuverDirection=i["direction"],
                                            nextManeuverStreet=i["street"], distanceRemaining=i["remaining"],
                                            timeRemaining=i["time"])
                self.pm.send("cvNavState", nav)
            tick += 1


def start_map_server(env, port=0, *options):
    proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "mapserver.py"), "--port", str(port),
                             "--no-data-after", str(NO_DATA_AFTER_S), *options],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if "http://" not in line:
        proc.kill()
        proc.wait()
        raise AssertionError("map server did not start: %r" % line)
    return proc, line.split(" at ", 1)[1].strip()


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


@unittest.skipIf(webdriver.find_programs() is None, "chromium and chromedriver are not installed")
class MapPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="tw-page-", dir="/tmp")
        cls.msg_dir = os.path.join(cls.dir, "m")
        cls.params = Params(os.path.join(cls.dir, "p"))
        cls.params.put_bool("NavigationEnabled", True)
        cls.params.put_bool("OnScreenNavigation", True)
        cls.params.put("NavigationRoute", json.dumps(ROUTE))
        # A fixed token: the page reconnects to a restarted server by itself.
        cls.env = dict(os.environ, CORVANE_MSG_DIR=cls.msg_dir, CORVANE_PARAMS_DIR=cls.params.path,
                       WAYFOLD_NAV_RENDER_DORMANT_S="0.4", CORVANE_MAP_TOKEN=secrets.token_urlsafe(24))
        cls.procs = []
        try:
            cls.service = cls.start_service()
            cls.map, cls.url = start_map_server(cls.env)
            cls.feeder = Feeder(cls.msg_dir)
            cls.feeder.start()
            cls.browser = webdriver.Browser.start(1024, 768, os.path.join(ARTIFACTS, "chromedriver.log"))
            cls.browser.get(cls.url)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_service(cls):
        err = open(os.path.join(cls.dir, "service.err"), "ab")
        proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "tarrowind_service.py"), "--build-dir", BUILD_DIR],
                                env=cls.env, stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        return proc

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "browser", None):
            cls.browser.close()
        if getattr(cls, "feeder", None) and cls.feeder.thread and cls.feeder.thread.is_alive():
            cls.feeder.pause()
        for name in ("map", "service"):
            if getattr(cls, name, None):
                stop(getattr(cls, name))
        shutil.rmtree(cls.dir, True)

    # ---- helpers

    def snapshot(self):
        return self.browser.execute(SNAPSHOT_JS)

    def until(self, predicate, what, timeout=TIMEOUT_S):
        deadline = time.monotonic() + timeout
        snap = None
        while time.monotonic() < deadline:
            snap = self.snapshot()
            try:
                if predicate(snap):
                    return snap
            except (KeyError, TypeError):
                pass
            time.sleep(0.05)
        self.fail("the page did not show %s within %.0f s; last seen: %s" % (what, timeout, snap))

    def text(self, css):
        return self.browser.text(self.browser.find(css))

    def banner(self):
        return self.text("#banner-distance"), self.text("#banner-text")

    def shot(self, name):
        self.browser.screenshot(os.path.join(ARTIFACTS, name + ".png"))

    def live(self):
        return self.until(lambda s: s["status"] == "live" and "vehicle" in s, "a live map")

    # ---- tests

    def test_banner_shows_the_maneuver_as_text_and_icon(self):
        self.live()
        for kind, code, distance, shows, says, icon in [
            ("turn", 2, 80.0, "80 m", "Turn right", "right"),
            ("turn", 1, 240.0, "240 m", "Turn left", "left"),
            ("turn", 4, 1260.0, "1.3 km", "Turn slight left", "slightLeft"),
            ("roundabout", 2, 430.0, "430 m", "At the roundabout, go right", "roundabout"),
            ("turn", 8, 12345.0, "12 km", "Make a U-turn", "uturn"),
            ("arrive", 0, 35.0, "35 m", "Arrive at destination", "arrive"),
        ]:
            with self.subTest(kind=kind, code=code):
                self.feeder.set(type=kind, direction=code, distance=distance)
                deadline = time.monotonic() + TIMEOUT_S
                while self.banner() != (shows, says) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.banner(), (shows, says))
                snap = self.snapshot()
                self.assertEqual(snap["icon"], icon)
                want = [" ".join("%g,%g" % tuple(p) for p in line) for line in mapdesign.ICONS[icon]["lines"]]
                self.assertEqual([" ".join("%g,%g" % tuple(map(float, p.split(","))) for p in line.split()) for line in snap["iconLines"]], want)
                self.assertTrue(self.browser.displayed(self.browser.find("#banner-icon")))
                if icon in ("right", "arrive"):
                    self.shot("banner_" + icon)
        self.feeder.set(type="turn", direction=2, distance=80.0)

    def test_vehicle_position_and_heading_follow_the_states(self):
        self.live()
        # Without a tile source: today's grid, no tiles and no credit.
        self.assertEqual(self.browser.execute("return [document.querySelectorAll('#tiles image').length, "
                                              "document.getElementById('grid').childElementCount > 0, "
                                              "document.getElementById('attribution').hidden];"), [0, True, True])
        self.browser.execute("if (window.mapview.mode !== 'north') document.getElementById('mode').click();")
        k = math.cos(math.radians(HERE[0]))
        for bearing, distance, zoom, scale in [(0.0, 80.0, 17.2, "50 m"), (90.0, 200.0, 16.4, "100 m"), (225.0, 80.0, 17.2, "50 m")]:
            with self.subTest(bearing=bearing, zoom=zoom):
                self.feeder.set(pos=HERE, bearing=bearing, distance=distance)
                snap = self.until(lambda s: abs((s["vehicle"]["angle"] - bearing + 180) % 360 - 180) < 0.5 and s["scale"] == scale,
                                  "the arrow turned to %g and the scale for zoom %g" % (bearing, zoom))
                v, m = snap["vehicle"], snap["maneuver"]
                self.assertAlmostEqual(v["x"], snap["width"] / 2, delta=1.0)
                self.assertAlmostEqual(v["y"], snap["height"] / 2, delta=1.0)
                self.assertEqual(v["top"], "vehicle")
                # North up: the maneuver sits where the map scale puts it, and nothing covers it.
                mpp = mapdesign.metres_per_pixel(zoom, HERE[0])
                self.assertAlmostEqual(m["x"] - v["x"], (MANEUVER[1] - HERE[1]) * k * mapdesign.M_PER_DEG_LAT / mpp, delta=1.5)
                self.assertAlmostEqual(m["y"] - v["y"], -(MANEUVER[0] - HERE[0]) * mapdesign.M_PER_DEG_LAT / mpp, delta=1.5)
                self.assertEqual(m["top"], "maneuver")
        self.shot("north_up_bearing_225")

        # Heading up: the arrow points up and the map turns under it.
        self.feeder.set(bearing=90.0, distance=80.0)
        self.until(lambda s: abs(s["vehicle"]["angle"] - 90.0) < 0.5, "the arrow turned east")
        self.browser.click(self.browser.find("#mode"))
        snap = self.until(lambda s: s["mode"] == "Heading up" and abs((s["vehicle"]["angle"] + 180) % 360 - 180) < 0.5,
                          "heading up with the arrow pointing up")
        v, m = snap["vehicle"], snap["maneuver"]
        ahead = (MANEUVER[0] - HERE[0]) * mapdesign.M_PER_DEG_LAT / mapdesign.metres_per_pixel(17.2, HERE[0])
        # Due north of a car heading east is to its left.
        self.assertAlmostEqual(m["x"] - v["x"], -ahead, delta=1.5)
        self.assertAlmostEqual(m["y"] - v["y"], 0.0, delta=1.5)
        self.assertGreater(v["y"], snap["height"] / 2)  # more of the road ahead in view
        self.shot("heading_up")
        self.browser.click(self.browser.find("#mode"))
        self.until(lambda s: s["mode"] == "North up" and abs(s["vehicle"]["angle"] - 90.0) < 0.5, "north up again")

    def layout(self, state, mode="north"):
        return self.browser.execute(LAYOUT_JS, state, mode)

    def release(self):
        self.browser.execute("window.mapview.release();")

    def state(self, **fields):
        doc = {"active": True, "bearingDeg": 0.0, "zoomHint": 17.2, "currentLatitude": HERE[0],
               "currentLongitude": HERE[1], "routePolylineSimplified": ROUTE["routePolylineSimplified"],
               "destinationLatitude": DEST[0], "destinationLongitude": DEST[1],
               "nextManeuverLatitude": MANEUVER[0], "nextManeuverLongitude": MANEUVER[1],
               "nextManeuverType": "turn", "nextManeuverDirection": 4, "nextManeuverDistance": 130.0,
               "speed": 13.9, "gpsFix": True, "street": "Leopoldstraße", "distanceRemaining": 12345.0,
               "timeRemaining": 754.0}
        doc.update(fields)
        return doc

    def test_layout_fits_phones_and_desktops(self):
        self.live()
        self.addCleanup(self.browser.set_viewport, 1024, 768)
        self.addCleanup(self.release)
        self.addCleanup(self.browser.execute, "if (window.mapview.mode !== 'north') document.getElementById('mode').click();")
        states = [
            ("slight left with a street", self.state()),
            ("the longest instruction", self.state(nextManeuverType="roundabout", nextManeuverDirection=7,
                                                    nextManeuverDistance=12345.0, street="Sonnenstraße-Nord")),
            ("GPS lost", self.state(gpsFix=False, speed=None, street="")),
            ("a long street", self.state(street="Prinzregentenstrasse-Ost")),
            ("a street too long for one line", self.state(street="Kardinal-Faulhaber-Strasse-an-der-Alten-Residenz-Nordseite")),
            ("inactive", self.state(active=False)),
        ]
        for width, height in SIZES:
            self.browser.set_viewport(width, height)
            for mode in ("north", "heading"):
                for name, state in states:
                    with self.subTest(size="%dx%d" % (width, height), mode=mode, state=name):
                        got = self.layout(state, mode)
                        self.assertEqual((got["W"], got["H"]), (width, height))
                        for panel, (left, top, right, bottom) in got["boxes"].items():
                            self.assertTrue(left >= -0.5 and top >= -0.5 and right <= width + 0.5 and bottom <= height + 0.5,
                                            "%s clipped by the screen: %s" % (panel, got["boxes"][panel]))
                        panels = sorted(got["boxes"])
                        for i, a in enumerate(panels):
                            for b in panels[i + 1:]:
                                self.assertFalse(overlap(got["boxes"][a], got["boxes"][b]), "%s overlaps %s: %s" % (a, b, got["boxes"]))
                        for line, seen in got["lines"].items():
                            # Only a street too long for any face takes a second line, whole.
                            one = seen["oneLine"] or (line == "banner-street" and name.endswith("one line") and seen["lines"] == 2)
                            self.assertTrue(seen["fits"] and one, "%s does not fit one line: %s" % (line, seen))
                            self.assertNotEqual(seen["ellipsis"], "ellipsis", line)
                        if name == "inactive":
                            self.assertEqual(sorted(got["boxes"]), ["controls", "scale", "status"])
                            continue
                        self.assertIn("banner-distance", got["lines"])
                        self.assertIn("banner-text", got["lines"])
                        self.assertEqual(got["vehicleTop"], "vehicle", "the vehicle is covered")
                        assert_in_free_map(self, got)
                        self.assertLessEqual(got["zoom"], state["zoomHint"] + 1e-9)
                        if mode == "heading":
                            # The road ahead has room: most of the free map above the vehicle.
                            x, y = got["vehicle"]
                            above = max([b[3] for b in got["boxes"].values() if b[0] <= x <= b[2] and b[3] <= y] + [0.0])
                            self.assertGreaterEqual(y - above, 0.55 * (height - above), got)
                        if name == "GPS lost":
                            self.assertEqual(got["lines"]["gps-lost"]["text"], "GPS signal lost")
                            self.assertNotIn("speed", got["boxes"])
                            self.assertEqual((got["vehicleFill"], got["halo"]), (mapdesign.COLOURS["vehicleLost"], "hidden"))
                        else:
                            self.assertEqual(got["vehicleFill"], mapdesign.COLOURS["vehicle"])
                            self.assertEqual(got["lines"]["banner-street"]["text"], state["street"])
                    if name == "the longest instruction" or (name.startswith("a street") and width == 320):
                        self.shot("layout_%dx%d_%s%s" % (width, height, mode, "_" + name.replace(" ", "_") if name.startswith("a street") else ""))
        self.release()

    def test_arrival_is_said_then_the_banner_goes_and_the_zoom_stays(self):
        self.live()
        self.addCleanup(self.release)
        self.browser.execute("window.mapview.design.arrivedShowS = 0.6;")
        self.addCleanup(self.browser.execute, "window.mapview.design.arrivedShowS = %r;" % mapdesign.ARRIVED_SHOW_S)
        near = self.layout(self.state(nextManeuverType="arrive", nextManeuverDirection=0, nextManeuverDistance=40.0, zoomHint=17.2))
        self.assertEqual(near["banner"], ["40 m", "Arrive at destination"])
        arrived = self.layout(self.state(nextManeuverType="arrive", nextManeuverDirection=0, nextManeuverDistance=0.0, zoomHint=15.0))
        self.assertEqual(arrived["banner"][0], "You have arrived")
        # Parked: the flag stands at the car (not beside it, as if still ahead); before, at its place.
        self.assertLess(math.dist(arrived["flagFoot"], arrived["vehicle"]), 0.5)
        self.assertEqual(arrived["destDot"], "hidden")
        self.assertGreater(math.dist(near["flagFoot"], near["vehicle"]), mapdesign.SIZES["flagClearance"])
        self.assertEqual(arrived["scale"], near["scale"])  # not zoomed out
        self.assertNotIn("trip", arrived["boxes"])
        time.sleep(1.0)
        later = self.layout(self.state(nextManeuverType="arrive", nextManeuverDirection=0, nextManeuverDistance=0.0, zoomHint=15.0))
        self.assertNotIn("banner", later["boxes"])
        self.assertEqual(later["scale"], near["scale"])
        # The next drive starts its own trail, and shows its banner again.
        again = self.layout(self.state(currentLatitude=48.1372, nextManeuverDistance=300.0))
        self.assertEqual(again["trail"], 1)
        self.assertIn("banner", again["boxes"])

    def test_trail_starts_anew_for_a_new_drive(self):
        self.live()
        self.addCleanup(self.release)
        cases = [
            # latitude of the next state, whether the trail goes on
            (HERE[0] + 0.00005, True),  # 5.6 m on: the same drive
            (HERE[0] + 0.00010, True),
            (HERE[0] + 0.01000, False),  # 1.1 km at once: another drive
            (HERE[0] + 0.01005, True),
        ]
        before = self.layout(self.state(currentLatitude=HERE[0]))["trail"]
        for latitude, goes_on in cases:
            with self.subTest(latitude=latitude):
                got = self.layout(self.state(currentLatitude=latitude))["trail"]
                self.assertEqual(got, before + 1 if goes_on else 1)
                before = got

    def test_street_trip_and_lost_fix_come_from_the_live_inputs(self):
        self.live()
        # A navigation state that gives no remaining distance (0, the unset value) shows none.
        self.feeder.set(street="Ludwigstraße", remaining=0.0, time=125.0)
        self.until(lambda s: self.text("#banner-street") == "Ludwigstraße", "the street of the next maneuver")
        trip = self.until(lambda s: self.text("#trip"), "the trip line") and self.text("#trip")
        self.assertRegex(trip, r"^arrive \d\d:\d\d · 2 min$")
        self.feeder.set(remaining=1234.0)
        self.until(lambda s: self.text("#trip").endswith("1.2 km"), "the remaining distance")
        trip = self.text("#trip")
        self.assertRegex(trip, r"^arrive \d\d:\d\d · 2 min · 1\.2 km$")
        self.feeder.set(fix=False)
        try:
            self.until(lambda s: self.text("#gps-lost") == "GPS signal lost", '"GPS signal lost"')
            self.assertEqual(self.text("#speed"), "")
            self.shot("gps_lost")
        finally:
            self.feeder.set(fix=True, street="", remaining=0.0, time=0.0)
        self.until(lambda s: self.text("#gps-lost") == "" and self.text("#speed").endswith("km/h"), "the fix back")

    def test_the_distance_is_marked_stale_when_its_inputs_go(self):
        self.live()
        self.assertFalse(self.browser.execute("return document.getElementById('banner-distance').classList.contains('stale');"))
        # The GPS publisher vanishes: the last distance stays, marked as no longer followed.
        self.feeder.set(gps=False)
        try:
            self.until(lambda s: self.text("#gps-lost") == "GPS signal lost", '"GPS signal lost"')
            got = self.browser.execute("""const d = document.getElementById('banner-distance');
                return [d.textContent, d.classList.contains('stale'), getComputedStyle(d, '::after').content];""")
            self.assertEqual(got[0], "80 m")
            self.assertTrue(got[1])
            self.assertIn(mapdesign.WORDS["stale"], got[2])
            self.shot("stale_distance")
        finally:
            self.feeder.set(gps=True)
        self.until(lambda s: not self.browser.execute("return document.getElementById('banner-distance').classList.contains('stale');")
                   and self.text("#gps-lost") == "", "the distance followed again")
        self.addCleanup(self.release)
        for fields, stale in [({"navFresh": False}, True), ({"gpsFix": False}, True), ({"gpsFix": None, "navFresh": None}, False),
                              ({"navFresh": False, "nextManeuverType": "arrive", "nextManeuverDistance": 0.0}, False)]:
            with self.subTest(fields=fields):
                self.assertEqual(self.layout(self.state(**fields))["stale"], stale)

    def test_overview_shows_the_whole_route_and_recentre_follows_the_car_again(self):
        self.live()
        self.addCleanup(self.browser.set_viewport, 1024, 768)
        self.addCleanup(self.release)
        self.addCleanup(self.browser.execute, "window.mapview.setView('follow');")
        far = [{"latitude": HERE[0] - 0.004, "longitude": HERE[1]}, {"latitude": HERE[0], "longitude": HERE[1]},
               {"latitude": HERE[0] + 0.01, "longitude": HERE[1] + 0.02}]  # 2 km on, behind it 450 m
        state = self.state(routePolylineSimplified=far, destinationLatitude=far[-1]["latitude"],
                           destinationLongitude=far[-1]["longitude"], nextManeuverDistance=900.0)
        for width, height in ((390, 844), (1440, 900)):
            self.browser.set_viewport(width, height)
            with self.subTest(size="%dx%d" % (width, height)):
                follow = self.layout(state)
                self.assertEqual(self.text("#view-label"), mapdesign.WORDS["overview"])
                self.browser.click(self.browser.find("#view"))
                self.assertEqual(self.text("#view-label"), mapdesign.WORDS["follow"])
                whole = self.browser.execute(LAYOUT_JS + "", state, "north")
                # The whole route, behind and ahead, fills the free map: farther out than following.
                self.assertLess(whole["zoom"], follow["zoom"])
                assert_in_free_map(self, whole)
                route = self.browser.execute("""const out = [];
                    for (const id of ['route-behind', 'route-ahead']) { const el = document.getElementById(id), m = el.getScreenCTM();
                      for (const p of Array.from(el.points)) { const q = new DOMPoint(p.x, p.y).matrixTransform(m); out.push([q.x, q.y]); } }
                    return out;""")
                xs, ys = [p[0] for p in route], [p[1] for p in route]
                self.assertGreater(max(max(xs) - min(xs), (max(ys) - min(ys)) * width / height), 0.5 * width)
                if width == 1440:
                    self.shot("overview_%dx%d" % (width, height))
                self.browser.click(self.browser.find("#view"))
                back = self.layout(state)
                self.assertEqual(self.text("#view-label"), mapdesign.WORDS["overview"])
                self.assertEqual(back["vehicle"], follow["vehicle"])
                self.assertAlmostEqual(back["zoom"], follow["zoom"], places=6)

    def test_numbers_out_of_range_are_not_drawn_and_hang_nothing(self):
        self.live()
        base = {"active": True, "bearingDeg": 0.0, "zoomHint": 17.2, "currentLatitude": HERE[0],
                "currentLongitude": HERE[1], "routePolylineSimplified": ROUTE["routePolylineSimplified"],
                "destinationLatitude": DEST[0], "destinationLongitude": DEST[1]}
        draw = ("window.mapview.drawState(arguments[0]); const g = document.getElementById('grid');"
                "return [g.childElementCount, document.getElementById('vehicle').getAttribute('visibility'),"
                "document.getElementById('route-ahead').getAttribute('points').split(' ').length];")
        cases = [  # name, fields, whether the vehicle shows
            ("huge longitude", {"currentLongitude": 1e13}, False),
            ("huge latitude", {"currentLatitude": 1e300}, False),
            ("huge route point", {"active": False, "routePolylineSimplified": [{"latitude": 48.0, "longitude": 1e13},
                                                                               {"latitude": 48.1, "longitude": 11.5}]}, False),
            ("null and text", {"currentLongitude": None, "destinationLatitude": "48"}, False),
            ("a route of anything", {"routePolylineSimplified": [1, None, "x", {"latitude": -1e308}]}, True),
        ]
        for name, fields, shown in cases:
            with self.subTest(name):
                started = time.monotonic()
                lines, vehicle, _ = self.browser.execute(draw, dict(base, **fields))
                self.assertLess(time.monotonic() - started, 5.0)
                self.assertLessEqual(lines, 400)
                self.assertEqual(vehicle, "visible" if shown else "hidden")
        # A good state draws as before.
        lines, vehicle, route_points = self.browser.execute(draw, base)
        self.assertEqual(vehicle, "visible")
        self.assertGreater(lines, 0)

    def test_page_rules_match_the_shared_design(self):
        self.live()
        distances = [0.0, 2.5, 47.0, 97.5, 104.0, 255.0, 994.0, 995.0, 1249.0, 1250.0, 9950.0, 123456.0, -1.0, 150.0, 151.0,
                     mapdesign.MAX_DISTANCE_M, 4.1e7, 1e308]
        maneuvers = [[t, c] for t in ("turn", "fork", "roundabout", "arrive", "ramp", "toString") for c in range(0, 10)]
        route = [[48.1370, 11.5750], [48.1380, 11.5750], [48.1380, 11.5770]]
        positions = [[48.1375, 11.5750], [48.1380, 11.5760], [48.1375, 11.57503], [48.2, 11.6], None]
        got = self.browser.execute("""
            const r = window.mapview.rules, [ds, ms, route, ps] = arguments;
            return {d: ds.map(r.formatDistance), s: ds.map(r.formatSpeed), m: ms.map(([t, c]) => [r.instruction(t, c), r.iconName(t, c)]),
                    p: ps.map((p) => r.routeSplit(route, p))};""", distances, maneuvers, route, positions)
        self.assertEqual(got["d"], [mapdesign.format_distance(d) for d in distances])
        self.assertEqual(got["s"], [mapdesign.format_speed(d) for d in distances])
        self.assertEqual(got["m"], [[mapdesign.instruction(t, c), mapdesign.icon_name(t, c)] for t, c in maneuvers])
        for p, (behind, ahead) in zip(positions, got["p"]):
            with self.subTest(position=p):
                want_behind, want_ahead = mapdesign.route_split(route, p)
                for got_line, want_line in ((behind, want_behind), (ahead, want_ahead)):
                    self.assertEqual(len(got_line), len(want_line))
                    for a, b in zip(got_line, want_line):
                        self.assertAlmostEqual(a[0], b[0], places=9)
                        self.assertAlmostEqual(a[1], b[1], places=9)

    def test_states_inactive_no_data_and_reconnect(self):
        self.live()
        self.params.put_bool("OnScreenNavigation", False)
        # Whatever fails below, the tests after this one find rendering on.
        self.addCleanup(self.params.put_bool, "OnScreenNavigation", True)
        self.until(lambda s: s["status"] == "navigation inactive" and "vehicle" not in s, "the inactive state")
        self.assertEqual(self.text("#status-title"), "navigation inactive")
        # The service's own reason, as it tells it.
        self.until(lambda s: "OnScreenNavigation is off" in self.text("#status-detail"), "the service's reason")
        self.assertEqual(self.text("#banner-distance"), "")  # no banner while inactive
        self.shot("inactive")
        self.params.put_bool("OnScreenNavigation", True)
        self.live()

        # The service stops: no states, "no data"; it starts again: the page carries on.
        stop(self.service)
        self.until(lambda s: s["status"] == "no data", '"no data"', timeout=NO_DATA_AFTER_S + 10)
        self.assertEqual(self.text("#status-title"), "no data")
        self.assertEqual(self.text("#banner-distance"), "")
        self.shot("no_data")
        type(self).service = self.start_service()
        self.live()
        self.assertEqual(self.text("#status-title"), "")

        # The map server restarts on the same port, with the same token: the page reconnects by itself.
        port = urllib.parse.urlsplit(self.url).port
        stop(self.map)
        self.until(lambda s: s["status"] == "no data", '"no data" with the server gone', timeout=NO_DATA_AFTER_S + 10)
        self.assertIn("reconnecting", self.text("#status-detail"))
        time.sleep(1.5)  # long enough for the page to have given up on its first retry
        type(self).map, _ = start_map_server(self.env, port)
        self.live()
        self.shot("reconnected")

        # With another token the page is refused, and says what to do.
        stop(self.map)
        type(self).map, _ = start_map_server(dict(self.env, CORVANE_MAP_TOKEN=secrets.token_urlsafe(24)), port)
        self.until(lambda s: "open the address it printed" in self.text("#status-detail"), "the refusal explained",
                   timeout=NO_DATA_AFTER_S + 15)
        self.shot("token_refused")
        stop(self.map)
        type(self).map, _ = start_map_server(self.env, port)
        self.live()

    def test_drive_moves_the_vehicle_and_leaves_a_trail(self):
        self.live()
        self.feeder.pause()
        drive_sim = os.path.join(TOOLS, "drive_sim.py")
        # Point the drive at the service's store where it can be told (else it uses the environment's).
        usage = subprocess.run([sys.executable, drive_sim, "--help"], env=self.env, capture_output=True, text=True).stdout
        store = ["--params-dir", self.params.path] if "--params-dir" in usage else []
        drive = subprocess.Popen([sys.executable, drive_sim, "--quiet", *store], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            first = self.until(lambda s: s["status"] == "live" and self.text("#speed").endswith("km/h")
                               and self.text("#speed") != "0 km/h", "the drive under way")
            self.until(lambda s: s["trail"] >= 5, "a trail behind the vehicle")
            self.shot("drive_moving")
            near = self.until(lambda s: self.banner()[1].startswith("Turn") and self.banner()[0].endswith(" m")
                              and int(self.banner()[0].split()[0]) <= 25, "a turn close ahead")
            self.shot("drive_near_turn")
            # The map follows the car: the vehicle stays put on screen while the world moves under it.
            self.assertAlmostEqual(near["vehicle"]["x"], first["vehicle"]["x"], delta=1.0)
            # The maneuver shows: as a marker nothing covers, or as the ring around the arrow.
            if "maneuver" in near:
                self.assertEqual(near["maneuver"]["top"], "maneuver")
            else:
                self.assertIn("maneuver-ring", near)
        finally:
            drive.terminate()
            drive.wait(timeout=10)
            self.params.put("NavigationRoute", json.dumps(ROUTE))
            self.feeder.start()
        self.until(lambda s: s["status"] == "live" and min(s["vehicle"]["angle"], 360 - s["vehicle"]["angle"]) < 0.5, "the test inputs back")


# ---- Tiles: generated ones, each of four quadrants in colours of their own, so that a pixel
# tells which tile it came from and which way up.

TILE_PX = 256


def tile_colour(z, x, y, quadrant):
    h = zlib.crc32(b"%d/%d/%d/%d" % (z, x, y, quadrant))
    return tuple(30 + (h >> shift) % 190 for shift in (0, 8, 16))


def png_bytes(width, height, rows):
    """A PNG of 8-bit RGB rows (bytes of 3 * width each)."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def tile_png(z, x, y):
    half = TILE_PX // 2
    rows = []
    for top in (0, 1):
        left, right = (bytes(tile_colour(z, x, y, 2 * top + side)) * half for side in (0, 1))
        rows += [left + right] * half
    return png_bytes(TILE_PX, TILE_PX, rows)


def png_pixels(data):
    """(width, height, rows of RGB triples) of an 8-bit RGB or RGBA PNG, as screenshots come."""
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        if tag == b"IHDR":
            head = struct.unpack(">IIBBBBB", data[pos + 8:pos + 21])
        elif tag == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    width, height, depth, kind = head[:4]
    assert depth == 8 and kind in (2, 6), head
    bpp = 3 if kind == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for r in range(height):
        f, line = raw[r * (stride + 1)], bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, [[tuple(row[i:i + 3]) for i in range(0, stride, bpp)] for row in rows]


def tile_at(lat, lon, z):
    """The tile (x, y) of a place at zoom z, and where in it (0..1 across, 0..1 down)."""
    n = 2 ** z
    fx = (lon + 180.0) / 360.0 * n
    phi = math.radians(lat)
    fy = (1.0 - math.log(math.tan(phi) + 1.0 / math.cos(phi)) / math.pi) / 2.0 * n
    return int(fx), int(fy), fx - int(fx), fy - int(fy)


def tile_missing(x, y):
    """The tiles the tile server does not have."""
    return x % 2 == 0 and y % 2 == 0


class TileServer(http.server.ThreadingHTTPServer):
    """Serves a generated tile for every /Z/X/Y.png but a few (tile_missing), noting each
    request's headers."""

    daemon_threads = True

    def __init__(self):
        self.seen = []
        super().__init__(("127.0.0.1", 0), TileHandler)


class TileHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen.append((self.path, dict(self.headers)))
        try:
            z, x, y = (int(v) for v in self.path.rsplit(".", 1)[0].strip("/").split("/"))
            if tile_missing(x, y):
                raise ValueError("missing")
            body = tile_png(z, x, y)
        except ValueError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# Which tile the page shows at points of a grid over the screen, and how it frames the map.
SAMPLE_JS = """
const view = window.mapview, W = window.innerWidth, H = window.innerHeight, out = [];
// The panels let clicks through to the map, so elementFromPoint does not see them: they are left out here.
const panels = Array.from(document.querySelectorAll('.top > *, .bottom > *, #attribution, #status'))
  .filter((el) => !el.closest('[hidden]')).map((el) => el.getBoundingClientRect()).filter((r) => r.width > 0);
const under = (x, y) => panels.some((r) => x >= r.left - 2 && x <= r.right + 2 && y >= r.top - 2 && y <= r.bottom + 2);
for (let i = 1; i < 16; i++) for (let j = 1; j < 16; j++) {
  const x = Math.round(W * i / 16) + 0.5, y = Math.round(H * j / 16) + 0.5, el = document.elementFromPoint(x, y);
  if (el && !under(x, y)) out.push([x, y, el.classList.contains('tile') ? el.getAttribute('data-tile') : null, el.id]);
}
const v = document.getElementById('vehicle'), c = new DOMPoint(0, 0).matrixTransform(v.getScreenCTM());
const a = document.getElementById('attribution');
return {frame: view.frame, samples: out, vehicle: [c.x, c.y], attribution: a.hidden ? null : a.textContent,
        attributionBox: a.hidden ? null : [a.getBoundingClientRect().left, a.getBoundingClientRect().top,
                                            a.getBoundingClientRect().right, a.getBoundingClientRect().bottom],
        grid: document.getElementById('grid').childElementCount};
"""

TILES_LOADED_JS = """
const tiles = Array.from(document.querySelectorAll('#tiles image'));
return window.mapview.status === 'live' && getComputedStyle(document.getElementById('map')).opacity === '1' &&
  tiles.length > 0 && tiles.every((t) => t.hasAttribute('data-loaded') || t.getAttribute('visibility') === 'hidden');
"""


@unittest.skipIf(webdriver.find_programs() is None, "chromium and chromedriver are not installed")
class MapTilesTest(unittest.TestCase):
    """Tiles under the route, from a tile server by URL and from a folder, at phone and desktop
    sizes, north up and heading up: each pixel of a tile where its place on the earth is."""

    FOLDER_ZOOMS = (14, 17)
    BEARING = 35.0

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="tw-tiles-", dir="/tmp")
        cls.msg_dir = os.path.join(cls.dir, "m")
        Params(os.path.join(cls.dir, "p"))
        cls.env = dict(os.environ, CORVANE_MSG_DIR=cls.msg_dir, CORVANE_PARAMS_DIR=os.path.join(cls.dir, "p"))
        cls.env.pop("CORVANE_MAP_TOKEN", None)
        folder = os.path.join(cls.dir, "tiles")
        for z in range(cls.FOLDER_ZOOMS[0], cls.FOLDER_ZOOMS[1] + 1):
            x0, y0, _, _ = tile_at(HERE[0] + 0.02, HERE[1] - 0.03, z)
            x1, y1, _, _ = tile_at(HERE[0] - 0.02, HERE[1] + 0.03, z)
            for x in range(x0, x1 + 1):
                os.makedirs(os.path.join(folder, str(z), str(x)), exist_ok=True)
                for y in range(y0, y1 + 1):
                    with open(os.path.join(folder, str(z), str(x), "%d.png" % y), "wb") as f:
                        f.write(tile_png(z, x, y))
        with open(os.path.join(folder, "attribution.txt"), "w") as f:
            f.write("Folder tiles \u00a9 test\n")
        cls.procs, cls.browser, cls.tile_server = [], None, None
        cls.stop_feed = threading.Event()
        try:
            cls.tile_server = TileServer()
            threading.Thread(target=cls.tile_server.serve_forever, daemon=True).start()
            template = "http://127.0.0.1:%d/{z}/{x}/{y}.png" % cls.tile_server.server_address[1]
            cls.sources = {}
            for name, options, zooms, credit in [
                ("url", ["--tiles", template, "--tiles-attribution", "URL tiles \u00a9 test"], (0, 19), "URL tiles \u00a9 test"),
                ("folder", ["--tiles", folder], cls.FOLDER_ZOOMS, "Folder tiles \u00a9 test"),
            ]:
                proc, url = start_map_server(cls.env, 0, *options)
                cls.procs.append(proc)
                cls.sources[name] = (url, zooms, credit)
            cls.zoom = 16.4
            cls.pm = messaging.PubMaster(["cvNavRenderState"], cls.msg_dir)
            cls.feeder = threading.Thread(target=cls.feed, daemon=True)
            cls.feeder.start()
            cls.browser = webdriver.Browser.start(1024, 768, os.path.join(ARTIFACTS, "chromedriver-tiles.log"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def feed(cls):
        while not cls.stop_feed.wait(0.2):
            msg = messaging.new_message("cvNavRenderState", active=True, bearingDeg=cls.BEARING, zoomHint=cls.zoom,
                                        currentLatitude=HERE[0], currentLongitude=HERE[1],
                                        nextManeuverLatitude=MANEUVER[0], nextManeuverLongitude=MANEUVER[1],
                                        nextManeuverType="turn", nextManeuverDirection=2, nextManeuverDistance=55.0,
                                        destinationLatitude=DEST[0], destinationLongitude=DEST[1])
            for p, q in zip(msg.cvNavRenderState.init("routePolylineSimplified", 3), ROUTE["routePolylineSimplified"]):
                p.latitude, p.longitude = q["latitude"], q["longitude"]
            cls.pm.send("cvNavRenderState", msg)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        cls.stop_feed.set()
        if getattr(cls, "feeder", None):
            cls.feeder.join()
            cls.pm.close()
        for proc in cls.procs:
            stop(proc)
        if cls.tile_server:
            cls.tile_server.shutdown()
            cls.tile_server.server_close()
        shutil.rmtree(cls.dir, True)

    def check_tiles(self, source, width, height, mode):
        url, zooms, credit = self.sources[source]
        self.browser.set_viewport(width, height)
        self.browser.get(url + "&mode=" + mode)
        self.browser.wait_for(TILES_LOADED_JS, timeout=TIMEOUT_S, what="the tiles loaded")
        time.sleep(0.2)  # a frame for the last tiles to be painted
        got = self.browser.execute(SAMPLE_JS)
        shot = os.path.join(ARTIFACTS, "tiles_%s_%dx%d_%s.png" % (source, width, height, mode))
        self.browser.screenshot(shot)
        with open(shot, "rb") as f:
            w, h, pixels = png_pixels(f.read())
        self.assertEqual((w, h), (width, height))
        frame = got["frame"]
        centre, mpp, theta = frame["centre"], frame["mpp"], frame["theta"]
        self.assertAlmostEqual(mpp, mapdesign.metres_per_pixel(frame["zoom"], centre[0]), places=9)
        self.assertAlmostEqual(theta, -math.radians(self.BEARING) if mode == "heading" else 0.0, places=9)
        z = max(zooms[0], min(zooms[1], round(frame["zoom"])))
        k = math.cos(math.radians(centre[0]))
        checked = 0
        missing = 0
        # The land, a grid line, or a grid line's soft edge between the two.
        land, line = (tuple(int(c[i:i + 2], 16) for i in (1, 3, 5)) for c in (mapdesign.COLOURS["land"], mapdesign.COLOURS["grid"]))
        beneath = [(min(a, b) - 6, max(a, b) + 6) for a, b in zip(land, line)]
        for sx, sy, shown, element in got["samples"]:
            if shown is None and element not in ("map", "grid", ""):
                continue  # a mark of the map over the tiles
            # Back from the screen to the earth, by the page's frame.
            dx, dy = sx - frame["ox"], sy - frame["oy"]
            x, y = dx * math.cos(theta) + dy * math.sin(theta), -dx * math.sin(theta) + dy * math.cos(theta)
            lat = centre[0] - y * mpp / mapdesign.M_PER_DEG_LAT
            lon = centre[1] + x * mpp / (k * mapdesign.M_PER_DEG_LAT)
            tx, ty, fx, fy = tile_at(lat, lon, z)
            # Points a pixel or two from an edge could be either side of it.
            tile_m = mapdesign.EARTH_CIRCUMFERENCE_M * k / 2 ** z
            edge = 3.0 * mpp / tile_m  # three pixels, as a share of the tile
            if min(abs(fx - c) for c in (0.0, 0.5, 1.0)) < edge or min(abs(fy - c) for c in (0.0, 0.5, 1.0)) < edge:
                continue
            seen = pixels[int(sy)][int(sx)]
            if source == "url" and tile_missing(tx, ty):
                # A tile that did not come leaves the grid beneath to show.
                self.assertIsNone(shown, (sx, sy))
                self.assertTrue(all(low <= v <= high for v, (low, high) in zip(seen, beneath)), "at %s: %s" % ((sx, sy), seen))
                missing += 1
                continue
            self.assertEqual(shown, "%d/%d/%d" % (z, tx, ty), (sx, sy, lat, lon))
            want = tile_colour(z, tx, ty, 2 * (fy >= 0.5) + (fx >= 0.5))
            self.assertTrue(all(abs(a - b) <= 6 for a, b in zip(seen, want)), "at %s: %s, not %s" % ((sx, sy), seen, want))
            checked += 1
        self.assertGreater(checked, 40, "too few points on tiles to judge")
        return missing
        # The route is drawn over them, where the page puts the vehicle.
        self.assertAlmostEqual(got["vehicle"][0], frame["ox"], delta=0.6)
        self.assertAlmostEqual(got["vehicle"][1], frame["oy"], delta=0.6)
        self.assertEqual(got["attribution"], credit)
        a = got["attributionBox"]
        self.assertTrue(a[0] >= -0.5 and a[2] <= width + 0.5 and a[3] <= height + 0.5, a)
        self.assertGreater(got["grid"], 0)  # beneath, for tiles that do not come

    def test_tiles_are_drawn_where_they_belong(self):
        missing = 0
        for source in ("url", "folder"):
            for (width, height), zoom in (((390, 844), 16.4), ((1440, 900), 18.6)):
                type(self).zoom = zoom
                for mode in ("north", "heading"):
                    with self.subTest(source=source, size="%dx%d" % (width, height), mode=mode):
                        missing += self.check_tiles(source, width, height, mode)
        self.assertGreater(missing, 0, "no point where a tile is missing")
        # The tile server learnt nothing of the page: no token, no address of it.
        self.assertTrue(self.tile_server.seen)
        for path, headers in self.tile_server.seen:
            self.assertNotIn("token", path)
            self.assertNotIn("Referer", headers)


@unittest.skipIf(webdriver.find_programs() is None, "chromium and chromedriver are not installed")
class WebDriverClientTest(unittest.TestCase):
    def test_closing_after_a_hung_page_ends_the_browser(self):
        browser = webdriver.Browser.start(320, 240)
        try:
            browser.get("data:text/html,<p>hang</p>")
            started = webdriver._descendants(browser._proc.pid)
            self.assertTrue(started, "no browser process under chromedriver")
            with self.assertRaises(OSError):  # the page never answers again
                browser._call("POST", "/execute/sync", {"script": "for (;;) {}", "args": []}, timeout=2.0)
        finally:
            browser.close()
        left = [pid for pid, at in started if webdriver._started(pid) == at]
        self.assertEqual(left, [], "browser processes left running")


@unittest.skipIf(webdriver.find_programs() is None, "chromium and chromedriver are not installed")
class LatencyBenchmarkTest(unittest.TestCase):
    def test_short_run_prints_the_figures(self):
        """The benchmark command runs through; it claims nothing about speed."""
        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "bench", "map_latency.py"), "--duration", "6"],
                              env=dict(os.environ, TARROWIND_BUILD_DIR=BUILD_DIR), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        for stage in ("published -> page received", "published -> drawn", "published -> next frame"):
            line = next((l for l in done.stdout.splitlines() if stage in l), None)
            self.assertIsNotNone(line, done.stdout)
            p50, p99, most = (float(x) for x in line.split()[-3:])
            self.assertTrue(0 <= p50 <= p99 <= most, line)


if __name__ == "__main__":
    unittest.main()
