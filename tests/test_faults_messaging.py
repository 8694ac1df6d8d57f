"""Faults of the messaging layer: each reproduced, each now held.

| Fault                                          | Before                                  | Now                                       |
|------------------------------------------------|-----------------------------------------|-------------------------------------------|
| one GPS frame over the subscriber's limit      | connection dropped for good, position   | refused by libzmq unread, subscriber      |
|                                                | frozen                                  | reconnects, next fix followed             |
| long nextManeuverType in cvNavState            | copied into a render state over the     | refused on receipt (text bound), the      |
|                                                | limit: every render subscriber cut off  | render state stays within its limit       |
| 60 MB frame of [] items once a second          | 3.4 s and 1.4 GB per frame, < 1 cycle/s | refused unparsed, 5 cycles/s              |
| ~1,100 idle connections, 1,024 files allowed   | libzmq aborts the service (SIGABRT)     | soft limit raised, idle peers timed out   |
| 1,100 peers greeted as SUB, never subscribing, | libzmq's accept asserts (EMFILE), exit  | at most 64 connections per endpoint, the  |
| 1,024 files at most (soft and hard)            | 134, no closing line                    | rest shut down at once; silent ones after |
|                                                |                                         | 5 s; 4.8 render states/s, exit 0          |
| socket file deleted, second service started    | both run, new subscribers reach the     | second refused (flock), first puts its    |
|                                                | second                                  | socket file back                          |
| two publishers started at the same moment      | both publish                            | exactly one                               |
| message over its schema's bounds at send       | sent, cutting off subscribers           | refused, logged and counted, not raised   |
| the last of a burst, sent while a reader reads | held back until the next message: the   | delivered (queues are not conflated)      |
|                                                | conflating queue gave the write up      |                                           |
| a subscriber that stops reading                | -                                       | bounded queue, newest again once it reads |
| GPS frames flooded at 600,000 a second         | update(0) drained until empty: up to    | at most a queue's length per call, the    |
|                                                | 4.1 s, 1.8-2.4 cycles/s (one flooding   | newest of them decoded: 5.1 cycles/s      |
|                                                | publisher here: 3.96 cycles/s)          |                                           |
| a peer subscribing 60 topics of 1 MiB          | 2.06 GB kept, 0.17 render states/s      | cut off at its first, 48 MB, 5/s          |
| a peer subscribing 500,000 distinct topics     | every one stored (1.99 GB)              | cut off at its first topic, each time     |
| logMonoTime of 401 digits                      | map server ended (OverflowError)        | refused on receipt: int64                 |
| NaN maneuver distance                          | NaN on the wire, not standard JSON      | "NaN" text in a float's place, read back  |
| NaN or infinite distance in cvNavState         | the service published every cycle (50   | refused at the publisher (counted, one    |
|                                                | states in 10 s, not 5)                  | log line per 10 s), rejected on receipt   |
| lock file deleted, second service started      | both serve the endpoint                 | second refused (live socket), first takes |
|                                                |                                         | its lock again; a stolen one ends it      |
"""

import io
import json
import math
import os
import resource
import shutil
import socket
import subprocess
import struct
import sys
import tempfile
import threading
import time
import tracemalloc
import unittest
from unittest import mock

import messaging_faults as faults
from harness.proc_status import status_kib
from corvane.plexan import messaging, transport
from corvane.plexan.schema import BOUNDS, MANEUVER_TYPE_CHARS, ROUTE_POLYLINE_POINTS, SERVICES, STRUCTS, list_element

WAIT_S = 20.0


def temp_dir(test):
    path = tempfile.mkdtemp(prefix="tw-fm-", dir="/tmp")  # short: ipc paths are limited
    test.addCleanup(shutil.rmtree, path, True)
    return path


def worst_record(struct):
    """The record of `struct` that encodes to the most bytes its bounds allow."""
    worst = {"bool": False, "int32": -(2**31), "int64": -(2**63), "float64": -2.2250738585072014e-308}
    data = {}
    for name, type_name in STRUCTS[struct]:
        element = list_element(type_name)
        if element is not None:
            data[name] = [worst_record(element)] * BOUNDS[struct][name]
        elif type_name == "text":
            data[name] = "\U0001f600" * BOUNDS[struct][name]
        else:
            data[name] = worst[type_name]
    return data


