"""The viewer's map picture: the scene it draws and both picture formats."""

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zlib

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import mapdesign  # noqa: E402
import mapdraw  # noqa: E402
import viewer  # noqa: E402
from corvane.plexan import messaging  # noqa: E402


def render_state(active=True, lon=11.5755):
    rs = messaging.new_message("cvNavRenderState", active=active, bearingDeg=90.0, zoomHint=16.4,
                               currentLatitude=48.1377, currentLongitude=lon,
                               nextManeuverLatitude=48.1384, nextManeuverLongitude=11.5765,
                               nextManeuverType="turn", nextManeuverDirection=4, nextManeuverDistance=120.0,
                               destinationLatitude=48.1389, destinationLongitude=11.5768).cvNavRenderState
    points = rs.init("routePolylineSimplified", 3)
    for p, (lat, lon) in zip(points, [(48.1377, 11.5754), (48.1384, 11.5765), (48.1389, 11.5768)]):
        p.latitude, p.longitude = lat, lon
    return rs


def render_state_at(pos, man, dest):
    rs = messaging.new_message("cvNavRenderState", active=True, bearingDeg=0.0, zoomHint=17.2,
                               currentLatitude=pos[0], currentLongitude=pos[1],
                               nextManeuverLatitude=man[0], nextManeuverLongitude=man[1],
                               nextManeuverType="turn", nextManeuverDirection=2, nextManeuverDistance=30.0,
                               destinationLatitude=dest[0], destinationLongitude=dest[1]).cvNavRenderState
    route = [(48.1370, 11.5755), man, dest] if man != dest else [(48.1370, 11.5755), dest]
    for p, (lat, lon) in zip(rs.init("routePolylineSimplified", len(route)), route):
        p.latitude, p.longitude = lat, lon
    return rs


