"""Messaging of the stand-in host: typed records, the wire format and the ipc transport."""

import array
import itertools
import json
import math
import os
import shutil
import tempfile
import threading
import time
import unittest
from unittest import mock

from corvane.plexan import _zmq, frame_limits, messaging, records, transport
from corvane.plexan.schema import SERVICES, STRUCTS


def non_finite_as_text(value):
    """The wire's rule: a float that is not finite goes as its name, a JSON string."""
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if value != value else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, dict):
        return {key: non_finite_as_text(item) for key, item in value.items()}
    if isinstance(value, list):
        return [non_finite_as_text(item) for item in value]
    return value


class FaceTest(unittest.TestCase):
    """messaging is the face of its parts: what it exports, and what it lets through."""

    PARTS = (records, frame_limits, transport)

    def test_the_face_exports_every_part_and_reaches_each_name_of_theirs(self):
        exported = [name for part in self.PARTS for name in part.__all__]
        self.assertEqual(len(exported), len(set(exported)), "a name exported by two parts")
        # Each exported name is bound in the face itself, to its part's object.
        for part in self.PARTS:
            for name in part.__all__:
                with self.subTest(exported=name):
                    self.assertIs(vars(messaging).get(name), vars(part)[name])
        for part in self.PARTS:
            for name, value in vars(part).items():
                if name.startswith("__"):
                    continue
                with self.subTest(part=part.__name__, name=name):
                    self.assertIs(getattr(messaging, name), value)
        namespace = {}
        exec("from corvane.plexan.messaging import *", namespace)
        self.assertEqual(sorted(set(namespace) - {"__builtins__"}), sorted(exported))
        with self.assertRaisesRegex(AttributeError, "has no attribute 'no_such_name'"):
            messaging.no_such_name

    def test_a_name_is_set_in_its_part_not_through_the_face(self):
        cases = [
            # name, what the refusal says
            ("SUBSCRIBE_WITHIN_S", "read from corvane.plexan.transport: set it there"),
            ("decode", "read from corvane.plexan.frame_limits: set it there"),
            ("_packed_from_json", "read from corvane.plexan.records: set it there"),
            ("no_such_name", "not a name of messaging's parts"),
        ]
        for name, refusal in cases:
            with self.subTest(name):
                before = getattr(messaging, name, None)
                with self.assertRaisesRegex(AttributeError, refusal):
                    setattr(messaging, name, 1.0)
                with self.assertRaises(AttributeError):
                    mock.patch.object(messaging, name, 1.0).start()
                with self.assertRaises(AttributeError):
                    delattr(messaging, name)
                self.assertIs(getattr(messaging, name, None), before)
        # What a patch in the part changes, the face shows.
        with mock.patch.object(transport, "SUBSCRIBE_WITHIN_S", 1.0):
            self.assertEqual(messaging.SUBSCRIBE_WITHIN_S, 1.0)


