"""The own-inputs example of README.md and tools/README.md tells one story: the car's position,
heading and speed, the route, the next maneuver's distance and direction and the trip left agree
with each other, and `param put` takes the route."""

import json
import math
import os
import re
import unittest

from corvane import cli

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
M_PER_DEG_LAT = 111_320.0
RIGHT, LEFT = 2, 1


def example(path):
    """The route, the GPS fields and the cvNavState fields of the file's example."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    route = json.loads(re.search(r"echo '(\{.*?\})'", text, re.S).group(1))
    joined = text.replace("\\\n", " ")

    def fields(service):
        line = re.search(r"tools/corvane pub %s (.*)" % service, joined).group(1)
        return {k: v for k, v in (word.split("=", 1) for word in line.split() if "=" in word)}
    return route, fields("gpsLocation"), fields("cvNavState")


def metres(a, b):
    k = math.cos(math.radians((a[0] + b[0]) / 2))
    return math.hypot((b[1] - a[1]) * k, b[0] - a[0]) * M_PER_DEG_LAT


def bearing(a, b):
    k = math.cos(math.radians((a[0] + b[0]) / 2))
    return math.degrees(math.atan2((b[1] - a[1]) * k, b[0] - a[0])) % 360


class ReadmeExampleTest(unittest.TestCase):
    def test_the_example_agrees_with_itself(self):
        for name in ("README.md", os.path.join("tools", "README.md")):
            with self.subTest(name):
                route, gps, nav = example(os.path.join(SOURCE_DIR, name))
                cli.check_setting("NavigationRoute", json.dumps(route).encode())
                line = [tuple(p) for p in route["routePolylineSimplified"]]
                car = (float(gps["latitude"]), float(gps["longitude"]))
                turn = (route["nextManeuverLatitude"], route["nextManeuverLongitude"])
                self.assertEqual(line[-1], (route["destinationLatitude"], route["destinationLongitude"]))
                self.assertIn(turn, line)
                at = line.index(turn)
                self.assertTrue(0 < at < len(line) - 1, "the maneuver is a bend of the route")
                # The car is on the segment that leads to the maneuver, heading along it.
                a, b = line[at - 1], line[at]
                self.assertAlmostEqual(metres(a, car) + metres(car, b), metres(a, b), delta=1.0)
                self.assertAlmostEqual((float(gps["bearingDeg"]) - bearing(a, b) + 180) % 360 - 180, 0, delta=5)
                to_turn = metres(car, turn)
                self.assertAlmostEqual(float(nav["nextManeuverDistance"]), to_turn, delta=3.0)
                change = (bearing(turn, line[at + 1]) - bearing(a, b) + 180) % 360 - 180
                self.assertEqual(int(nav["nextManeuverDirection"]), RIGHT if change > 0 else LEFT)
                left = to_turn + sum(metres(p, q) for p, q in zip(line[at:], line[at + 1:]))
                self.assertAlmostEqual(float(nav["distanceRemaining"]), left, delta=3.0)
                self.assertAlmostEqual(float(nav["timeRemaining"]), left / float(gps["speed"]), delta=1.5)


if __name__ == "__main__":
    unittest.main()