def largest_frame(service):
    """The largest frame of `service` within its bounds."""
    struct = SERVICES[service][0]
    return messaging.encode(messaging.Event(service, messaging.Struct.from_dict(struct, worst_record(struct)),
                                            log_mono_time=-(2**63), valid=False))


def wait_for(test, sm, service, predicate, publish):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        publish()
        sm.update(50)
        if sm.updated[service] and predicate(sm[service]):
            return sm[service]
    test.fail("no matching %s message within %.0f s; counts: %s" % (service, WAIT_S, messaging.stats()))


class ServiceUnderFaultsTest(unittest.TestCase):
    """Each fault against the service as a process: afterwards it is alive and follows its inputs."""

    def test_the_service_holds_under_each_fault(self):
        for fault in faults.FAULTS:
            with self.subTest(fault.__name__):
                figures = faults.run_fault(fault, temp_dir(self))
                self.assertTrue(figures["alive"], figures)
                self.assertEqual(figures["status"], 0, figures)
                self.assertIsNotNone(figures["follow_s"], figures)
                # The figures of a 60 MB frame parsed once a second: 1.4 GB. Not judged under the
                # sanitizers, which hold freed blocks back for a while.
                if not os.environ.get("TARROWIND_SANITIZER"):
                    self.assertLess(figures["peak_rss_kib"], 200 * 1024, figures)
                if "open_files_after" in figures:
                    self.assertLess(figures["open_files_after"], 200, figures)
                if "second_kept_running" in figures:
                    self.assertFalse(figures["second_kept_running"], figures)
                    self.assertIsNotNone(figures["late_subscriber_s"], figures)

    def test_a_long_route_is_thinned_into_a_frame_that_fits(self):
        from corvane_private.wayfold import runtime_common

        # The render state's bound leaves room over what the navigation helpers publish.
        self.assertLessEqual(runtime_common.MAX_ROUTE_POINTS, ROUTE_POLYLINE_POINTS)
        root = temp_dir(self)
        service = faults.started_service(root)
        route = [[48.0 + i * 1e-6, 11.0 + i * 1e-6] for i in range(200_000)]
        service.params.put("NavigationRoute", json.dumps({"routePolylineSimplified": route}))
        feed = faults.Feed(service.msg_dir)
        self.addCleanup(feed.close)
        self.addCleanup(service.stop)
        service.start()
        took = feed.wait_for(lambda r: len(r.routePolylineSimplified) == runtime_common.MAX_ROUTE_POINTS,
                             service=service, timeout=WAIT_S)
        self.assertIsNotNone(took, service.stderr())


