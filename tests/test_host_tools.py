"""The viewer's map picture: the scene it draws and both picture formats."""

import os
import shutil
import struct
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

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


class MapPictureTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-view-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_scene_shows_route_position_maneuver_and_destination(self):
        view = viewer.View()
        for lon in (11.5754, 11.5755):
            view.add(render_state(lon=lon))
        self.assertEqual(view.trail, [(48.1377, 11.5754), (48.1377, 11.5755)])
        scene = viewer.build_scene(view)
        svg = ET.fromstring(mapdraw.to_svg(scene))
        kinds = [el.tag.split("}")[1] for el in svg]
        self.assertIn("polyline", kinds)
        self.assertIn("polygon", kinds)  # the position arrow and the flag
        texts = " ".join(el.text or "" for el in svg if el.tag.endswith("text"))
        self.assertIn("turn slight left", texts)
        self.assertIn("received: 2", texts)

        (width, height), raw = png_pixels(mapdraw.to_png(scene))
        self.assertEqual((width, height), (scene.width, scene.height))
        self.assertEqual(len(raw), height * (1 + 3 * width))
        colours = {raw[i:i + 3] for y in range(height) for i in range(y * (1 + 3 * width) + 1, (y + 1) * (1 + 3 * width), 3)}
        for colour in ("#2a62c9", "#1b7f3b", "#f28c28", "#d62828"):
            with self.subTest(colour=colour):
                self.assertIn(bytes(mapdraw._rgb(colour)), colours)

    def test_pictures_are_written_even_without_messages(self):
        how = mapdraw.write_pictures(viewer.build_scene(viewer.View()), os.path.join(self.dir, "v.svg"), os.path.join(self.dir, "v.png"))
        self.assertTrue(how)
        ET.parse(os.path.join(self.dir, "v.svg"))
        with open(os.path.join(self.dir, "v.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_inactive_state_draws_no_position(self):
        view = viewer.View()
        view.add(render_state(active=False))
        self.assertEqual(view.trail, [])
        svg = ET.fromstring(mapdraw.to_svg(viewer.build_scene(view)))
        arrows = [el for el in svg if el.tag.endswith("polygon") and el.get("fill") == "#1b7f3b"]
        self.assertEqual(arrows, [])


if __name__ == "__main__":
    unittest.main()
