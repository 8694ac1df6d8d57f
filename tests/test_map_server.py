"""The live map view's server and the design rules it shares with the end picture."""

import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import urllib.parse

from corvane.common.params import Params
from corvane.plexan import messaging

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import mapdesign  # noqa: E402
import mapserver  # noqa: E402

TIMEOUT_S = 20.0


class StateEventTest(unittest.TestCase):
    def test_the_event_adds_the_fix_the_street_and_the_trip(self):
        record = messaging.new_message("cvNavRenderState", active=True).cvNavRenderState
        nav = messaging.new_message("cvNavState", nextManeuverStreet="Ludwigstrasse", distanceRemaining=229.0,
                                    timeRemaining=29.0).cvNavState
        no_trip = messaging.new_message("cvNavState", distanceRemaining=math.nan, timeRemaining=-1.0).cvNavState
        unset = messaging.new_message("cvNavState", nextManeuverStreet="A").cvNavState  # 0: the fields' unset value
        cases = [
            # gps fix, nav state, the service's reason, what the event holds
            (None, None, None, {"gpsFix": None, "street": None, "distanceRemaining": None, "timeRemaining": None,
                                "inactiveReason": None}),
            (True, nav, "", {"gpsFix": True, "street": "Ludwigstrasse", "distanceRemaining": 229.0, "timeRemaining": 29.0,
                             "inactiveReason": None}),
            (False, no_trip, None, {"gpsFix": False, "street": None, "distanceRemaining": None, "timeRemaining": None}),
            (True, unset, "no GPS fix yet on gpsLocation", {"street": "A", "distanceRemaining": None, "timeRemaining": None,
                                                             "inactiveReason": "no GPS fix yet on gpsLocation"}),
        ]
        for gps_fix, nav_state, reason, want in cases:
            with self.subTest(gps_fix=gps_fix, nav=nav_state is not None, reason=reason):
                doc = json.loads(mapserver.state_event(record, time.monotonic_ns(), 8.0, gps_fix, nav_state,
                                                       nav_state is not None, reason))
                self.assertEqual({key: doc[key] for key in want}, want)
                self.assertTrue(doc["active"])


class DesignRulesTest(unittest.TestCase):
    def test_distance_is_rounded_as_navigation_shows_it(self):
        for metres, text in [(0.0, "0 m"), (2.4, "0 m"), (2.5, "5 m"), (47.0, "45 m"), (97.4, "95 m"), (97.5, "100 m"),
                             (104.0, "100 m"), (255.0, "260 m"), (994.0, "990 m"), (995.0, "1.0 km"),
                             (1249.0, "1.2 km"), (1250.0, "1.3 km"), (9949.0, "9.9 km"), (9950.0, "10 km"),
                             (123456.0, "123 km"), (40_000_000.0, "40000 km"), (-1.0, ""), (math.nan, ""),
                             (math.inf, ""), (None, ""), (True, ""), (1e308, ""), (mapdesign.MAX_DISTANCE_M * 1.01, "")]:
            with self.subTest(metres=metres):
                self.assertEqual(mapdesign.format_distance(metres), text)

    def test_speed_is_unknown_out_of_its_range(self):
        for mps, text in [(0.0, "0 km/h"), (8.0, "29 km/h"), (mapdesign.MAX_SPEED_MPS, "540 km/h"),
                          (mapdesign.MAX_SPEED_MPS + 1, ""), (1e308, ""), (math.inf, ""), (-0.1, ""), (math.nan, ""), (None, "")]:
            with self.subTest(mps=mps):
                self.assertEqual(mapdesign.format_speed(mps), text)

    def test_instruction_and_icon_for_each_maneuver(self):
        for kind, code, text, icon in [
            ("turn", 1, "Turn left", "left"), ("turn", 2, "Turn right", "right"),
            ("turn", 3, "Continue straight", "straight"), ("turn", 4, "Turn slight left", "slightLeft"),
            ("turn", 7, "Turn sharp right", "sharpRight"), ("turn", 8, "Make a U-turn", "uturn"),
            ("fork", 5, "Keep slight right", "slightRight"), ("roundabout", 2, "At the roundabout, go right", "roundabout"),
            ("arrive", 0, "Arrive at destination", "arrive"), ("turn", 0, "Turn", "straight"),
            ("ramp", 1, "Ramp left", "left"), ("turn", 99, "Turn", "straight"),
        ]:
            with self.subTest(kind=kind, code=code):
                self.assertEqual(mapdesign.instruction(kind, code), text)
                self.assertEqual(mapdesign.icon_name(kind, code), icon)
                self.assertIn(icon, mapdesign.ICONS)

    def test_route_ahead_starts_at_the_position(self):
        route = [(48.1370, 11.5750), (48.1380, 11.5750), (48.1380, 11.5770)]
        for what, pos, behind_len, ahead in [
            ("on the first leg", (48.1375, 11.5750), 2, [(48.1375, 11.5750), (48.1380, 11.5750), (48.1380, 11.5770)]),
            ("past the corner", (48.1380, 11.5760), 3, [(48.1380, 11.5760), (48.1380, 11.5770)]),
            ("a little beside the route", (48.1375, 11.57503), 2, [(48.1375, 11.57503), (48.1380, 11.5750), (48.1380, 11.5770)]),
            ("far off the route", (48.2000, 11.6000), 0, route),
            ("no position", None, 0, route),
        ]:
            with self.subTest(what):
                behind, got = mapdesign.route_split(route, pos)
                self.assertEqual(len(behind), behind_len)
                self.assertEqual(got, ahead)

    def test_design_is_plain_json(self):
        doc = json.loads(mapdesign.design_json(noDataAfterS=2.0))
        self.assertEqual(doc["noDataAfterS"], 2.0)
        self.assertEqual(set(doc["iconByDirection"].values()) | set(doc["iconByType"].values()), set(doc["icons"]))