class RecordTypeTest(unittest.TestCase):
    def test_fields_are_typed(self):
        rs = messaging.new_message("cvNavRenderState").cvNavRenderState
        accepted = [
            ("active", True, True),
            ("bearingDeg", 12.5, 12.5),
            ("bearingDeg", 7, 7.0),  # an int is stored as a float
            ("zoomHint", float("nan"), None),
            ("nextManeuverDirection", 2, 2),
            ("nextManeuverDirection", -(2**31), -(2**31)),
            ("nextManeuverType", "turn", "turn"),
        ]
        for field, value, expected in accepted:
            with self.subTest(field=field, value=value):
                setattr(rs, field, value)
                stored = getattr(rs, field)
                self.assertIs(type(stored), type(expected) if expected is not None else float)
                if expected is not None:
                    self.assertEqual(stored, expected)
        refused = [
            ("active", 1, TypeError),
            ("active", None, TypeError),
            ("bearingDeg", True, TypeError),
            ("bearingDeg", "1.5", TypeError),
            ("bearingDeg", None, TypeError),
            ("bearingDeg", 10**400, ValueError),
            ("nextManeuverDirection", 1.0, TypeError),
            ("nextManeuverDirection", True, TypeError),
            ("nextManeuverDirection", "2", TypeError),
            ("nextManeuverDirection", 2**31, ValueError),
            ("nextManeuverType", b"turn", TypeError),
            ("nextManeuverType", 3, TypeError),
            ("routePolylineSimplified", [], TypeError),
            ("noSuchField", 1.0, AttributeError),
        ]
        for field, value, error in refused:
            with self.subTest(field=field, value=value):
                before = getattr(rs, field, None)
                with self.assertRaises(error) as caught:
                    setattr(rs, field, value)
                self.assertIn(field, str(caught.exception))
                if field != "noSuchField":
                    self.assertEqual(repr(getattr(rs, field)), repr(before))

    def test_error_names_the_field_and_both_types(self):
        rs = messaging.new_message("cvNavRenderState").cvNavRenderState
        with self.assertRaisesRegex(TypeError, r"NavRenderState\.bearingDeg: expected float64, got str"):
            rs.bearingDeg = "north"

    def test_list_fields_are_made_by_init(self):
        rs = messaging.new_message("cvNavRenderState").cvNavRenderState
        self.assertEqual(len(rs.routePolylineSimplified), 0)
        points = rs.init("routePolylineSimplified", 3)
        self.assertIs(rs.routePolylineSimplified, points)
        self.assertEqual([(p.latitude, p.longitude) for p in points], [(0.0, 0.0)] * 3)
        points[2].latitude = 48.5
        with self.assertRaises(TypeError):
            points[0].longitude = "x"
        with self.assertRaises(TypeError):
            points[0] = None
        self.assertEqual(rs.routePolylineSimplified[2].latitude, 48.5)
        self.assertEqual(len(rs.init("routePolylineSimplified", 0)), 0)
        for size, error in [(-1, ValueError), (True, TypeError), (1.0, TypeError), ("3", TypeError),
                            (messaging.MAX_LIST_LENGTH + 1, ValueError)]:
            with self.subTest(size=size):
                with self.assertRaises(error):
                    rs.init("routePolylineSimplified", size)
        with self.assertRaises(TypeError):
            rs.init("bearingDeg", 1)
        with self.assertRaises(AttributeError):
            rs.init("noSuchList", 1)

    def test_a_list_of_float_records_is_filled_whole(self):
        msg = messaging.new_message("cvNavRenderState")
        entries = msg.cvNavRenderState.init("routePolylineSimplified", 3)
        self.assertEqual(entries.packed_fields, ("latitude", "longitude"))
        entries.fill_packed(array.array("d", [1.5, 2.5, 3.5, 4.5, -0.0, 6.5]))
        self.assertEqual([(p.latitude, p.longitude) for p in entries], [(1.5, 2.5), (3.5, 4.5), (-0.0, 6.5)])
        self.assertEqual(math.copysign(1.0, entries[2].latitude), -1.0)
        # Entries already handed out are the ones filled next time.
        held = entries[1]
        self.assertIs(entries[1], held)
        entries.fill_packed(array.array("d", [7.0] * 6))
        self.assertEqual((held.latitude, held.longitude), (7.0, 7.0))
        refused = [
            ([1.0] * 6, TypeError),
            (array.array("f", [1.0] * 6), TypeError),
            (array.array("d", [1.0] * 5), ValueError),
            (array.array("d", [1.0] * 8), ValueError),
        ]
        for values, error in refused:
            with self.subTest(values=values):
                with self.assertRaises(error):
                    entries.fill_packed(values)
                self.assertEqual(entries.to_list(), [{"latitude": 7.0, "longitude": 7.0}] * 3)
        received = messaging.decode(messaging.encode(msg), "cvNavRenderState").cvNavRenderState.routePolylineSimplified
        with self.assertRaises(AttributeError):
            received.fill_packed(array.array("d", [1.0] * 6))
        self.assertEqual(received.to_list(), entries.to_list())

    def test_every_service_has_a_default_message(self):
        for service, (struct, _) in SERVICES.items():
            with self.subTest(service=service):
                msg = messaging.new_message(service)
                self.assertEqual(msg.which(), service)
                record = getattr(msg, service)
                self.assertEqual(set(record.to_dict()), {name for name, _ in STRUCTS[struct]})
        with self.assertRaises(ValueError):
            messaging.new_message("noSuchService")