class FrameLimitTest(unittest.TestCase):
    def test_the_largest_record_within_bounds_fills_its_frame_exactly(self):
        for service in SERVICES:
            with self.subTest(service):
                frame = largest_frame(service)
                self.assertEqual(len(frame), messaging.max_frame_bytes(service))
                self.assertEqual(messaging.decode(frame, service).which(), service)
        self.assertLess(messaging.max_frame_bytes("gpsLocation"), 2048)  # a fix is small
        self.assertLess(messaging.max_frame_bytes("cvNavRenderState"), 2 * 1024 * 1024)

    def test_a_copied_maneuver_type_fits_the_render_state(self):
        self.assertEqual(BOUNDS["NavState"]["nextManeuverType"], MANEUVER_TYPE_CHARS)
        self.assertEqual(BOUNDS["NavRenderState"]["nextManeuverType"], MANEUVER_TYPE_CHARS)
        nav = messaging.new_message("cvNavState", nextManeuverType="\U0001f600" * MANEUVER_TYPE_CHARS).cvNavState
        render = messaging.new_message("cvNavRenderState").cvNavRenderState
        render.nextManeuverType = nav.nextManeuverType

    def test_texts_are_bounded_where_they_are_built(self):
        cases = [
            ("cvNavState", "nextManeuverType", MANEUVER_TYPE_CHARS),
            ("cvNavState", "nextManeuverStreet", BOUNDS["NavState"]["nextManeuverStreet"]),
            ("gpsLocation", "source", BOUNDS["GpsLocationData"]["source"]),
        ]
        for service, field, limit in cases:
            with self.subTest(field=field):
                record = getattr(messaging.new_message(service), service)
                setattr(record, field, "x" * limit)
                with self.assertRaisesRegex(ValueError, r"%s: text of %d characters is longer than the %d allowed"
                                            % (field, limit + 1, limit)):
                    setattr(record, field, "x" * (limit + 1))
                self.assertEqual(getattr(record, field), "x" * limit)

    def test_a_message_over_its_bounds_is_refused_before_sending_and_not_raised(self):
        directory = temp_dir(self)
        pm = messaging.PubMaster(["cvNavRenderState"], directory)
        self.addCleanup(pm.close)
        log = io.StringIO()
        self.enterContext(mock.patch.object(transport, "_log", transport._Throttled(10.0)))
        self.enterContext(mock.patch.object(messaging.cloudlog, "_stream", log))
        too_long = messaging.new_message("cvNavRenderState")
        too_long.cvNavRenderState.init("routePolylineSimplified", ROUTE_POLYLINE_POINTS + 1)
        refused = messaging.stats()["refused"].get("cvNavRenderState", 0)
        sent = messaging.stats()["sent"].get("cvNavRenderState", 0)
        for dat in (too_long, too_long, b"x" * (messaging.max_frame_bytes("cvNavRenderState") + 1)):
            self.assertIs(pm.send("cvNavRenderState", dat), False)
        counts = messaging.stats()
        self.assertEqual(counts["refused"]["cvNavRenderState"], refused + 3)
        self.assertEqual(counts["sent"].get("cvNavRenderState", 0), sent)
        lines = [json.loads(line) for line in log.getvalue().splitlines()]
        self.assertEqual(len(lines), 1, lines)  # a repeat within the interval is counted, not logged
        self.assertEqual(lines[0]["msg"], "messaging: message refused before sending")
        self.assertIn("20001 entries, more than the 20000 allowed", lines[0]["reason"])
        at_bound = messaging.new_message("cvNavRenderState")
        at_bound.cvNavRenderState.init("routePolylineSimplified", ROUTE_POLYLINE_POINTS)
        self.assertIs(pm.send("cvNavRenderState", at_bound), True)