def png_pixels(data):
    """Width, height and raw RGB rows of a PNG as the built-in writer makes it."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, size = 8, b"", None
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(tag + body) & 0xFFFFFFFF == crc, tag
        if tag == b"IHDR":
            size = struct.unpack(">II", body[:8])
        elif tag == b"IDAT":
            idat += body
        pos += 12 + length
    return size, zlib.decompress(idat)


def texts_of(scene):
    return [shape[3] for shape in scene.shapes if shape[0] == "text"]


def shapes_of(scene, kind, colour):
    """(index, shape) of the shapes of one kind drawn in one colour, in drawing order."""
    at = {"polyline": 2, "circle": 3, "polygon": 2}[kind]
    return [(i, s) for i, s in enumerate(scene.shapes) if s[0] == kind and s[at] == colour]


class MapPictureTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-view-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_the_trail_is_the_current_drive_only(self):
        here, man, dest = (48.1375, 11.5755), (48.1380, 11.5755), (48.1380, 11.5770)
        arrived = render_state_at(dest, dest, dest)
        arrived.nextManeuverType, arrived.nextManeuverDistance = "arrive", 0.0
        other_dest = render_state_at(here, man, (48.2, 11.6))
        cases = [
            # the state, seconds after the one before, the trail's length after it
            (render_state_at(here, man, dest), 0.2, 1),
            (render_state_at((48.13755, 11.5755), man, dest), 0.2, 2),  # 5.6 m on
            (render_state_at((48.14755, 11.5755), man, dest), 0.2, 1),  # 1.1 km in 0.2 s: another drive
            (render_state_at((48.13755, 11.5755), man, dest), 30.0, 2),  # 1.1 km in 30 s: a gap in the fixes
            (arrived, 0.2, 3),
            (render_state_at(here, man, dest), 0.2, 1),  # the first state after an arrival
            (other_dest, 0.2, 1),
        ]
        view, now = viewer.View(), 100.0
        for number, (state, after, length) in enumerate(cases):
            now += after
            view.add(state, now=now)
            with self.subTest(number=number):
                self.assertEqual(len(view.trail), length)

    def test_the_trail_stays_bounded_over_the_whole_drive(self):
        view, now = viewer.View(), 0.0
        drive = [(48.10 + i * 2e-5, 11.5) for i in range(5 * mapdesign.MAX_TRAIL_POINTS + 3)]  # 2.2 m apart
        for i, pos in enumerate(drive):
            now += 0.1
            view.add(render_state_at(pos, (48.3, 11.5), (48.3, 11.5)), now=now)
            self.assertLessEqual(len(view.trail), mapdesign.MAX_TRAIL_POINTS)
        # The whole drive, thinned: from where it began to where the car is now, in order.
        self.assertEqual(view.trail[0], drive[0])
        self.assertEqual(view.trail[-1], drive[-1])
        self.assertEqual(view.trail, sorted(view.trail))
        self.assertGreater(len(view.trail), mapdesign.MAX_TRAIL_POINTS // 2)
        gaps = [b[0] - a[0] for a, b in zip(view.trail, view.trail[1:])]
        self.assertLess(max(gaps), 16 * 2e-5)  # thinned evenly, not old parts far more than new

    def test_picture_leads_with_the_map_a_turn_banner_and_a_few_figures(self):
        view = viewer.View()
        for lon in (11.5754, 11.5755):
            view.add(render_state(lon=lon), speed=8.0)
        self.assertEqual(view.trail, [(48.1377, 11.5754), (48.1377, 11.5755)])
        scene = viewer.build_scene(view)
        texts = texts_of(scene)
        self.assertIn("120 m", texts)
        self.assertIn("Turn slight left", texts)
        figures = [t for t in texts if "render states" in t]
        self.assertEqual(len(figures), 1)
        for part in ("29 km/h", "heading 90\u00b0 E", "zoom 16.4", "2 render states"):
            self.assertIn(part, figures[0])
        # No coordinate dump.
        self.assertFalse([t for t in texts if "48.13" in t or "11.57" in t], texts)
        svg = ET.fromstring(mapdraw.to_svg(scene))
        self.assertIn("Turn slight left", " ".join(el.text or "" for el in svg if el.tag.endswith("text")))

        (width, height), raw = png_pixels(mapdraw.to_png(scene))
        self.assertEqual((width, height), (scene.width, scene.height))
        self.assertEqual(len(raw), height * (1 + 3 * width))
        colours = {raw[i:i + 3] for y in range(height) for i in range(y * (1 + 3 * width) + 1, (y + 1) * (1 + 3 * width), 3)}
        for name in ("routeAhead", "vehicle", "maneuver", "destination", "banner", "bannerText"):
            with self.subTest(colour=name):
                self.assertIn(bytes(mapdraw._rgb(mapdesign.COLOURS[name])), colours)

    def test_parked_at_the_destination_the_flag_stands_at_the_car(self):
        here = (48.1377, 11.5755)
        c = mapdesign.COLOURS
        for kind, distance, at_car in [("arrive", 0.0, True), ("arrive", mapdesign.ARRIVED_M, True),
                                       ("arrive", 40.0, False), ("turn", 0.0, False)]:
            with self.subTest(kind=kind, distance=distance):
                rs = render_state_at(here, here, (48.13772, 11.5755))  # 2 m ahead
                rs.nextManeuverType, rs.nextManeuverDistance = kind, distance
                view = viewer.View()
                view.add(rs)
                scene = viewer.build_scene(view)
                (_, halo), = shapes_of(scene, "circle", c["halo"])
                (_, pole), = shapes_of(scene, "polyline", c["destinationPole"])[-1:]
                foot = pole[1][0]
                at = math.hypot(foot[0] - halo[1][0], foot[1] - halo[1][1])
                if at_car:
                    self.assertLess(at, 0.5)
                    self.assertEqual(shapes_of(scene, "circle", c["destination"]), [])
                else:
                    self.assertGreater(at, mapdesign.SIZES["haloRadius"])

    def test_markers_stay_visible_where_they_meet(self):
        c, size = mapdesign.COLOURS, mapdesign.SIZES
        here = (48.1377, 11.5755)
        cases = [
            # (what, position, maneuver, destination)
            ("maneuver ahead", here, (48.13790, 11.5755), (48.1389, 11.5768)),
            ("maneuver under the vehicle", here, (48.137701, 11.5755), (48.1389, 11.5768)),
            ("arrived", here, here, here),
        ]
        for what, pos, man, dest in cases:
            with self.subTest(what):
                rs = render_state_at(pos, man, dest)
                view = viewer.View()
                view.add(rs)
                scene = viewer.build_scene(view)
                (halo_i, halo), = shapes_of(scene, "circle", c["halo"])
                (arrow_i, arrow), = shapes_of(scene, "polygon", c["vehicle"])
                vx, vy = halo[1]
                # The route ahead leaves from the vehicle itself; on arrival none is left.
                ahead = shapes_of(scene, "polyline", c["routeAhead"])
                if what == "arrived":
                    self.assertEqual(ahead, [])
                else:
                    (_, line), = ahead
                    self.assertEqual(len(line[1]), 3)
                    self.assertAlmostEqual(line[1][0][0], vx, places=6)
                    self.assertAlmostEqual(line[1][0][1], vy, places=6)
                marker = shapes_of(scene, "circle", c["maneuver"])
                ring = shapes_of(scene, "polyline", c["maneuver"])
                if what == "arrived":
                    self.assertEqual(marker + ring, [])  # the flag alone marks the place
                elif what == "maneuver ahead":
                    self.assertEqual(len(marker), 1)
                    self.assertGreater(marker[0][0], halo_i)
                else:
                    # Under the arrow, the maneuver is a ring drawn over it, wider than the arrow.
                    self.assertEqual(marker, [])
                    self.assertEqual(len(ring), 1)
                    self.assertGreater(ring[0][0], arrow_i)
                    reach = max(math.hypot(x - vx, y - vy) for x, y in arrow[1])
                    self.assertGreater(size["maneuverRingRadius"] - size["maneuverRingWidth"] / 2, reach)
                # The destination flag never sits on the vehicle's halo.
                (_, dot), = shapes_of(scene, "circle", c["destination"])
                self.assertGreater(math.hypot(dot[1][0] - vx, dot[1][1] - vy), size["haloRadius"] + dot[2])

    def test_pictures_are_written_even_without_messages(self):
        scene = viewer.build_scene(viewer.View())
        self.assertIn("no data", texts_of(scene))
        how = mapdraw.write_pictures(scene, os.path.join(self.dir, "v.svg"), os.path.join(self.dir, "v.png"))
        self.assertTrue(how)
        ET.parse(os.path.join(self.dir, "v.svg"))
        with open(os.path.join(self.dir, "v.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_inactive_state_says_so_and_draws_no_position(self):
        view = viewer.View()
        view.add(render_state(active=False))
        self.assertEqual(view.trail, [])
        scene = viewer.build_scene(view)
        self.assertIn("navigation inactive", texts_of(scene))
        self.assertEqual(shapes_of(scene, "polygon", mapdesign.COLOURS["vehicle"]), [])
        self.assertEqual(shapes_of(scene, "circle", mapdesign.COLOURS["halo"]), [])


    def test_numbers_out_of_range_and_odd_texts_still_give_a_picture(self):
        cases = {
            "huge longitude": dict(currentLongitude=1e13),
            "huge latitudes everywhere": dict(currentLatitude=-1e300, destinationLatitude=1e300, nextManeuverLatitude=1e19),
            "NaN and infinity": dict(currentLatitude=math.nan, bearingDeg=math.nan, zoomHint=math.inf,
                                     nextManeuverDistance=math.nan, destinationLongitude=-math.inf),
            "bearing only": dict(bearingDeg=math.inf),
            "huge but finite": dict(bearingDeg=1e308, zoomHint=1e308, nextManeuverDistance=1e308, currentLatitude=1e308),
            "control codes and a lone surrogate": dict(nextManeuverType="turn\x1b[2J\x00\udcff"),
        }
        for name, fields in cases.items():
            with self.subTest(name):
                view = viewer.View()
                rs = render_state()
                state = rs.to_dict()
                state.update(fields)
                view.add(messaging.Struct.from_dict("NavRenderState", state))
                view.add(messaging.Struct.from_dict("NavRenderState", dict(state, routePolylineSimplified=[
                    {"latitude": 48.0, "longitude": 1e13}, {"latitude": math.nan, "longitude": 11.0}])))
                scene = viewer.build_scene(view)
                grid = shapes_of(scene, "polyline", mapdesign.COLOURS["grid"])
                self.assertLessEqual(len(grid), 2 * mapdraw.MAX_GRID_LINES)
                for shape in scene.shapes:
                    if shape[0] in ("polyline", "polygon"):
                        self.assertTrue(all(math.isfinite(v) for p in shape[1] for v in p), shape)
                how = mapdraw.write_pictures(scene, os.path.join(self.dir, "v.svg"), os.path.join(self.dir, "v.png"))
                self.assertTrue(how)
                ET.parse(os.path.join(self.dir, "v.svg"))
                (width, height), _ = png_pixels(mapdraw.to_png(scene))
                self.assertEqual((width, height), (900, 680))
                for text in texts_of(scene) + [viewer.describe(1, 0.5, view.last)]:
                    self.assertNotRegex(text.lower(), r"inf|nan|e\+|\d{12}", text)

    def test_speeds_out_of_range_are_unknown_and_crash_nothing(self):
        for speed, shown in [(8.0, "29 km/h"), (1e308, None), (math.inf, None), (-3.0, None), (mapdesign.MAX_SPEED_MPS * 2, None)]:
            with self.subTest(speed=speed):
                view = viewer.View()
                view.add(render_state(), speed=speed)
                figures = " ".join(texts_of(viewer.build_scene(view)))
                if shown:
                    self.assertIn(shown, figures)
                else:
                    self.assertNotIn("km/h", figures)

    def test_the_viewer_prints_texts_from_messages_without_their_control_codes(self):
        rs = render_state()
        object.__setattr__(rs, "_values", dict(rs._values, nextManeuverType="\x1b]0;owned\x07\x1b[2J\x9b\udcff turn"))
        line = viewer.describe(1, 0.5, rs)
        self.assertTrue(all(ch.isprintable() for ch in line), line)
        line.encode("utf-8")
        self.assertIn("\\x1b]0;owned\\x07\\x1b[2J\\x9b\\udcff turn", line)

    def test_the_output_folder_is_checked_before_the_watch(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        a_file = os.path.join(self.dir, "file")
        open(a_file, "w").close()
        holder = os.path.join(self.dir, "holder")
        os.makedirs(os.path.join(holder, "nav_view.png"))
        fifo_holder = os.path.join(self.dir, "fifo-holder")
        os.makedirs(fifo_holder)
        os.mkfifo(os.path.join(fifo_holder, "nav_view.svg"))
        cases = [
            (a_file, "is a file, not a folder"),
            (fifo, "is a FIFO, not a folder"),
            (os.path.join(a_file, "sub"), "cannot make the folder"),
            (holder, "nav_view.png is a folder; the picture is written there as a file"),
            (fifo_holder, "nav_view.svg is a FIFO; the picture is written there as a file"),
        ]
        env = dict(os.environ, CORVANE_MSG_DIR=os.path.join(self.dir, "m"), CORVANE_PARAMS_DIR=os.path.join(self.dir, "p"))
        for out, reason in cases:
            with self.subTest(reason):
                started = time.monotonic()
                # A long watch: the refusal must come before it, not at its end.
                done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "viewer.py"), "--duration", "60",
                                       "--quiet", "--out", out], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2)
                self.assertLess(time.monotonic() - started, 20)
                self.assertIn("--out: ", done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        # A folder still to be made is made, at once.
        fresh = os.path.join(self.dir, "new", "deeper")
        self.assertEqual(viewer.check_out(fresh), fresh)
        self.assertTrue(os.path.isdir(fresh))

    def test_a_signal_while_drawing_stops_the_viewer(self):
        import signal
        from unittest import mock

        def slow_drawing(*args):
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(30)
            self.fail("the signal did not stop the drawing")

        env = {"CORVANE_MSG_DIR": os.path.join(self.dir, "m"), "CORVANE_PARAMS_DIR": os.path.join(self.dir, "p")}
        saved = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM)}
        self.addCleanup(lambda: [signal.signal(sig, handler) for sig, handler in saved.items()])
        with mock.patch.dict(os.environ, env), mock.patch.object(mapdraw, "write_pictures", slow_drawing):
            started = time.monotonic()
            status = viewer.main(["--duration", "0.2", "--quiet", "--out", self.dir])
        self.assertEqual(status, 1)
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "nav_view.png")))

if __name__ == "__main__":
    unittest.main()
