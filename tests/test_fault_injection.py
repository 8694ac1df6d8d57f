"""Every call the daemon makes into the host and runtime_common, made to fail in turn.

Each fault is a fresh exception object raised at one call. That very object must leave the
entry point (the constructor, ``step`` or ``main``) untouched, carrying one traceback entry
per native function it passed; the daemon must hold exactly what the work done before the
fault left behind; and nothing after the failing call may happen.

The table, the fault-raising host and the standard cycle are shared with the leak checks.
"""

import collections
import json
import os
import re
import reprlib
import unittest

from recording_host import (
    GPS_SERVICE, ROUTE_PARAM, STATE_ATTRS, RecordingHost, trace_entries,
)

NATIVE_NAME_RE = re.compile(r"^__tw_[0-9a-f]{24}$")
NATIVE_FILE = "<tarrowind>"

INIT, STEP, MAIN = "__init__", "step", "main"


class Injected(Exception):
    """The fault raised at one injection point."""


# -- where a fault goes ------------------------------------------------------------------------

class Point(collections.namedtuple("Point", "call key at nth")):
    """The ``nth`` logged call ``call`` whose argument ``at`` equals ``key`` (any when None)."""

    def matches(self, args):
        if self.key is None:
            return True
        return len(args) > self.at and type(args[self.at]) is str and args[self.at] == self.key


def point(call, key=None, at=0, nth=1):
    return Point(call, key, at, nth)


class FaultHost(RecordingHost):
    """A recording host that raises a given exception at one point of the call log."""

    def __init__(self):
        super().__init__()
        self._fault = None
        self._seen = 0
        self.injected = 0

    def inject(self, where, exc):
        self._fault = (where, exc)
        self._seen = 0

    def disarm(self):
        self._fault = None

    def record(self, name, args, kwargs, default=None):
        fault = self._fault
        if fault is not None and name == fault[0].call and fault[0].matches(args):
            self._seen += 1
            if self._seen == fault[0].nth:
                self._fault = None
                if self.recording:
                    self.log.append((name, args, kwargs))
                self.injected += 1
                exc = fault[1]
                # The same object may be raised again by a loop; keep its traceback fresh.
                exc.__traceback__ = None
                raise exc
        return super().record(name, args, kwargs, default)


# -- the standard cycle: one that reaches every call -------------------------------------------

ROUTE = {
    "routePolylineSimplified": [[48.10, 11.50], [48.11, 11.52], [48.12, 11.55]],
    "destinationLatitude": 48.125,
    "destinationLongitude": 11.555,
    "nextManeuverLatitude": 48.11,
    "nextManeuverLongitude": 11.52,
}
ROUTE_TEXT = json.dumps(ROUTE, separators=(",", ":"), sort_keys=True)
FLAGS_TEXT = '{"allow_render": true}'
CLOCK_NOW = 500.0

Inputs = collections.namedtuple(
    "Inputs", "flags payload position bearing v_ego nav_state signature now flags_text route_text",
    defaults=(FLAGS_TEXT, ROUTE_TEXT))


def prepare(host, mod):
    """Settings and inputs with which the first cycle makes every call of the render cycle:
    both settings changed, rendering on, a live position, a valid next maneuver, a route."""
    mod.time = host.clock
    mod.json = host.json
    host.clock.now = float(CLOCK_NOW)
    payload = host.payload(ROUTE)
    flags = host.flags({"allow_render": True, "allow_on_screen_navigation": 1})
    host.settings.update({
        "NavigationEnabled": True,
        "OnScreenNavigation": True,
        "NavigationDebugFlags": FLAGS_TEXT,
        ROUTE_PARAM: payload,
    })
    host.on("read_debug_flags", returns=flags)
    position = host.position(48.1000004, 11.5000004)
    # Fresh float objects, so that "the very object" can be checked by identity.
    bearing, v_ego = float("91.25"), float("12.5")
    host.location = (True, position, bearing, v_ego)
    nav_state = host.nav_state(valid=True, distance=80.0, maneuver_type="turn", direction=2)
    host.sub_items["cvNavState"] = nav_state
    signature = (True, round(48.1000004, 6), round(11.5000004, 6), round(bearing, 1),
                 round(v_ego, 2), 3, 80.0, round(48.125, 6), round(11.555, 6))
    return Inputs(flags, payload, position, bearing, v_ego, nav_state, signature, CLOCK_NOW)