class WireFormatTest(unittest.TestCase):
    def test_round_trip_keeps_values_and_freezes_the_copy(self):
        msg = messaging.new_message("cvNavRenderState", active=True, bearingDeg=91.25, nextManeuverType="fork")
        points = msg.cvNavRenderState.init("routePolylineSimplified", 2)
        points[1].latitude, points[1].longitude = 48.1, 11.5
        back = messaging.decode(messaging.encode(msg), "cvNavRenderState")
        rs = back.cvNavRenderState
        self.assertEqual(rs, msg.cvNavRenderState)
        self.assertEqual(back.logMonoTime, msg.logMonoTime)
        self.assertEqual(rs.routePolylineSimplified[1].longitude, 11.5)
        with self.assertRaises(AttributeError):
            rs.active = False
        with self.assertRaises(AttributeError):
            rs.routePolylineSimplified[0].latitude = 1.0

    def test_frame_is_the_json_of_the_envelope_and_record(self):
        # encode() writes the record field by field and reuses the text of the point list it
        # wrote last when the values are the same; in that order, each frame must still be the
        # plain JSON of the envelope and to_dict().
        inf, nan = float("inf"), float("nan")
        steps = [
            ("no points", []),
            ("points", [(48.1, 11.5), (48.2, 11.6), (48.3, 11.7)]),
            ("the same points again", [(48.1, 11.5), (48.2, 11.6), (48.3, 11.7)]),
            ("one point moved", [(48.1, 11.5), (48.2, 11.6000001), (48.3, 11.7)]),
            ("0.0", [(0.0, 11.5)]),
            ("-0.0 after 0.0: equal, written apart", [(-0.0, 11.5)]),
            ("integers and infinities", [(48, -inf), (inf, 11)]),
            ("not-a-number", [(nan, 11.5)]),
            ("a shorter list", [(48.1, 11.5)]),
        ]
        # Each step once filled entry by entry and once whole, so that either way follows the other.
        for (label, points), filled in itertools.product(steps, ("by entry", "whole")):
            with self.subTest(label, filled=filled):
                msg = messaging.new_message("cvNavRenderState", active=True, nextManeuverType="fork \u00e9\"")
                entries = msg.cvNavRenderState.init("routePolylineSimplified", len(points))
                if filled == "whole":
                    entries.fill_packed(array.array("d", itertools.chain.from_iterable(points)))
                else:
                    for entry, (latitude, longitude) in zip(entries, points):
                        entry.latitude, entry.longitude = latitude, longitude
                doc = {"v": messaging.FORMAT_VERSION, "service": "cvNavRenderState",
                       "logMonoTime": msg.logMonoTime, "valid": True, "data": msg.cvNavRenderState.to_dict()}
                expected = json.dumps(non_finite_as_text(doc), separators=(",", ":"), allow_nan=False)
                self.assertEqual(messaging.encode(msg), expected.encode("utf-8"))

    def test_a_received_point_list_is_read_whole_as_entry_by_entry(self):
        # A list of float records in a frame is read into one array when every entry holds only
        # floats; whatever the frame holds, the record and any error must be what reading each
        # entry on its own gives.
        good = json.loads(messaging.encode(messaging.new_message("cvNavRenderState")))
        cases = [
            ("floats", [{"latitude": 48.1, "longitude": -0.0}, {"latitude": 1e308, "longitude": 11.5}], True),
            ("no entries", [], True),
            ("a missing and an unknown field", [{"latitude": 48.1, "altitude": "high"}], True),
            ("an integer", [{"latitude": 48, "longitude": 11.5}], False),
            ("not-a-number as text", [{"latitude": "NaN", "longitude": 11.5}], False),
            ("a bool", [{"latitude": True, "longitude": 11.5}], False),
            ("text", [{"latitude": "48.1", "longitude": 11.5}], False),
            ("an entry that is not an object", [{"latitude": 48.1, "longitude": 11.5}, [48.2, 11.6]], False),
        ]

        def outcome(frame):
            try:
                rs = messaging.decode(frame, "cvNavRenderState").cvNavRenderState
            except (TypeError, ValueError) as exc:
                return type(exc)
            points = rs.routePolylineSimplified
            with self.assertRaises(AttributeError):
                points.fill_packed(array.array("d", [1.0] * 2 * len(points)))
            if len(points):
                with self.assertRaises(AttributeError):
                    points[0].latitude = 1.0
            return repr(rs.to_dict()), repr([(p.latitude, p.longitude) for p in points])

        for label, entries, whole in cases:
            with self.subTest(label):
                self.assertEqual(messaging._packed_from_json(("latitude", "longitude"), entries) is not None, whole)
                frame = json.dumps(dict(good, data=dict(good["data"], routePolylineSimplified=entries))).encode()
                result = outcome(frame)
                with mock.patch.object(records, "_packed_from_json", return_value=None):
                    self.assertEqual(result, outcome(frame))

    def test_foreign_or_malformed_messages_are_refused(self):
        good = json.loads(messaging.encode(messaging.new_message("cvNavState")))
        deep = b'{"v":1,"service":"cvNavState","data":' + b"[" * 100000 + b"]" * 100000 + b"}"
        cases = {
            "not json": b"\xff\xfe garbage",
            "not an object": b"[1, 2]",
            "other version": json.dumps(dict(good, v=99)).encode(),
            "other service": json.dumps(dict(good, service="cvNavRenderState")).encode(),
            "unknown service": json.dumps(dict(good, service="bogus")).encode(),
            "wrong field type": json.dumps(dict(good, data={"nextManeuverDistance": "far"})).encode(),
            "data not an object": json.dumps(dict(good, data=[1])).encode(),
            "deeply nested": deep,
        }
        for name, raw in cases.items():
            with self.subTest(name):
                with self.assertRaises((ValueError, TypeError)):
                    messaging.decode(raw, "cvNavState")
        # Unknown fields are tolerated so that newer publishers do not break older readers.
        extra = json.dumps(dict(good, data={"nextManeuverDistance": 5.0, "futureField": 1})).encode()
        self.assertEqual(messaging.decode(extra, "cvNavState").cvNavState.nextManeuverDistance, 5.0)