class DecodeBoundsTest(unittest.TestCase):
    def frame(self, service, data, tail=b""):
        return faults.frame_of(service, data)[:-1] + tail + b"}"

    def test_frames_the_schema_does_not_allow_are_refused_unparsed(self):
        limit = messaging.max_frame_bytes("cvNavRenderState")
        fill = limit - 200
        cases = {
            "over the byte limit": ("gpsLocation", self.frame("gpsLocation", {"source": "x" * 2000}),
                                    "over the 1304-byte limit"),
            "lists of nothing": ("cvNavRenderState",
                                 self.frame("cvNavRenderState", {}, b',"junk":[' + b"[]," * (fill // 3) + b"[]]"),
                                 "containers"),
            "a list of numbers": ("cvNavRenderState",
                                  self.frame("cvNavRenderState", {}, b',"junk":[' + b"0," * (fill // 2) + b"0]"),
                                  "separators"),
            "objects in a small message": ("cvNavState",
                                           self.frame("cvNavState", {}, b',"junk":' + b'{"a":' * 200 + b"0" + b"}" * 200),
                                           "containers"),
            "not UTF-8": ("cvNavState", b'{"v":1,"service":"cvNavState","data":{"nextManeuverType":"\xff"}}', "utf-8"),
        }
        for name, (service, frame, error) in cases.items():
            with self.subTest(name):
                tracemalloc.start()
                try:
                    with self.assertRaisesRegex(ValueError, error):
                        messaging.decode(frame, service)
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                # Nothing was built: no more than a few copies of the frame.
                self.assertLess(peak, 4 * len(frame) + 65536, name)

    def test_values_over_their_bounds_are_refused(self):
        cases = {
            "text": ("cvNavState", {"nextManeuverType": "x" * (MANEUVER_TYPE_CHARS + 1)}, "longer than the 64 allowed"),
            "list": ("cvNavRenderState", {"routePolylineSimplified": [{}] * (ROUTE_POLYLINE_POINTS + 1)},
                     "20001 entries is longer than the 20000 allowed"),
        }
        for name, (service, data, error) in cases.items():
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, error):
                    messaging.decode(faults.frame_of(service, data), service)

    def test_the_envelope_is_checked_against_its_schema(self):
        def envelope(mono):
            return b'{"v":1,"service":"cvNavState","logMonoTime":%s,"valid":true,"data":{}}' % mono

        for mono, error in [(b"1" * 401, ValueError), (b"%d" % 2**63, ValueError), (b"%d" % (-2**63 - 1), ValueError),
                            (b"1e3", TypeError), (b"true", TypeError), (b'"1"', TypeError)]:
            with self.subTest(mono=mono[:20]):
                with self.assertRaises(error):
                    messaging.decode(envelope(mono), "cvNavState")
        for mono in (-2**63, 2**63 - 1):
            self.assertEqual(messaging.decode(envelope(b"%d" % mono), "cvNavState").logMonoTime, mono)

    def test_floats_that_are_not_finite_go_as_standard_json_and_come_back(self):
        def refuse(name):
            raise ValueError("non-standard JSON: " + name)

        for value in (math.nan, math.inf, -math.inf):
            with self.subTest(value=value):
                frame = messaging.encode(messaging.new_message("cvNavState", timeRemaining=value,
                                                               distanceRemaining=12.5))
                doc = json.loads(frame, parse_constant=refuse)
                self.assertIsInstance(doc["data"]["timeRemaining"], str)
                record = messaging.decode(frame, "cvNavState").cvNavState
                self.assertEqual(repr(record.timeRemaining), repr(value))
                self.assertEqual(record.distanceRemaining, 12.5)
                # What an older publisher sent is still read.
                legacy = frame.replace(b'"%s"' % json.dumps(value).encode(), json.dumps(value).encode())
                self.assertNotEqual(legacy, frame)
                self.assertEqual(repr(messaging.decode(legacy, "cvNavState").cvNavState.timeRemaining), repr(value))
        # Only those three texts stand for a float, and nowhere but in a float's place.
        for data in ({"nextManeuverDistance": "nan"}, {"nextManeuverDistance": "1.5"}, {"nextManeuverType": 1.5}):
            with self.subTest(data=data):
                with self.assertRaises(TypeError):
                    messaging.decode(faults.frame_of("cvNavState", data), "cvNavState")
        with self.assertRaises(TypeError):
            messaging.new_message("cvNavState", nextManeuverDistance="NaN")

    def test_a_distance_that_is_not_finite_is_refused_at_both_ends(self):
        from corvane.plexan.schema import FINITE_FIELDS

        d = tempfile.mkdtemp(prefix="tw-fm-", dir="/tmp")
        self.addCleanup(shutil.rmtree, d, True)
        pm = messaging.PubMaster(["cvNavState"], d)
        self.addCleanup(pm.close)
        messaging._log._last.pop(("refused", "cvNavState"), None)  # whatever an earlier test logged
        logged = []
        with mock.patch.object(messaging.cloudlog, "warning", lambda msg, **fields: logged.append(fields)):
            for name in sorted(FINITE_FIELDS["NavState"]):
                for value in (math.nan, math.inf, -math.inf):
                    with self.subTest(field=name, value=value):
                        refused = messaging.stats()["refused"].get("cvNavState", 0)
                        self.assertFalse(pm.send("cvNavState", messaging.new_message("cvNavState", **{name: value})))
                        self.assertEqual(messaging.stats()["refused"].get("cvNavState", 0), refused + 1)
                        frame = faults.frame_of("cvNavState", {name: messaging._non_finite_as_text(value)})
                        with self.assertRaisesRegex(ValueError, "not a distance"):
                            messaging.decode(frame, "cvNavState")
                        # A record built from such a dict is still a record (tools draw it).
                        self.assertIsNotNone(messaging.Struct.from_dict("NavState", {name: value}))
        # Rate-limited: one line for the lot, with how often it happened.
        self.assertEqual(len(logged), 1)
        self.assertIn("not a distance", logged[0]["reason"])
        self.assertTrue(pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverDistance=80.0)))

    def test_brackets_and_quotes_inside_texts_are_not_structure(self):
        for text in ("{" * MANEUVER_TYPE_CHARS, '"[,:' * 16, "\\\"{[" * 16, "\u00e9\U0001f600[" * 21):
            with self.subTest(text=text[:8]):
                frame = messaging.encode(messaging.new_message("cvNavState", nextManeuverType=text,
                                                               nextManeuverStreet="],}" * 85))
                self.assertEqual(messaging.decode(frame, "cvNavState").cvNavState.nextManeuverType, text)

    def test_unknown_fields_are_tolerated_within_an_allowance(self):
        full = messaging.new_message("cvNavState").cvNavState.to_dict()
        room = messaging.UNKNOWN_VALUES_ALLOWANCE
        newer = self.frame("cvNavState", full, b',"newer":[' + b"1," * (room // 2) + b"1]")
        self.assertTrue(messaging.decode(newer, "cvNavState").valid)
        with self.assertRaisesRegex(ValueError, "separators"):
            messaging.decode(self.frame("cvNavState", full, b',"newer":[' + b"1," * room + b"1]"), "cvNavState")


class TransportFaultTest(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)

    def open(self, kind, services):
        master = kind(services, self.dir)
        self.addCleanup(master.close)
        return master

    def test_a_subscriber_reconnects_after_an_oversize_frame(self):
        sm = self.open(messaging.SubMaster, ["gpsLocation"])
        pm = self.open(messaging.PubMaster, ["gpsLocation"])
        wait_for(self, sm, "gpsLocation", lambda r: r.latitude == 1.0,
                 lambda: pm.send("gpsLocation", messaging.new_message("gpsLocation", latitude=1.0)))
        reconnected = messaging.stats()["reconnected"].get("gpsLocation", 0)
        oversize = faults.frame_of("gpsLocation", {"source": "x" * 4096})
        for round_ in range(3):  # and again: every drop is mended
            faults.raw_send(pm, "gpsLocation", oversize)
            deadline = time.monotonic() + WAIT_S
            while messaging.stats()["reconnected"].get("gpsLocation", 0) == reconnected + round_:
                self.assertLess(time.monotonic(), deadline, "the drop was never noticed")
                sm.update(50)
            latitude = 2.0 + round_
            wait_for(self, sm, "gpsLocation", lambda r: r.latitude == latitude,
                     lambda: pm.send("gpsLocation", messaging.new_message("gpsLocation", latitude=latitude)))

    def test_the_last_message_of_a_burst_is_never_held_back(self):
        # The reader spends its time inside recv, as a busy subscriber does; a queue that gives
        # up a write meeting a read strands the burst's last message in a few rounds out of a hundred.
        address = messaging.endpoint("gpsLocation", self.dir)
        pub = messaging._Endpoint("gpsLocation", address)
        self.addCleanup(pub.close)
        sub = messaging._Subscription("gpsLocation", address)
        self.addCleanup(sub.close)
        newest, stop = [-1], threading.Event()

        def read():
            while not stop.is_set():
                raw = sub.sock.recv()
                if raw is not None:
                    newest[0] = struct.unpack("<q", raw)[0]

        reader = threading.Thread(target=read)
        reader.start()
        self.addCleanup(reader.join)
        self.addCleanup(stop.set)
        deadline = time.monotonic() + WAIT_S
        while newest[0] < 0:  # until connected
            self.assertLess(time.monotonic(), deadline, "the subscriber never connected")
            pub.sock.send(struct.pack("<q", 0))
            time.sleep(0.01)
        value = 0
        for round_ in range(300):
            for _ in range(20):
                value += 1
                pub.sock.send(struct.pack("<q", value))
            deadline = time.monotonic() + 2.0
            while newest[0] != value and time.monotonic() < deadline:
                time.sleep(0)
            self.assertEqual(newest[0], value, "round %d: the burst's last message was held back" % round_)

    def test_an_update_under_a_flood_ends_and_decodes_only_the_newest_it_took(self):
        sm = self.open(messaging.SubMaster, ["gpsLocation"])
        sub = sm._subs["gpsLocation"]
        length = messaging.queue_length("gpsLocation")

        class Flood:
            """A queue that a publisher refills as fast as it is read."""

            def __init__(self, sock):
                self.sock, self.taken = sock, 0

            def recv(self):
                self.taken += 1
                if self.taken > 10 * length:
                    raise AssertionError("update() kept reading")
                return messaging.encode(messaging.new_message("gpsLocation", latitude=float(self.taken)))

            def __getattr__(self, name):
                return getattr(self.sock, name)

        real = sub.sock
        sub.sock = Flood(real)
        try:
            with mock.patch.object(transport, "decode", wraps=transport.decode) as decode:
                for call in (1, 2):
                    sm.update(0)
                    self.assertEqual(sub.sock.taken, call * length)
                    self.assertEqual(sm["gpsLocation"].latitude, float(call * length))
                self.assertEqual(decode.call_count, 2)
        finally:
            sub.sock = real

    def test_a_subscriber_that_stops_reading_costs_bounded_memory(self):
        sm = self.open(messaging.SubMaster, ["cvNavRenderState"])
        pm = self.open(messaging.PubMaster, ["cvNavRenderState"])
        wait_for(self, sm, "cvNavRenderState", lambda r: r.active,
                 lambda: pm.send("cvNavRenderState", messaging.new_message("cvNavRenderState", active=True)))
        largest = largest_frame("cvNavRenderState")
        before = status_kib(os.getpid(), "VmRSS")
        for _ in range(300):  # 450 MB, were it all queued
            pm.send("cvNavRenderState", largest)
        grown_mib = (status_kib(os.getpid(), "VmRSS") - before) / 1024
        bound_mib = 2 * messaging.queue_length("cvNavRenderState") * len(largest) / 2**20
        if not os.environ.get("TARROWIND_SANITIZER"):  # which holds freed blocks back for a while
            self.assertLess(grown_mib, bound_mib + 32)
        # Reading again, it takes in what was queued and then follows the publisher.
        wait_for(self, sm, "cvNavRenderState", lambda r: r.bearingDeg == 7.0,
                 lambda: pm.send("cvNavRenderState", messaging.new_message("cvNavRenderState", bearingDeg=7.0)))

    def test_closing_both_ends_at_once_leaves_messaging_working(self):
        # The subscriber's monitor reports the publisher's going; with its reader closed first,
        # that report once stalled libzmq's I/O thread, and every later connection with it.
        for _ in range(150):
            pm = messaging.PubMaster(["cvNavState"], self.dir)
            sm = messaging.SubMaster(["cvNavState"], self.dir)
            try:
                wait_for(self, sm, "cvNavState", lambda r: r.nextManeuverValid,
                         lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverValid=True)))
            finally:
                pm.close()
                sm.close()

    def test_publishers_started_together_never_share_an_endpoint(self):
        self.assertEqual(faults.race_publishers(self.dir, 10), 0)

    def test_the_lock_outlives_the_socket_file(self):
        sm = self.open(messaging.SubMaster, ["cvNavState"])
        pm = self.open(messaging.PubMaster, ["cvNavState"])
        path = os.path.join(self.dir, "cvNavState")
        os.unlink(path)
        with self.assertRaisesRegex(RuntimeError, "already has a publisher"):
            messaging.PubMaster(["cvNavState"], self.dir)
        # The publisher puts its socket file back; a subscriber arriving later reaches it.
        late = self.open(messaging.SubMaster, ["cvNavState"])
        wait_for(self, late, "cvNavState", lambda r: r.nextManeuverDistance == 7.0,
                 lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverDistance=7.0)))
        wait_for(self, sm, "cvNavState", lambda r: r.nextManeuverDistance == 7.0,
                 lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverDistance=7.0)))
        # With the whole directory gone too, it takes a new lock before anyone else can.
        shutil.rmtree(self.dir)
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "the endpoint was never restored")
            pm.send("cvNavState", messaging.new_message("cvNavState"))
            time.sleep(0.1)
        with self.assertRaisesRegex(RuntimeError, "already has a publisher"):
            messaging.PubMaster(["cvNavState"], self.dir)

    def test_a_deleted_lock_file_is_taken_again_and_a_stolen_one_ends_the_publisher(self):
        import fcntl

        pm = self.open(messaging.PubMaster, ["cvNavState"])
        lock = os.path.join(self.dir, "cvNavState.lock")

        def send_for(seconds):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                pm.send("cvNavState", messaging.new_message("cvNavState"))
                time.sleep(0.05)

        os.unlink(lock)
        # Started before the publisher looks again: the live socket keeps it out.
        with self.assertRaisesRegex(RuntimeError, "already has a publisher"):
            messaging.PubMaster(["cvNavState"], self.dir)
        send_for(2 * messaging.ENDPOINT_CHECK_S)
        self.assertTrue(os.path.exists(lock))
        with self.assertRaisesRegex(RuntimeError, "already has a publisher"):
            messaging.PubMaster(["cvNavState"], self.dir)
        # A lock file put in its place and held by another: this publisher no longer owns the
        # endpoint, and says so instead of serving the subscribers it still has.
        os.unlink(lock)
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        with self.assertRaises(messaging.EndpointLost):
            send_for(2 * messaging.ENDPOINT_CHECK_S + 1.0)

    def test_a_peer_that_asks_more_than_a_subscriber_does_is_cut_off(self):
        sm = self.open(messaging.SubMaster, ["cvNavState"])
        pm = self.open(messaging.PubMaster, ["cvNavState"])
        path = os.path.join(self.dir, "cvNavState")
        cases = {
            "a topic": [b"abc"],
            "a topic of 1 MiB": [b"x" * (1 << 20)],
            "a subscription to everything, again and again": [b""] * (messaging.SUBSCRIPTIONS_PER_CONNECTION + 1),
        }
        for name, topics in cases.items():
            with self.subTest(name):
                peer = faults.RawSubscriber(path)
                self.addCleanup(peer.close)
                cut = False
                try:
                    for topic in topics:
                        peer.subscribe(topic)
                    deadline = time.monotonic() + WAIT_S
                    while not cut and time.monotonic() < deadline:
                        pm.send("cvNavState", messaging.new_message("cvNavState"))
                        peer.sock.settimeout(0.05)
                        try:
                            cut = peer.sock.recv(1 << 16) == b""
                        except socket.timeout:
                            pass
                except (ConnectionResetError, BrokenPipeError):
                    cut = True
                self.assertTrue(cut, "the peer was never cut off")
                wait_for(self, sm, "cvNavState", lambda r: r.nextManeuverDistance == len(topics),
                         lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverDistance=len(topics))))
        # A subscriber of ours, reconnecting as it does, is never taken for one.
        self.assertEqual(messaging.stats()["reconnected"].get("cvNavState", 0), 0)

    def test_a_full_connection_table_costs_the_peer_and_silent_connections_are_dropped(self):
        pm = self.open(messaging.PubMaster, ["cvNavState"])
        ep = pm._endpoints["cvNavState"]
        path = os.path.join(self.dir, "cvNavState")

        def ended(peer, timeout):
            peer.sock.settimeout(timeout)
            try:
                while peer.sock.recv(1 << 16):  # the publisher's own greeting first
                    pass
                return True
            except (socket.timeout, BlockingIOError):
                return False
            except OSError:
                return True

        with mock.patch.object(transport, "SUBSCRIBE_WITHIN_S", 1.0):
            # A subscriber of ours first: it subscribes at once and keeps its place.
            sm = self.open(messaging.SubMaster, ["cvNavState"])
            wait_for(self, sm, "cvNavState", lambda r: r.nextManeuverValid,
                     lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverValid=True)))
            peers, refused = [], 0
            for _ in range(messaging.MAX_CONNECTIONS + 20):
                try:
                    peers.append(faults.RawSubscriber(path))
                except OSError:
                    refused += 1
            for peer in peers:
                self.addCleanup(peer.close)
            deadline = time.monotonic() + WAIT_S
            while ep.refused + refused < 20 and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)  # the last shut down reach their peers
            admitted = [peer for peer in peers if not ended(peer, 0.0)]
            self.assertLessEqual(len(admitted), messaging.MAX_CONNECTIONS)
            self.assertGreaterEqual(ep.refused, 20)
            # Greeted, never subscribed: each is shut down once its time is up.
            for peer in admitted:
                self.assertTrue(ended(peer, WAIT_S), "a silent peer kept its connection")
            self.assertGreater(ep.silent_dropped, 0)
            self.assertEqual(ep.connections(), 1)
            mark = time.monotonic()
            wait_for(self, sm, "cvNavState", lambda r: r.nextManeuverDistance == mark,
                     lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverDistance=mark)))
            self.assertEqual(messaging.stats()["reconnected"].get("cvNavState", 0), 0)

    def test_a_flood_of_connections_at_the_descriptor_limit_leaves_the_publisher_alive(self):
        code = ("import resource, sys; from corvane.plexan import messaging; "
                "pm = messaging.PubMaster(['cvNavState'], sys.argv[1]); print(flush=True); sys.stdin.read(); "
                "print(pm._endpoints['cvNavState'].refused, flush=True)")
        proc = subprocess.Popen([sys.executable, "-c", code, self.dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
        self.addCleanup(proc.kill)
        proc.stdout.readline()
        conns = []
        self.addCleanup(lambda: [c.close() for c in conns])
        # As fast as connections go, kept open, until more are open than the publisher has
        # descriptors; a full accept queue only delays a connection, as it would an attacker.
        deadline = time.monotonic() + 4 * WAIT_S
        while len(conns) <= 1100 and time.monotonic() < deadline:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(os.path.join(self.dir, "cvNavState"))
                conns.append(s)
            except OSError:
                s.close()
                time.sleep(0.001)
        self.assertGreater(len(conns), 1100)
        time.sleep(0.5)
        out, _ = proc.communicate(b"q", timeout=WAIT_S)
        self.assertEqual(proc.returncode, 0)
        self.assertGreater(int(out.split()[-1]), 1000)

    def test_an_endpoint_left_by_a_killed_publisher_is_taken_over(self):
        code = "import os, sys; from corvane.plexan import messaging; messaging.PubMaster(['cvNavState'], sys.argv[1]); os._exit(0)"
        subprocess.run([sys.executable, "-c", code, self.dir], check=True)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "cvNavState")))
        sm = self.open(messaging.SubMaster, ["cvNavState"])
        pm = self.open(messaging.PubMaster, ["cvNavState"])
        wait_for(self, sm, "cvNavState", lambda r: r.nextManeuverValid,
                 lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverValid=True)))
        # Something other than a socket in its place is left alone, with a clear error.
        other = os.path.join(self.dir, "cvNavRenderState")
        with open(other, "w") as f:
            f.write("mine")
        with self.assertRaisesRegex(FileExistsError, "is not a socket"):
            messaging.PubMaster(["cvNavRenderState"], self.dir)
        with open(other) as f:
            self.assertEqual(f.read(), "mine")

    def test_a_publisher_raises_the_open_file_limit_and_closes_silent_peers(self):
        code = ("import resource, sys; from corvane.plexan import messaging; "
                "pm = messaging.PubMaster(['cvNavState'], sys.argv[1]); "
                "print(*resource.getrlimit(resource.RLIMIT_NOFILE), flush=True); sys.stdin.read()")
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        proc = subprocess.Popen([sys.executable, "-c", code, self.dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard)))
        self.addCleanup(proc.communicate, b"")
        soft, _ = proc.stdout.readline().split()
        self.assertEqual(int(soft), hard if hard != resource.RLIM_INFINITY else int(soft))
        self.assertGreater(int(soft), 256)
        # A peer that never greets is closed once the handshake interval is over.
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(peer.close)
        peer.connect(os.path.join(self.dir, "cvNavState"))
        peer.settimeout(messaging.HANDSHAKE_MS / 1000.0 + WAIT_S)
        while peer.recv(4096):
            pass


if __name__ == "__main__":
    unittest.main()