# -- the table ---------------------------------------------------------------------------------
#
# stage: for the constructor, the attributes stored before the fault; for the render cycle,
# the last of the cycle's state changes (STAGES) that comes before the fault; for main's own
# calls, NO_DAEMON / FRESH / the cycle stage after one whole cycle.

NO_DAEMON, FRESH = "no daemon", "fresh"

Fault = collections.namedtuple("Fault", "label entry where inner stage")

_RF, _RP, _RE, _FE, _SP = ("_refresh_debug_flags", "_refresh_render_payload", "_render_enabled",
                           "_feature_enabled", "_should_publish")


def _set(field):
    return point("render_state.set", field)


TABLE = (
    # Construction.
    Fault("Params", INIT, point("Params"), (), ()),
    Fault("get_gps_location_service", INIT, point("get_gps_location_service"), (), ("params",)),
    Fault("messaging.SubMaster", INIT, point("SubMaster"), (), ("params", "gps_service")),
    Fault("messaging.PubMaster", INIT, point("PubMaster"), (), ("params", "gps_service", "sm")),
    # main's own calls.
    Fault("Ratekeeper", MAIN, point("Ratekeeper"), (), NO_DAEMON),
    Fault("cloudlog.info", MAIN, point("cloudlog.info"), (), FRESH),
    Fault("keep_time", MAIN, point("keep_time"), (), "paced"),
    # The render cycle, up to the pacing decision.
    Fault("safe_param_get NavigationDebugFlags", STEP,
          point("safe_param_get", "NavigationDebugFlags", at=1), (_RF,), None),
    Fault("read_debug_flags", STEP, point("read_debug_flags"), (_RF,), None),
    Fault("safe_param_get route", STEP, point("safe_param_get", ROUTE_PARAM, at=1), (_RP,),
          "flags"),
    Fault("json.dumps", STEP, point("json.dumps"), (_RP,), "flags"),
    Fault("load_json_param", STEP, point("load_json_param"), (_RP,), "route text"),
    Fault("sm.update", STEP, point("sm.update"), (), "payload"),
    Fault("safe_param_get_bool NavigationEnabled", STEP,
          point("safe_param_get_bool", "NavigationEnabled", at=1), (_RE,), "payload"),
    Fault("safe_param_get_bool OnScreenNavigation", STEP,
          point("safe_param_get_bool", "OnScreenNavigation", at=1), (_RE,), "payload"),
    Fault("debug_flags.get allow_render", STEP, point("flags.get", "allow_render"),
          (_RE, _FE), "payload"),
    Fault("debug_flags.get allow_on_screen_navigation", STEP,
          point("flags.get", "allow_on_screen_navigation"), (_RE, _FE), "payload"),
    Fault("sm[gps service]", STEP, point("sm[]", GPS_SERVICE), (), "payload"),
    Fault("extract_live_location_state", STEP, point("extract_live_location_state"), (),
          "payload"),
    Fault("sm['cvNavState']", STEP, point("sm[]", "cvNavState"), (), "position"),
    Fault("render_payload.get routePolylineSimplified", STEP,
          point("payload.get", "routePolylineSimplified"), (), "position"),
    Fault("payload_coords", STEP, point("payload_coords"), (), "position"),
    Fault("cvNavState.nextManeuverValid", STEP, point("nav_state.read", "nextManeuverValid"),
          (), "position"),
    Fault("cvNavState.nextManeuverDistance", STEP,
          point("nav_state.read", "nextManeuverDistance"), (), "position"),
    Fault("position.latitude (signature)", STEP, point("position.read", "latitude"), (),
          "position"),
    Fault("position.longitude (signature)", STEP, point("position.read", "longitude"), (),
          "position"),
    Fault("render_payload.get destinationLatitude (signature)", STEP,
          point("payload.get", "destinationLatitude"), (), "position"),
    Fault("render_payload.get destinationLongitude (signature)", STEP,
          point("payload.get", "destinationLongitude"), (), "position"),
    Fault("time.monotonic", STEP, point("time.monotonic"), (_SP,), "position"),
    # The publishing part: the pacing record stays, the message is never sent.
    Fault("messaging.new_message", STEP, point("new_message"), (), "paced"),
    Fault("render_state.active", STEP, _set("active"), (), "paced"),
    Fault("render_state.bearingDeg", STEP, _set("bearingDeg"), (), "paced"),
    Fault("render_state.zoomHint", STEP, _set("zoomHint"), (), "paced"),
    Fault("position.latitude (message)", STEP, point("position.read", "latitude", nth=2), (),
          "paced"),
    Fault("render_state.currentLatitude", STEP, _set("currentLatitude"), (), "paced"),
    Fault("position.longitude (message)", STEP, point("position.read", "longitude", nth=2), (),
          "paced"),
    Fault("render_state.currentLongitude", STEP, _set("currentLongitude"), (), "paced"),
    Fault("render_state.init", STEP, point("render_state.init"), (), "paced"),
    Fault("write_nav_points", STEP, point("write_nav_points"), (), "paced"),
    Fault("cvNavState.nextManeuverValid (message)", STEP,
          point("nav_state.read", "nextManeuverValid", nth=2), (), "paced"),
    Fault("render_payload.get nextManeuverLatitude", STEP,
          point("payload.get", "nextManeuverLatitude"), (), "paced"),
    Fault("render_state.nextManeuverLatitude", STEP, _set("nextManeuverLatitude"), (), "paced"),
    Fault("render_payload.get nextManeuverLongitude", STEP,
          point("payload.get", "nextManeuverLongitude"), (), "paced"),
    Fault("render_state.nextManeuverLongitude", STEP, _set("nextManeuverLongitude"), (),
          "paced"),
    Fault("cvNavState.nextManeuverType", STEP, point("nav_state.read", "nextManeuverType"), (),
          "paced"),
    Fault("render_state.nextManeuverType", STEP, _set("nextManeuverType"), (), "paced"),
    Fault("cvNavState.nextManeuverDirection", STEP,
          point("nav_state.read", "nextManeuverDirection"), (), "paced"),
    Fault("render_state.nextManeuverDirection", STEP, _set("nextManeuverDirection"), (),
          "paced"),
    Fault("render_state.nextManeuverDistance", STEP, _set("nextManeuverDistance"), (), "paced"),
    Fault("render_payload.get destinationLatitude (message)", STEP,
          point("payload.get", "destinationLatitude", nth=2), (), "paced"),
    Fault("render_state.destinationLatitude", STEP, _set("destinationLatitude"), (), "paced"),
    Fault("render_payload.get destinationLongitude (message)", STEP,
          point("payload.get", "destinationLongitude", nth=2), (), "paced"),
    Fault("render_state.destinationLongitude", STEP, _set("destinationLongitude"), (), "paced"),
    Fault("pm.send", STEP, point("pm.send"), (), "paced"),
    # After the send.
    Fault("log_issue_limited", STEP, point("log_issue_limited"), (), "paced"),
)