class ContextEndTest(unittest.TestCase):
    def test_a_socket_no_one_holds_does_not_keep_the_end_waiting(self):
        # As a Ctrl-C that lands as a socket is made leaves it: open, and out of every list.
        context = _zmq.Context()
        kept = context.socket(_zmq.SUB)
        context.socket(_zmq.SUB)
        kept.close()
        ended = threading.Thread(target=context.term, daemon=True)
        ended.start()
        ended.join(10)
        self.assertFalse(ended.is_alive(), "zmq_ctx_term still waiting for the lost socket")

    def test_with_every_socket_closed_the_context_is_terminated(self):
        context = _zmq.Context()
        for _ in range(2):
            context.socket(_zmq.SUB).close()
        with mock.patch.object(_zmq.lib(), "zmq_ctx_shutdown") as shutdown:
            context.term()
        shutdown.assert_not_called()


class TransportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-msg-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def open(self, kind, services):
        master = kind(services, self.dir)
        self.addCleanup(master.close)
        return master

    def wait_for(self, sm, service, predicate, timeout=20.0, publish=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if publish:
                publish()
            sm.update(50)
            if sm.updated[service] and predicate(sm[service]):
                return sm[service]
        self.fail("no matching %s message within %.0f s" % (service, timeout))

    def test_subscriber_gets_a_default_record_then_the_newest_message(self):
        sm = self.open(messaging.SubMaster, ["cvNavState", "gpsLocation"])
        self.assertEqual(sm["cvNavState"].nextManeuverDistance, 0.0)
        self.assertIs(sm["gpsLocation"].hasFix, False)
        sm.update(0)
        self.assertFalse(any(sm.updated.values()))

        pm = self.open(messaging.PubMaster, ["cvNavState"])
        self.wait_for(sm, "cvNavState", lambda r: r.nextManeuverDistance == -1.0,
                      publish=lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverDistance=-1.0)))
        # A burst while the reader is busy: it gets the last one, not a backlog.
        for i in range(200):
            pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverDistance=float(i)))
        record = self.wait_for(sm, "cvNavState", lambda r: r.nextManeuverDistance == 199.0)
        self.assertEqual(record.nextManeuverDistance, 199.0)
        sm.update(0)
        self.assertFalse(sm.updated["cvNavState"])
        self.assertFalse(sm.updated["gpsLocation"])
        with self.assertRaises(KeyError):
            sm["cvNavRenderState"]

    def test_garbage_on_an_endpoint_is_dropped_and_counted(self):
        sm = self.open(messaging.SubMaster, ["cvNavState"])
        pm = self.open(messaging.PubMaster, ["cvNavState"])
        self.wait_for(sm, "cvNavState", lambda r: r.nextManeuverType == "turn",
                      publish=lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverType="turn")))
        rejected = messaging.stats()["rejected"].get("cvNavState", 0)
        deadline = time.monotonic() + 20.0
        while messaging.stats()["rejected"].get("cvNavState", 0) == rejected:
            self.assertLess(time.monotonic(), deadline, "garbage was never seen")
            pm.send("cvNavState", b"\x00not a message")
            sm.update(50)
        self.assertEqual(sm["cvNavState"].nextManeuverType, "turn")

    def test_a_second_publisher_of_a_service_is_refused(self):
        sm = self.open(messaging.SubMaster, ["cvNavState"])
        pm = self.open(messaging.PubMaster, ["cvNavState"])
        with self.assertRaisesRegex(RuntimeError, "already has a publisher"):
            messaging.PubMaster(["gpsLocation", "cvNavState"], self.dir)
        # The running publisher still reaches its subscribers, and a stale endpoint is reusable.
        self.wait_for(sm, "cvNavState", lambda r: r.nextManeuverValid,
                      publish=lambda: pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverValid=True)))
        pm.close()
        self.open(messaging.PubMaster, ["cvNavState", "gpsLocation"]).close()

    def test_sender_checks_what_it_sends(self):
        pm = self.open(messaging.PubMaster, ["cvNavState"])
        with self.assertRaises(ValueError):
            pm.send("cvNavState", messaging.new_message("cvNavRenderState"))
        with self.assertRaises(KeyError):
            pm.send("cvNavRenderState", messaging.new_message("cvNavRenderState"))
        with self.assertRaises(TypeError):
            pm.send("cvNavState", {"nextManeuverValid": True})

    def test_endpoints(self):
        self.assertEqual(messaging.endpoint("cvNavState", "/run/x"), "ipc:///run/x/cvNavState")
        with self.assertRaises(ValueError):
            messaging.endpoint("noSuchService", self.dir)
        with self.assertRaisesRegex(ValueError, "CORVANE_MSG_DIR"):
            messaging.PubMaster(["cvNavState"], os.path.join(self.dir, "d" * 120))


if __name__ == "__main__":
    unittest.main()