def read_head(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            break
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines[0] else 0
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return status, headers, rest


def server_address(line):
    """(port, token) from the map server's first line, its page's address."""
    url = urllib.parse.urlsplit(line.split(" at ", 1)[1].strip())
    return url.port, urllib.parse.parse_qs(url.query)["token"][0]


class EventReader:
    """An /events client reading on its own thread."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
        self.sock.sendall(b"GET /events?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % token.encode())
        self.status, self.headers, self.buf = read_head(self.sock)
        self.events = []
        self.ended = threading.Event()  # the server closed the stream (or this end did)
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        buf = self.buf
        while True:
            while b"\n\n" in buf:
                frame, buf = buf.split(b"\n\n", 1)
                fields = {}
                for line in frame.decode("utf-8").split("\n"):
                    if line and not line.startswith(":"):
                        name, _, value = line.partition(":")
                        fields[name] = value[1:] if value.startswith(" ") else value
                if "data" in fields:
                    with self.cond:
                        self.events.append((int(fields["id"]), json.loads(fields["data"]), time.monotonic()))
                        self.cond.notify_all()
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
        self.ended.set()

    def wait_for(self, predicate, timeout=TIMEOUT_S):
        with self.cond:
            if not self.cond.wait_for(lambda: any(predicate(e) for e in self.events), timeout):
                raise AssertionError("no matching event within %.0f s; got %d events" % (timeout, len(self.events)))
            return next(e for e in self.events if predicate(e))

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the reading thread, which close alone does not
        except OSError:
            pass
        self.sock.close()


class MapServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tw-map-", dir="/tmp")
        cls.msg_dir = os.path.join(cls.dir, "m")
        env = dict(os.environ, CORVANE_MSG_DIR=cls.msg_dir, CORVANE_PARAMS_DIR=os.path.join(cls.dir, "p"))
        Params(env["CORVANE_PARAMS_DIR"])
        cls.proc = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "tools", "mapserver.py"), "--port", "0"],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        if "http://" not in line:
            cls.proc.kill()
            raise AssertionError("map server did not start: %r %s" % (line, cls.proc.stderr.read()))
        cls.port, cls.token = server_address(line)
        cls.pm = messaging.PubMaster(["cvNavRenderState", "gpsLocation"], cls.msg_dir)
        cls.n = 0

    @classmethod
    def tearDownClass(cls):
        cls.pm.close()
        cls.proc.terminate()
        try:
            cls.proc.wait(timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
        cls.proc.stdout.close()
        cls.proc.stderr.close()
        shutil.rmtree(cls.dir, True)

    def admitted_stream(self, points=3):
        """An /events reader once the server admits it. A stream whose client went away or stopped
        reading gives up its slot at its next send (a state, or the heartbeat), so a newcomer may
        meet a full house for a moment; states are published meanwhile to bring those sends on."""
        deadline = time.monotonic() + TIMEOUT_S
        while True:
            reader = EventReader(self.port, self.token)
            if reader.status != 503 or time.monotonic() > deadline:
                self.addCleanup(reader.close)
                return reader
            reader.close()
            self.publish(points=points)
            time.sleep(0.1)

    def publish(self, points=3, **fields):
        type(self).n += 1
        values = dict(active=True, bearingDeg=float(self.n % 360), zoomHint=16.4, currentLatitude=48.1375, currentLongitude=11.5755)
        values.update(fields)
        msg = messaging.new_message("cvNavRenderState", **values)
        for i, p in enumerate(msg.cvNavRenderState.init("routePolylineSimplified", points)):
            p.latitude, p.longitude = 48.137 + i * 1e-6, 11.575
        self.pm.send("cvNavRenderState", msg)
        return self.n

    def request(self, raw, read=True):
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT_S) as sock:
            sock.sendall(raw)
            status, headers, body = read_head(sock)
            if read:
                while len(body) < int(headers.get("content-length", 0)):
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    body += chunk
            return status, headers, body

    def get(self, path, host="127.0.0.1", method="GET", token=True):
        if token:
            path += ("&" if "?" in path else "?") + "token=" + self.token
        return self.request(("%s %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (method, path, host)).encode())

    def test_serves_the_page_its_files_and_the_design(self):
        page = ('src="/map.js?token=%s"' % self.token).encode()
        for path, ctype, needle in [("/", "text/html", page), ("/map.js", "text/javascript", b"EventSource"),
                                    ("/map.css", "text/css", b".banner"), ("/design.json", "application/json", b'"icons"'),
                                    ("/?mode=heading", "text/html", b"<svg")]:
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertTrue(headers["content-type"].startswith(ctype))
                self.assertIn(needle, body)
                self.assertIn("script-src 'self'", headers["content-security-policy"])
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertNotIn("access-control-allow-origin", headers)
        status, headers, body = self.get("/", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertGreater(int(headers["content-length"]), 0)
        # The page fetches nothing from elsewhere (the SVG namespace name is no address), and
        # without tiles its images come from nowhere else either.
        self.assertIn("img-src 'self' data:;", headers["content-security-policy"])
        for path in ("/", "/map.js", "/map.css"):
            text = self.get(path)[2].decode().replace("http://www.w3.org/2000/svg", "")
            self.assertNotRegex(text, r"(https?:)?//[a-z0-9.-]+\.[a-z]{2,}|url\(|@import")

    def test_hostile_requests_get_nothing_but_their_refusal(self):
        t = self.token
        big = "GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: %s\r\n\r\n" % (t, "a" * 9000)
        many = "GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (t, "".join("X-%d: 1\r\n" % i for i in range(80)))
        cases = [
            ("GET /../etc/passwd?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            ("GET /%2e%2e/%2e%2e/etc/passwd?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            ("GET /map.js/../../mapserver.py?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            ("GET //etc/passwd?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            ("GET /index.html?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            ("GET /mapview/map.js?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            # Tiles are served only by their numbers, and only with a tile folder (none here).
            ("GET /tiles/1/0/0.png?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            ("GET /tiles/1/0/../../../etc/passwd?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            ("GET http://attacker.example/?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403),
            ("GET https://127.0.0.1/?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
            ("GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
            ("POST /?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd", 405),
            ("GET /?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n", 413),
            ("GET /?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413),
            (big, 431),
            (many, 431),
            ("GET /?token=T HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403),
            ("GET /?token=T HTTP/1.1\r\n\r\n", 403),
            ("GET /?token=T HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505),
            ("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400),
            ("GET /\x00?token=T HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
        ]
        for raw, want in cases:
            with self.subTest(request=raw[:50]):
                status, headers, body = self.request(raw.replace("token=T", "token=" + t).encode("latin-1"))
                self.assertEqual(status, want)
                self.assertLess(len(body), 100)
        for host in ("localhost:8765", "127.0.0.1", "[::1]:8765", "LOCALHOST"):
            with self.subTest(host=host):
                self.assertEqual(self.get("/design.json", host=host)[0], 200)
        # The absolute form of the target, with its own allowed authority.
        for target in ("http://127.0.0.1/design.json?token=T", "HTTP://localhost:8765/design.json?x=1&token=T"):
            with self.subTest(target=target):
                target = target.replace("token=T", "token=" + t)
                status, _, body = self.request(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
                self.assertEqual((status, b'"icons"' in body), (200, True))
        self.assertEqual(self.request(b"GET http://127.0.0.1?token=%s HTTP/1.1\r\n\r\n" % t.encode(), read=False)[0], 200)

    def test_every_route_asks_for_the_token(self):
        t = self.token
        wrong = [None, "", t[:-1], t + "x", t.upper() if t.upper() != t else t.lower(), "%s&token=" % t[:-1]]
        for path in ("/", "/map.js", "/map.css", "/design.json", "/events", "/tiles/1/0/0.png", "/nothing"):
            for token in wrong:
                with self.subTest(path=path, token=token):
                    target = path if token is None else "%s?token=%s" % (path, token)
                    status, headers, body = self.get(target, token=False)
                    self.assertEqual(status, 403)
                    self.assertNotIn(t.encode(), body)
                    self.assertIn(b"open the address", body)
        # Another parameter of that name does not stand in for it.
        self.assertEqual(self.get("/?tokens=%s&xtoken=%s" % (t, t), token=False)[0], 403)
        self.assertEqual(self.get("/?mode=heading&token=%s" % t, token=False)[0], 200)
        # Nobody else can read it off the process: it is in no argument.
        with open("/proc/%d/cmdline" % self.proc.pid, "rb") as f:
            self.assertNotIn(t.encode(), f.read())

    def test_no_state_ends_the_server(self):
        reader = self.admitted_stream()

        def envelope(mono):
            return ('{"v":1,"service":"cvNavRenderState","logMonoTime":%s,"valid":true,"data":{"active":true,'
                    '"nextManeuverType":"bad"}}' % mono).encode()

        bad = [envelope("1" * 401), envelope(str(2**63)), envelope("-1e400"),
               messaging.encode(messaging.new_message("cvNavRenderState", active=True, currentLongitude=1e13,
                                                      zoomHint=math.inf, bearingDeg=math.nan, nextManeuverType="bad"))]
        for frame in bad:
            self.pm._endpoints["cvNavRenderState"].sock.send(frame)  # past the publisher's checks
            time.sleep(0.15)
        deadline = time.monotonic() + TIMEOUT_S
        while not any(e[1]["nextManeuverType"] == "after-bad" for e in reader.events):
            self.assertIsNone(self.proc.poll(), "the map server ended")
            self.assertLess(time.monotonic(), deadline)
            self.publish(nextManeuverType="after-bad")
            time.sleep(0.1)
        self.assertIsNone(self.proc.poll())

    def test_a_client_that_dribbles_its_request_is_cut_off(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT_S) as sock:
            started = time.monotonic()
            sock.sendall(b"GET / HTTP/1.1\r\n")
            status = 0
            while time.monotonic() - started < mapserver.HEAD_TIMEOUT_S + 5:
                try:
                    sock.sendall(b"X: 1\r\n")
                except OSError:
                    break
                sock.settimeout(0.5)
                try:
                    data = sock.recv(100)
                except socket.timeout:
                    continue
                status = int(data.split(b" ")[1]) if data else 0
                break
            self.assertEqual(status, 408)
            self.assertLess(time.monotonic() - started, mapserver.HEAD_TIMEOUT_S + 2)

    def test_events_carry_each_state_and_stalled_clients_hold_nothing_up(self):
        good = self.admitted_stream()
        self.assertEqual(good.status, 200)
        self.assertEqual(good.headers["content-type"], "text/event-stream")
        deadline = time.monotonic() + TIMEOUT_S
        # Until the subscription is up and this test's own state came through (the first event
        # may be the newest state of an earlier test, handed to a page on connecting).
        while not any(e[1].get("nextManeuverType") == "turn" for e in good.events) and time.monotonic() < deadline:
            self.pm.send("gpsLocation", messaging.new_message("gpsLocation", hasFix=True, speed=8.5))
            self.publish(nextManeuverType="turn", nextManeuverDirection=2, nextManeuverDistance=80.0)
            time.sleep(0.1)
        # The first may be the newest state of an earlier test, handed to a page on connecting.
        seq, state, _ = good.wait_for(lambda e: e[1]["nextManeuverType"] == "turn")
        self.assertEqual(state["nextManeuverType"], "turn")
        self.assertEqual(state["nextManeuverDirection"], 2)
        self.assertEqual(len(state["routePolylineSimplified"]), 3)
        fields = set(messaging.new_message("cvNavRenderState").cvNavRenderState.to_dict())
        added = {"publishedMs", "speed", "gpsFix", "navFresh", "street", "distanceRemaining", "timeRemaining", "inactiveReason"}
        self.assertEqual(set(state) - added, fields)
        self.assertLess(abs(state["publishedMs"] - time.time() * 1000), 5000)
        self.assertIn(state["speed"], (None, 8.5))

        # Numbers JSON cannot carry go as null rather than holding the state back.
        self.publish(zoomHint=math.nan, nextManeuverDistance=math.inf, nextManeuverType="nan-test")
        _, state, _ = good.wait_for(lambda e: e[1]["nextManeuverType"] == "nan-test")
        self.assertEqual((state["zoomHint"], state["nextManeuverDistance"]), (None, None))

        # Readers that never read, with large states: the server's buffers to them fill up.
        stalled = []
        for _ in range(4):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET /events?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.token.encode())
            stalled.append(s)
            self.addCleanup(s.close)
        delays = []
        for _ in range(15):
            n = self.publish(points=3000, zoomHint=17.2)
            sent = time.monotonic()
            _, state, got = good.wait_for(lambda e, n=n: e[1]["bearingDeg"] == float(n % 360), timeout=5.0)
            delays.append(got - sent)
            time.sleep(0.2)
        self.assertLess(max(delays), 1.0, delays)
        # Ids grow with each state.
        ids = [e[0] for e in good.events]
        self.assertEqual(ids, sorted(ids))

    def test_clients_that_read_nothing_or_send_nothing_lock_nobody_out(self):
        stop = threading.Event()
        stalled, idle = [], []

        def stall():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET /events?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.token.encode())
            return s

        def keep_idle():
            # Connections that never send a byte, each made again as soon as it is closed.
            while not stop.is_set():
                for i, s in enumerate(idle):
                    s.settimeout(0)
                    try:
                        closed = s.recv(4096) == b""
                    except BlockingIOError:
                        closed = False
                    except OSError:
                        closed = True
                    if closed:
                        s.close()
                        idle[i] = socket.create_connection(("127.0.0.1", self.port))
                time.sleep(0.02)

        try:
            for _ in range(mapserver.MAX_STREAMS):
                stalled.append(stall())
            for _ in range(mapserver.MAX_CONNECTIONS + 6):
                idle.append(socket.create_connection(("127.0.0.1", self.port)))
            keeper = threading.Thread(target=keep_idle, daemon=True)
            keeper.start()
            for _ in range(10):  # large states fill what the stalled streams do not read
                self.publish(points=3000)
                time.sleep(0.1)
            pages = [self.get("/")[0] for _ in range(20)]
            self.assertEqual(pages, [200] * 20)
            reader = self.admitted_stream(points=3000)
            self.assertEqual(reader.status, 200)
            deadline = time.monotonic() + TIMEOUT_S
            while not reader.events:
                self.assertLess(time.monotonic(), deadline, "the new stream got no state")
                self.publish(points=3000)
                time.sleep(0.1)
        finally:
            stop.set()
            for s in stalled + idle:
                s.close()

    def test_a_client_at_the_cap_gives_up_its_own_oldest_stream(self):
        held = []
        try:
            # Streams of other tests may still be winding down: a full house is reached either way.
            for _ in range(mapserver.MAX_STREAMS + 1):
                held.append(EventReader(self.port, self.token))
            self.assertEqual({r.status for r in held}, {200})
            self.assertTrue(held[0].ended.wait(TIMEOUT_S), "the oldest stream was kept")
            self.assertFalse(held[-1].ended.is_set())
            self.assertEqual(self.get("/design.json")[0], 200)
            deadline = time.monotonic() + TIMEOUT_S
            while not held[-1].events:
                self.assertLess(time.monotonic(), deadline, "the newest stream got no state")
                self.publish()
                time.sleep(0.1)
        finally:
            for r in held:
                r.close()


class TokenTest(unittest.TestCase):
    def test_a_fresh_token_each_start_unless_one_is_given(self):
        made = {mapserver.make_token({}) for _ in range(20)}
        self.assertEqual(len(made), 20)
        for token in made:
            self.assertRegex(token, r"^[A-Za-z0-9_-]{32}$")  # 192 random bits
        given = "A-b_" * 4
        self.assertEqual(mapserver.make_token({mapserver.TOKEN_ENV: given}), given)
        for bad in ("", "short", "x" * 129, "a b c d e f g h i j", "token=abcdefghijklmnop", "\u00e9" * 20):
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    mapserver.make_token({mapserver.TOKEN_ENV: bad})


class TileSourceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-tiles-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def tile(self, folder, z, x, y, data=b"\x89PNG tile", ext="png"):
        os.makedirs(os.path.join(folder, str(z), str(x)), exist_ok=True)
        path = os.path.join(folder, str(z), str(x), "%d.%s" % (y, ext))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_a_bad_source_is_refused_with_its_reason(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(os.path.join(empty, "3", "1"))
        self.tile(empty, 3, 1, 2, ext="gif")
        a_file = self.tile(self.dir, 1, 0, 0)
        for given, options, reason in [
            (os.path.join(self.dir, "missing"), {}, "is not a folder, nor a tile URL"),
            (a_file, {}, "is not a folder, nor a tile URL"),
            (empty, {}, "no tiles in"),
            ("https://tiles.example/{z}/{x}.png", {}, "holds each of {z}, {x} and {y} once"),
            ("https://tiles.example/{z}/{x}/{y}/{y}.png", {}, "holds each of {z}, {x} and {y} once"),
            ("https://tiles.example/{z}/{x}/{y}.png?k={key}", {}, "no braces but"),
            ("https://tiles.example/{z}/{x}/{y}.png?a='b'", {}, "no spaces or quotes"),
            ("https://user@tiles.example/{z}/{x}/{y}.png", {}, "without a user name"),
            ("https://tiles.example;script-src/{z}/{x}/{y}.png", {}, "names its host (and port)"),
            ("https://tiles.example/{z}/{x}/{y}.png", {"max_zoom": 30}, "--tiles-max-zoom must be"),
            ("https://tiles.example/{z}/{x}/{y}.png", {"attribution": "x" * 201}, "longer than 200"),
        ]:
            with self.subTest(given=given, options=options):
                with self.assertRaises(ValueError) as caught:
                    mapserver.TileSource(given, **options)
                self.assertIn(reason, str(caught.exception))
        # As the command says it: one line and status 2, no traceback.
        done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "mapserver.py"), "--tiles", empty],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertIn("no tiles in", done.stderr)
        self.assertNotIn("Traceback", done.stderr)

    def test_a_source_gives_the_page_its_template_zooms_and_credit(self):
        folder = os.path.join(self.dir, "tiles")
        for z in (12, 15):
            self.tile(folder, z, 1, 1)
        with open(os.path.join(folder, "attribution.txt"), "w") as f:
            f.write("\u00a9 the  tiles' makers\nsecond line\n")
        cases = [
            (folder, {}, {"url": "/tiles/{z}/{x}/{y}.png", "minZoom": 12, "maxZoom": 15, "attribution": "\u00a9 the tiles' makers"}, ""),
            (folder, {"attribution": "mine", "max_zoom": 14}, {"minZoom": 12, "maxZoom": 14, "attribution": "mine"}, ""),
            ("https://Tiles.Example:8443/{z}/{x}/{y}.png", {}, {"url": "https://Tiles.Example:8443/{z}/{x}/{y}.png",
             "minZoom": 0, "maxZoom": mapserver.URL_TILES_MAX_ZOOM, "attribution": "tiles: tiles.example"}, "https://tiles.example:8443"),
        ]
        for given, options, want, origin in cases:
            with self.subTest(given=given, options=options):
                source = mapserver.TileSource(given, **options)
                design = source.design()
                self.assertEqual({k: design[k] for k in want}, want)
                self.assertEqual(source.origin, origin)

    def test_a_folder_serves_only_its_regular_tiles_and_never_blocks(self):
        folder = os.path.join(self.dir, "tiles")
        self.tile(folder, 2, 1, 3, b"good")
        self.tile(folder, 2, 1, 0, b"x" * (mapserver.MAX_TILE_BYTES + 1))
        os.mkfifo(os.path.join(folder, "2", "1", "1.png"))
        os.makedirs(os.path.join(folder, "2", "1", "2.png"))
        os.makedirs(os.path.join(folder, "2", "0"))
        os.symlink(os.path.join(folder, "2", "1", "3.png"), os.path.join(folder, "2", "0", "0.png"))
        source = mapserver.TileSource(folder)
        for (z, x, y, ext), want in [
            ((2, 1, 3, "png"), b"good"), ((2, 0, 0, "png"), b"good"),
            ((2, 1, 0, "png"), None),  # over the size a tile may have
            ((2, 1, 1, "png"), None),  # a FIFO: not waited on
            ((2, 1, 2, "png"), None),  # a folder
            ((2, 1, 3, "jpg"), None),  # not the folder's kind
            ((2, 4, 3, "png"), None), ((2, 1, 4, "png"), None),  # past the zoom's tiles
            ((3, 1, 3, "png"), None), ((2, 9, 9, "png"), None),
        ]:
            with self.subTest(tile=(z, x, y, ext)):
                started = time.monotonic()
                self.assertEqual(source.read(z, x, y, ext), want)
                self.assertLess(time.monotonic() - started, 2.0)


class FakeSock:
    def __init__(self, name):
        self.name = name
        self.shut = False

    def fileno(self):
        return -1  # no queue to ask about

    def shutdown(self, how):
        self.shut = True

    def __repr__(self):
        return self.name


class SlotsTest(unittest.TestCase):
    def test_a_newcomer_takes_from_the_client_holding_the_most(self):
        # Held slots as (name, client, idle), oldest first; the newcomer's client; who gives way.
        cases = [
            ("another client holds all: its idle one goes first",
             [("a1", "A", False), ("a2", "A", True), ("a3", "A", False)], "B", "a2"),
            ("another client holds all, none idle: its oldest",
             [("a1", "A", False), ("a2", "A", False), ("a3", "A", False)], "B", "a1"),
            ("the newcomer's own client holds the most: one of its own, though another is idle",
             [("b1", "B", False), ("b2", "B", False), ("a1", "A", True)], "B", "b1"),
            ("equal shares: the newcomer's own",
             [("a1", "A", True), ("b1", "B", False), ("a2", "A", False), ("b2", "B", False)], "B", "b1"),
            ("of two clients holding the most, the one idle the longest",
             [("a1", "A", False), ("b1", "B", True), ("a2", "A", True), ("b2", "B", False), ("c1", "C", False)], "C", "b1"),
            ("a client with one slot keeps it against a newcomer with none",
             [("a1", "A", False), ("a2", "A", False), ("o1", "owner", False)], "B", "a1"),
        ]
        for what, held, newcomer, victim in cases:
            with self.subTest(what):
                slots = mapserver.Slots(len(held))
                socks = {}
                for name, client, idle in held:
                    socks[name] = FakeSock(name)
                    self.assertTrue(slots.take(socks[name], client, idle))
                    time.sleep(0.002)  # distinct times
                self.assertTrue(slots.take(FakeSock("new"), newcomer, False))
                self.assertEqual([n for n, sock in socks.items() if sock.shut], [victim])
                self.assertEqual(len(slots), len(held))
                self.assertIsNone(slots.client(socks[victim]))

    def test_a_local_peer_is_told_by_its_user(self):
        with socket.create_server(("127.0.0.1", 0)) as server:
            with socket.create_connection(server.getsockname()):
                conn, _ = server.accept()
                with conn:
                    self.assertEqual(mapserver.client_of(conn), ("uid", os.getuid()))


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv"),
                     "needs root and setpriv to act as another user")
class OtherUserTest(unittest.TestCase):
    """The map server of this user as another local user (nobody) meets it."""

    OTHER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

    @classmethod
    def setUpClass(cls):
        # An interpreter the other user may run (the suite's own may live in a private home).
        cls.python = None
        for candidate in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
            if candidate and subprocess.run(cls.OTHER + [candidate, "-c", "pass"], capture_output=True, cwd="/").returncode == 0:
                cls.python = candidate
                break
        if cls.python is None:
            raise unittest.SkipTest("no interpreter that user nobody can run")
        cls.dir = tempfile.mkdtemp(prefix="tw-map-user-", dir="/tmp")
        cls.msg_dir = os.path.join(cls.dir, "m")
        env = dict(os.environ, CORVANE_MSG_DIR=cls.msg_dir, CORVANE_PARAMS_DIR=os.path.join(cls.dir, "p"))
        env.pop(mapserver.TOKEN_ENV, None)
        Params(env["CORVANE_PARAMS_DIR"])
        cls.proc = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "tools", "mapserver.py"), "--port", "0"],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.port, cls.token = server_address(cls.proc.stdout.readline())
        cls.pm = messaging.PubMaster(["cvNavRenderState"], cls.msg_dir)
        cls.stop = threading.Event()
        cls.feeder = threading.Thread(target=cls.feed, daemon=True)
        cls.feeder.start()

    @classmethod
    def feed(cls):
        while not cls.stop.wait(0.1):
            msg = messaging.new_message("cvNavRenderState", active=True, currentLatitude=48.1375, currentLongitude=11.5755)
            for i, p in enumerate(msg.cvNavRenderState.init("routePolylineSimplified", 2000)):
                p.latitude, p.longitude = 48.137 + i * 1e-6, 11.575
            cls.pm.send("cvNavRenderState", msg)

    @classmethod
    def tearDownClass(cls):
        cls.stop.set()
        cls.feeder.join()
        cls.pm.close()
        cls.proc.terminate()
        cls.proc.wait(timeout=TIMEOUT_S)
        cls.proc.stdout.close()
        shutil.rmtree(cls.dir, True)

    def as_other(self, script, *args):
        """Runs `script` as user nobody; it prints "ready" once it holds what it is told to."""
        proc = subprocess.Popen(self.OTHER + [self.python, "-c", textwrap.dedent(script), str(self.port), *args], cwd="/",
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdin.close(), proc.stdout.close(), proc.stderr.close()))
        return proc

    def test_another_user_reads_nothing_without_the_token(self):
        proc = self.as_other(r"""
            import socket, sys
            port = int(sys.argv[1])
            try:
                with open("/proc/%s/cmdline" % sys.argv[2], "rb") as f:
                    print("cmdline", sys.argv[3].encode() in f.read())
            except OSError:
                print("cmdline", False)
            for target in ("/", "/events", "/design.json", "/events?token=", "/map.js?token=guess"):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
                    got = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                    print(target, got.split(b" ", 2)[1].decode(), b"latitude" in got)
        """, str(self.proc.pid), self.token)
        out, err = proc.communicate(timeout=TIMEOUT_S)
        self.assertEqual(proc.returncode, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "cmdline False")
        self.assertEqual([line.split()[1:] for line in lines[1:]], [["403", "False"]] * 5)

    def test_another_user_holding_every_slot_locks_this_user_out_of_nothing(self):
        # The worst case: a client of another user that has the token opens every stream and every
        # connection it can, reads its streams, and makes anew whatever the server closes.
        proc = self.as_other(r"""
            import select, socket, sys, time
            port, token = int(sys.argv[1]), sys.argv[2]
            def stream():
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(("GET /events?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % token).encode())
                return s
            streams = [stream() for _ in range(int(sys.argv[3]))]
            idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(int(sys.argv[4]))]
            print("ready", flush=True)
            while not select.select([sys.stdin], [], [], 0)[0]:
                for group, make in ((streams, stream), (idle, lambda: socket.create_connection(("127.0.0.1", port)))):
                    ready = select.select(group, [], [], 0.02)[0]
                    for s in ready:
                        try:
                            data = s.recv(1 << 16)
                        except OSError:
                            data = b""
                        if not data:
                            group[group.index(s)] = make()
                            s.close()
        """, self.token, str(mapserver.MAX_STREAMS + 4), str(mapserver.MAX_CONNECTIONS))
        self.assertEqual(proc.stdout.readline().strip(), "ready", proc.stderr.read() if proc.poll() is not None else "")
        time.sleep(1.0)
        pages = []
        for _ in range(10):
            with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT_S) as sock:
                sock.sendall(b"GET /design.json?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.token.encode())
                pages.append(read_head(sock)[0])
        self.assertEqual(pages, [200] * 10)
        reader = EventReader(self.port, self.token)
        self.addCleanup(reader.close)
        self.assertEqual(reader.status, 200)
        reader.wait_for(lambda e: e[1]["active"])
        # Held while the other user goes on: its own newcomers give way among themselves.
        time.sleep(2.0)
        self.assertFalse(reader.ended.is_set())
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