# The render cycle's state changes, in the order the cycle makes them.
STAGES = ("flags", "route text", "payload", "position", "paced")


def stage_values(inputs):
    """stage -> {attribute: (value, compared by identity)}."""
    return {
        "flags": {"debug_flags": (inputs.flags, True),
                  "last_debug_flags_json": (inputs.flags_text, False)},
        "route text": {"last_render_payload_json": (inputs.route_text, False)},
        "payload": {"render_payload": (inputs.payload, True)},
        "position": {"_last_position": (inputs.position, True),
                     "_last_bearing_deg": (inputs.bearing, True),
                     "_last_v_ego": (inputs.v_ego, True)},
        "paced": {"_last_signature": (inputs.signature, False),
                  "_last_publish": (inputs.now, False)},
    }


class Like:
    """An expected value compared by type and equality instead of identity."""

    def __init__(self, value):
        self.value = value


class Satisfies:
    """An expected value given by a test of the actual one."""

    def __init__(self, test, text):
        self.test = test
        self.text = text


def expected_after(before, stage, inputs):
    """{attribute: (expected, compared by identity)} after the cycle got through `stage`."""
    expected = {name: (value, True) for name, value in before.items()}
    if stage is not None:
        values = stage_values(inputs)
        for name in STAGES[:STAGES.index(stage) + 1]:
            expected.update(values[name])
    for name, (value, same) in expected.items():
        if isinstance(value, Like):
            expected[name] = (value.value, False)
        elif isinstance(value, Satisfies):
            expected[name] = (value, False)
    return expected


def _short(value):
    try:
        return reprlib.repr(value)
    except Exception:  # a hostile object's own repr may fail
        return "<%s>" % type(value).__name__


def state_mismatches(daemon, expected):
    """What differs between the daemon's attributes and `expected`, as readable lines."""
    actual = vars(daemon)
    if list(actual) != list(STATE_ATTRS):
        return ["attributes %r, expected %r" % (list(actual), list(STATE_ATTRS))]
    problems = []
    for name in STATE_ATTRS:
        value, same = expected[name]
        got = actual[name]
        if isinstance(value, Satisfies):
            ok = value.test(got)
        elif same:
            ok = got is value
        else:
            ok = type(got) is type(value) and got == value
            if ok and type(value) is tuple:
                ok = [type(v) for v in got] == [type(v) for v in value]
        if not ok:
            if isinstance(value, Satisfies):
                want = value.text
            elif same:
                want = "the very object %s" % _short(value)
            else:
                want = "%s %s" % (type(value).__name__, _short(value))
            problems.append("%s: %s %s, expected %s" % (name, type(got).__name__, _short(got),
                                                        want))
    return problems


def capture_class(mod):
    """A subclass of the daemon class that keeps every instance made, so that a failed
    construction or the daemon local to main can be examined."""
    made = []

    def __new__(cls, *args, **kwargs):
        obj = object.__new__(cls)
        made.append(obj)
        return obj

    base = mod.NavigationRenderDaemon
    cls = type(base.__name__, (base,), {"__new__": __new__, "__module__": base.__module__})
    return cls, made


def trace_table(mod):
    """Traceback identifier -> function name, from the table the build writes."""
    build = os.environ.get("TARROWIND_BUILD_DIR")
    if not build:
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(mod.__file__))))
    table = {}
    try:
        with open(os.path.join(build, "traceback_ids.tsv"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("#") or "\t" not in line:
                    continue
                ident, name = line.rstrip("\n").split("\t")
                table[ident] = name.rsplit(".", 1)[1]
    except OSError:
        pass
    return table


def _plain(value):
    if value is None or type(value) in (str, int, float, bool):
        return value
    if type(value) in (tuple, list) and len(value) <= 4:
        return tuple(_plain(v) for v in value)
    return type(value).__name__


def normalise(log):
    """The call log with objects replaced by their type names, comparable across runs."""
    return [(name, tuple(_plain(a) for a in args),
             tuple(sorted((k, _plain(v)) for k, v in kwargs.items())))
            for name, args, kwargs in log]


def index_of(log, where):
    seen = 0
    for i, (name, args, _) in enumerate(log):
        if name == where.call and where.matches(args):
            seen += 1
            if seen == where.nth:
                return i
    return None


class Run:
    """One run of an entry point with an optional fault; keeps what the checks need."""

    def __init__(self, entry, where=None, exc=None):
        self.host = host = FaultHost()
        host.install()
        try:
            self.mod = mod = host.import_fresh()
            self.trace_ids = trace_table(mod)
            self.inputs = prepare(host, mod)
            self.before = None
            self.daemon = None
            self.made = []
            self.raised = None
            if entry == STEP:
                self.daemon = mod.NavigationRenderDaemon()
                self.before = dict(vars(self.daemon))
                call = self.daemon.step
            elif entry == INIT:
                cls, self.made = capture_class(mod)
                call = cls
            else:
                cls, self.made = capture_class(mod)
                mod.NavigationRenderDaemon = cls

                def constructed(*args, **kwargs):
                    self.before = dict(vars(self.made[0]))
                host.on("cloudlog.info", effect=constructed)
                call = mod.main
            host.clear()
            if where is not None:
                host.inject(where, exc)
            try:
                call()
            except BaseException as error:  # whatever leaves the entry point is examined
                self.raised = error
            self.log = list(host.log)
            if entry != STEP and self.made:
                self.daemon = self.made[0]
        finally:
            host.uninstall()


class FaultInjectionTest(unittest.TestCase):

    faults_injected = 0

    @classmethod
    def setUpClass(cls):
        cls.references = {}
        for entry in (INIT, STEP, MAIN):
            run = Run(entry)
            cls.references[entry] = run

    @classmethod
    def tearDownClass(cls):
        print("\nfaults injected: %d" % cls.faults_injected, flush=True)

    def test_references_complete(self):
        # Without a fault, the construction returns, the cycle returns None, and main runs one
        # cycle to the loop keeper (whose stop ends it).
        self.assertIsNone(self.references[INIT].raised)
        self.assertIsNone(self.references[STEP].raised)
        self.assertIs(self.references[MAIN].raised, self.references[MAIN].host.stop_exc)
        self.assertEqual(len(self.references[STEP].host.calls("pm.send")), 1)

    def test_every_call_fails_cleanly(self):
        for fault in TABLE:
            entries = (fault.entry,) if fault.entry == MAIN else (fault.entry, MAIN)
            for entry in entries:
                with self.subTest(fault=fault.label, via=entry):
                    self.check_fault(fault, entry)

    def check_fault(self, fault, entry):
        reference = self.references[entry]
        ref_log = normalise(reference.log)
        at = index_of(reference.log, fault.where)
        self.assertIsNotNone(at, "the standard cycle never makes this call")

        injected = Injected(fault.label)
        run = Run(entry, fault.where, injected)
        type(self).faults_injected += 1
        self.assertEqual(run.host.injected, 1, "fault not reached")

        # The very object leaves, as it was raised.
        self.assertIs(run.raised, injected)
        self.assertIsNone(injected.__cause__)
        self.assertIsNone(injected.__context__)
        self.assertFalse(hasattr(injected, "__notes__"))

        # Everything before the failing call happened as in a good run, nothing after it.
        self.assertEqual(normalise(run.log), ref_log[:at + 1])

        self.check_traceback(run, injected, self.chain(fault, entry))
        self.check_state(run, fault, entry)

        if entry == STEP:
            # The daemon is left usable: with the fault gone, the next cycle completes.
            host = run.host
            host.install()
            try:
                self.assertIsNone(run.daemon.step())
            finally:
                host.uninstall()

    @staticmethod
    def chain(fault, entry):
        if fault.entry == MAIN:
            return [MAIN]
        inner = [fault.entry] + list(fault.inner)
        return [MAIN] + inner if entry == MAIN else inner

    def check_traceback(self, run, exc, chain):
        entries = trace_entries(exc)
        native = [i for i, (name, _) in enumerate(entries) if name.startswith("__tw_")]
        for i in native:
            self.assertRegex(entries[i][0], NATIVE_NAME_RE)
            self.assertEqual(entries[i][1], NATIVE_FILE)
        # Right below the caller's frame, one per native function passed, outermost first,
        # and the failing call's own frames below them.
        self.assertEqual(native, list(range(1, 1 + len(chain))), entries)
        self.assertGreater(len(entries), 1 + len(chain), entries)
        if run.trace_ids:
            self.assertEqual([run.trace_ids.get(entries[i][0]) for i in native], chain)

    def check_state(self, run, fault, entry):
        if fault.entry == INIT:
            self.assertEqual(len(run.made), 1)
            attrs = vars(run.daemon)
            self.assertEqual(list(attrs), list(fault.stage))
            if "gps_service" in attrs:
                self.assertEqual(attrs["gps_service"], GPS_SERVICE)
            if entry == MAIN:
                self.assertNotIn("cloudlog.info", run.host.names())
            return
        if fault.stage == NO_DAEMON:
            self.assertEqual(run.made, [])
            return
        if fault.stage == FRESH:
            self.check_fresh(vars(run.daemon))
            return
        self.check_fresh(run.before)
        self.assert_state(run.daemon, expected_after(run.before, fault.stage, run.inputs))

    def check_fresh(self, attrs):
        self.assertIsNotNone(attrs, "no state seen after construction")
        self.assertEqual(list(attrs), list(STATE_ATTRS))
        self.assertEqual(attrs["gps_service"], GPS_SERVICE)
        for name, value in (("debug_flags", {}), ("render_payload", {}),
                            ("last_debug_flags_json", ""), ("last_render_payload_json", ""),
                            ("_last_publish", 0.0), ("_last_bearing_deg", 0.0),
                            ("_last_v_ego", 0.0)):
            self.assertIs(type(attrs[name]), type(value), name)
            self.assertEqual(attrs[name], value, name)
        self.assertIsNot(attrs["debug_flags"], attrs["render_payload"])
        self.assertIsNone(attrs["_last_signature"])
        self.assertIsNone(attrs["_last_position"])

    def assert_state(self, daemon, expected):
        problems = state_mismatches(daemon, expected)
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
