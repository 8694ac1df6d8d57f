"""Recording stand-in for the host platform and for runtime_common.

Every call into a fake, every field written on a message record and a few
reads that the daemon must (or must not) make go into one ordered log of
``(name, args, kwargs)`` tuples, so a test can check order, exact arguments
and what did not happen.
"""

import builtins
import contextlib
import gc
import importlib
import importlib.util
import json
import re
import sys
import unittest

from harness.host_modules import (
    HOST_IMPORTS, MODULE_NAME, PACKAGE_NAME, RUNTIME_NAME as _RUNTIME_NAME, RUNTIME_NAMES,
    host_modules,
)

# The suites take the host tree's names from here with the fakes.
RUNTIME_NAME = _RUNTIME_NAME

GPS_SERVICE = "gpsFixService"
ROUTE_PARAM = "NavRenderRouteTest"
DORMANT_S = 1.0

GLOBAL_ORDER = (
    ("json", "time")
    + tuple(name for _, name in HOST_IMPORTS)
    + RUNTIME_NAMES
    + ("NavigationRenderDaemon", "main")
)

STATE_ATTRS = (
    "params",
    "gps_service",
    "sm",
    "pm",
    "debug_flags",
    "last_debug_flags_json",
    "last_render_payload_json",
    "render_payload",
    "_last_signature",
    "_last_publish",
    "_last_position",
    "_last_bearing_deg",
    "_last_v_ego",
)

METHOD_ORDER = (
    "__init__",
    "_nav_direction",
    "_refresh_debug_flags",
    "_feature_enabled",
    "_render_enabled",
    "_refresh_render_payload",
    "_get_render_zoom_hint",
    "_should_publish",
    "step",
)

RENDER_FIELDS = frozenset({
    "active", "bearingDeg", "zoomHint", "currentLatitude", "currentLongitude",
    "routePolylineSimplified", "nextManeuverLatitude", "nextManeuverLongitude",
    "nextManeuverType", "nextManeuverDirection", "nextManeuverDistance",
    "destinationLatitude", "destinationLongitude",
})

TRACE_NAME_RE = re.compile(r"^__[a-z]+_[0-9a-f]{24}$")

_UNSET = object()


class StopLoop(Exception):
    """Raised by the fake loop keeper to end ``main``."""


class Boom(Exception):
    """A distinctive failure for fakes told to raise."""


# ---------------------------------------------------------------------------
# Recorded objects handed to the daemon


class FakeParams:
    """Settings store handle. It has no methods: the daemon must only pass it on."""
    __slots__ = ()

    def __repr__(self):
        return "<FakeParams>"


class GpsMessage:
    __slots__ = ()

    def __repr__(self):
        return "<GpsMessage>"


class Position:
    """Current position; reads of the coordinates are logged."""

    def __init__(self, host, latitude, longitude):
        object.__setattr__(self, "_host", host)
        object.__setattr__(self, "_values", {"latitude": latitude, "longitude": longitude})

    def __getattr__(self, name):
        values = object.__getattribute__(self, "_values")
        if name not in values:
            raise AttributeError(name)
        object.__getattribute__(self, "_host").record("position.read", (name,), {})
        return values[name]

    def __repr__(self):
        return "<Position %r>" % (object.__getattribute__(self, "_values"),)


class NavState:
    """The cvNavState message; every field read is logged."""

    FIELDS = ("nextManeuverValid", "nextManeuverDistance", "nextManeuverType",
              "nextManeuverDirection")

    def __init__(self, host, valid=False, distance=0.0, maneuver_type="none", direction=0):
        object.__setattr__(self, "_host", host)
        object.__setattr__(self, "_values", {
            "nextManeuverValid": valid,
            "nextManeuverDistance": distance,
            "nextManeuverType": maneuver_type,
            "nextManeuverDirection": direction,
        })

    def __getattr__(self, name):
        values = object.__getattribute__(self, "_values")
        if name not in values:
            raise AttributeError(name)
        object.__getattribute__(self, "_host").record("nav_state.read", (name,), {})
        return values[name]

    def __setattr__(self, name, value):
        object.__getattribute__(self, "_values")[name] = value


class NavPoint:
    __slots__ = ("latitude", "longitude")

    def __init__(self):
        self.latitude = 0.0
        self.longitude = 0.0


class RenderState:
    """The message record: field writes and ``init`` go into the log, in order."""

    def __init__(self, host):
        object.__setattr__(self, "_host", host)
        object.__setattr__(self, "_values", {})

    def __setattr__(self, name, value):
        host = object.__getattribute__(self, "_host")
        host.record("render_state.set", (name, value), {})
        if name not in RENDER_FIELDS:
            raise AttributeError("cvNavRenderState has no field %r" % (name,))
        object.__getattribute__(self, "_values")[name] = value

    def __getattr__(self, name):
        values = object.__getattribute__(self, "_values")
        if name in values:
            return values[name]
        raise AttributeError(name)

    def init(self, name, count):
        host = object.__getattribute__(self, "_host")
        return host.record("render_state.init", (name, count), {},
                           lambda *a, **k: self._do_init(name, count))

    def _do_init(self, name, count):
        if name != "routePolylineSimplified":
            raise AttributeError("cvNavRenderState has no list field %r" % (name,))
        entries = [NavPoint() for _ in range(count)]
        object.__getattribute__(self, "_values")[name] = entries
        return entries

    def written(self):
        return dict(object.__getattribute__(self, "_values"))


class Message:
    def __init__(self, host, service):
        self.service = service
        self.cvNavRenderState = RenderState(host)

    def __repr__(self):
        return "<Message %s>" % self.service


class RecordingDict(dict):
    """A dict whose ``get`` is logged under ``name``."""

    log_name = "dict.get"

    def __init__(self, host, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._host = host

    def get(self, key, default=None):
        return self._host.record(self.log_name, (key, default), {},
                                 lambda *a, **k: dict.get(self, key, default))


class RecordingPayload(RecordingDict):
    log_name = "payload.get"


class RecordingFlags(RecordingDict):
    log_name = "flags.get"


class FakeSubMaster:
    def __init__(self, host, services):
        self._host = host
        self.services = services

    def update(self, *args, **kwargs):
        return self._host.record("sm.update", args, kwargs)

    def __getitem__(self, key):
        host = self._host
        return host.record("sm[]", (key,), {}, lambda *a, **k: host.sub_items[key])


class FakePubMaster:
    def __init__(self, host, services):
        self._host = host
        self.services = services

    def send(self, *args, **kwargs):
        return self._host.record("pm.send", args, kwargs)


class FakeRatekeeper:
    def __init__(self, host, args, kwargs):
        self._host = host
        self.args = args
        self.kwargs = kwargs

    def keep_time(self, *args, **kwargs):
        return self._host.record("keep_time", args, kwargs, self._host._default_keep_time)


class FakeCloudlog:
    def __init__(self, host):
        self._host = host

    def info(self, *args, **kwargs):
        return self._host.record("cloudlog.info", args, kwargs)


class FakeClock:
    """Stand-in for the ``time`` module; set ``now`` to move the clock."""

    def __init__(self, host, now=100.0):
        self._host = host
        self.now = now

    def monotonic(self, *args, **kwargs):
        return self._host.record("time.monotonic", args, kwargs, lambda *a, **k: self.now)


class RecordingJson:
    """Stand-in for ``json`` that logs ``dumps`` and delegates it."""

    def __init__(self, host):
        self._host = host

    def dumps(self, *args, **kwargs):
        return self._host.record("json.dumps", args, kwargs, json.dumps)


# ---------------------------------------------------------------------------
# The host


def _raise(exc):
    # A reused instance would otherwise grow its traceback with every raise.
    if isinstance(exc, BaseException):
        exc.__traceback__ = None
        exc.__context__ = None
    raise exc


class _Behaviour:
    __slots__ = ("returns", "raises", "effect", "sequence")

    def __init__(self, returns=_UNSET, raises=None, effect=None, sequence=None):
        self.returns = returns
        self.raises = raises
        self.effect = effect
        self.sequence = list(sequence) if sequence is not None else None


class RecordingHost:
    StopLoop = StopLoop

    def __init__(self):
        self.log = []
        self.recording = True
        self._behaviours = {}
        # Settings values by key, as the settings helpers return them.
        self.settings = {}
        self.sub_items = {GPS_SERVICE: GpsMessage(), "cvNavState": NavState(self)}
        self.location = (True, None, 0.0, 0.0)
        self.gps_service = GPS_SERVICE
        self.keep_time_calls = 0
        self.stop_after = 1
        self.stop_exc = StopLoop("stop")
        self.messages = []
        self.clock = FakeClock(self)
        self.json = RecordingJson(self)
        self.modules = self._build_modules()
        self._saved_modules = None
        self._saved_package_attr = _UNSET

    # -- log --------------------------------------------------------------

    def record(self, name, args, kwargs, default=None):
        if self.recording:
            self.log.append((name, args, kwargs))
        behaviour = self._behaviours.get(name)
        if behaviour is not None:
            if behaviour.sequence:
                outcome = behaviour.sequence.pop(0)
                if isinstance(outcome, BaseException):
                    _raise(outcome)
                return outcome
            if behaviour.raises is not None:
                _raise(behaviour.raises)
            if behaviour.effect is not None:
                return behaviour.effect(*args, **kwargs)
            if behaviour.returns is not _UNSET:
                return behaviour.returns
        if default is None:
            return None
        return default(*args, **kwargs)

    def on(self, name, *, returns=_UNSET, raises=None, effect=None, sequence=None):
        """Configure what the fake ``name`` does (sequence first, then raises, effect, returns)."""
        self._behaviours[name] = _Behaviour(returns, raises, effect, sequence)

    def reset(self, *names):
        """Forget what ``on`` set for ``names`` (for every fake when none is named): they do
        their defaults again."""
        if not names:
            self._behaviours.clear()
        for name in names:
            self._behaviours.pop(name, None)

    def clear(self):
        del self.log[:]

    def names(self):
        return [entry[0] for entry in self.log]

    def calls(self, name):
        return [(args, kwargs) for entry_name, args, kwargs in self.log if entry_name == name]

    def only(self, *names):
        return [entry for entry in self.log if entry[0] in names]

    def without(self, *names):
        return [entry for entry in self.log if entry[0] not in names]

    def sets(self):
        """Field writes on message records, as (field, value) pairs in order."""
        return [args for name, args, _ in self.log if name == "render_state.set"]

    @contextlib.contextmanager
    def quiet(self):
        self.recording = False
        try:
            yield
        finally:
            self.recording = True

    # -- factories for test inputs ---------------------------------------

    def position(self, latitude, longitude):
        return Position(self, latitude, longitude)

    def nav_state(self, valid=False, distance=0.0, maneuver_type="none", direction=0):
        return NavState(self, valid, distance, maneuver_type, direction)

    def payload(self, *args, **kwargs):
        return RecordingPayload(self, *args, **kwargs)

    def flags(self, *args, **kwargs):
        return RecordingFlags(self, *args, **kwargs)

    # -- defaults of the fakes ---------------------------------------------

    def _default_keep_time(self):
        self.keep_time_calls += 1
        if self.keep_time_calls >= self.stop_after:
            _raise(self.stop_exc)

    def _default_safe_param_get(self, params, key, default=None):
        return self.settings.get(key, default)

    def _default_read_debug_flags(self, params):
        stored = self.settings.get("NavigationDebugFlags", "")
        if isinstance(stored, bytes):
            stored = stored.decode("utf-8")
        try:
            flags = json.loads(stored) if isinstance(stored, str) and stored else {}
        except ValueError:
            flags = {}
        return flags if isinstance(flags, dict) else {}

    def _default_load_json_param(self, value, default=None):
        if isinstance(value, (dict, list)):
            return value
        try:
            return json.loads(value)
        except (TypeError, ValueError):
            return default

    def _default_new_message(self, service):
        msg = Message(self, service)
        if self.recording:
            self.messages.append(msg)
        return msg

    @staticmethod
    def _default_write_nav_points(entries, points):
        for entry, point in zip(entries, points):
            entry.latitude, entry.longitude = point[0], point[1]

    def _fake(self, name, default=None):
        def fake(*args, **kwargs):
            return self.record(name, args, kwargs, default)
        fake.__name__ = fake.__qualname__ = name.replace(".", "_")
        return fake

    def _build_modules(self):
        return host_modules(
            {
                "messaging": {
                    "SubMaster": self._fake(
                        "SubMaster", lambda services: FakeSubMaster(self, services)),
                    "PubMaster": self._fake(
                        "PubMaster", lambda services: FakePubMaster(self, services)),
                    "new_message": self._fake("new_message", self._default_new_message),
                },
                "log_issue_limited": self._fake("log_issue_limited"),
                "Params": self._fake("Params", lambda: FakeParams()),
                "Ratekeeper": self._fake(
                    "Ratekeeper", lambda *a, **k: FakeRatekeeper(self, a, k)),
                "cloudlog": FakeCloudlog(self),
                "get_gps_location_service": self._fake(
                    "get_gps_location_service", lambda params: self.gps_service),
            },
            {
                "NAV_RENDER_DORMANT_PUBLISH_S": DORMANT_S,
                "NAV_RENDER_ROUTE_PARAM": ROUTE_PARAM,
                "extract_live_location_state": self._fake(
                    "extract_live_location_state", lambda entry: self.location),
                "load_json_param": self._fake("load_json_param", self._default_load_json_param),
                "payload_coords": self._fake("payload_coords", lambda value: list(value)),
                "read_debug_flags": self._fake("read_debug_flags", self._default_read_debug_flags),
                "safe_param_get": self._fake("safe_param_get", self._default_safe_param_get),
                "safe_param_get_bool": self._fake("safe_param_get_bool",
                                                  self._default_safe_param_get),
                "write_nav_points": self._fake("write_nav_points",
                                               self._default_write_nav_points),
            },
        )

    # -- sys.modules -------------------------------------------------------

    def install(self):
        """Put the fakes into sys.modules and drop any cached daemon module."""
        self._saved_modules = dict(sys.modules)
        package = sys.modules.get(PACKAGE_NAME)
        self._saved_package_attr = getattr(package, "tarrowind", _UNSET) if package else _UNSET
        for name in list(sys.modules):
            if name == "corvane" or name.startswith("corvane.") or name == MODULE_NAME:
                del sys.modules[name]
        sys.modules.update(self.modules)

    def uninstall(self):
        saved = self._saved_modules
        if saved is None:
            return
        for name in list(sys.modules):
            if name not in saved:
                del sys.modules[name]
        for name, mod in saved.items():
            if sys.modules.get(name) is not mod:
                sys.modules[name] = mod
        package = sys.modules.get(PACKAGE_NAME)
        if package is not None:
            if self._saved_package_attr is _UNSET:
                package.__dict__.pop("tarrowind", None)
            else:
                package.tarrowind = self._saved_package_attr
        self._saved_modules = None

    def import_fresh(self):
        """Import the daemon module afresh (a new module object)."""
        sys.modules.pop(MODULE_NAME, None)
        return importlib.import_module(MODULE_NAME)

    def exec_as(self, name):
        """Create the module from its spec, rename it, and run its initialisation."""
        sys.modules.pop(MODULE_NAME, None)
        spec = importlib.util.find_spec(MODULE_NAME)
        mod = importlib.util.module_from_spec(spec)
        mod.__name__ = name
        return mod, (lambda: spec.loader.exec_module(mod))

    # -- environment for whole cycles --------------------------------------

    def render_ready(self, *, position=(48.1, 11.5), bearing=90.0, v_ego=10.0):
        """Settings and inputs for a cycle that renders with a live position."""
        self.settings.update({"NavigationEnabled": True, "OnScreenNavigation": True})
        pos = None if position is None else self.position(*position)
        self.location = (True, pos, bearing, v_ego)
        return pos


@contextlib.contextmanager
def installed_host():
    host = RecordingHost()
    host.install()
    try:
        yield host
    finally:
        host.uninstall()


class HostTestCase(unittest.TestCase):
    """Installs a fresh recording host and imports the daemon module afresh."""

    import_module = True

    def setUp(self):
        self.host = RecordingHost()
        self.host.install()
        self.addCleanup(self.host.uninstall)
        self.mod = self.host.import_fresh() if self.import_module else None

    # -- helpers -----------------------------------------------------------

    def daemon(self, clear=True):
        d = self.mod.NavigationRenderDaemon()
        if clear:
            self.host.clear()
        return d

    def use_fake_clock(self, now=100.0):
        self.mod.time = self.host.clock
        self.host.clock.now = now
        return self.host.clock

    def set_builtin(self, name, value):
        missing = object()
        old = getattr(builtins, name, missing)
        setattr(builtins, name, value)

        def restore():
            if old is missing:
                delattr(builtins, name)
            else:
                setattr(builtins, name, old)
        self.addCleanup(restore)

    def assertEachFailureStops(self, run, cases):
        """For each (name, calls) of ``cases``, with the fake ``name`` raising: ``run()`` raises
        that very error, and the host saw ``calls`` (names, in order) and nothing after."""
        for failing, expected in cases:
            with self.subTest(failing=failing):
                self.host.clear()
                self.host.reset()
                error = Boom(failing)
                self.host.on(failing, raises=error)
                with self.assertRaises(Boom) as cm:
                    run()
                self.assertIs(cm.exception, error)
                self.assertEqual(self.host.names(), expected)

    @contextlib.contextmanager
    def assertNameErrorWithout(self, name):
        """The body, run with ``name`` taken out of the module's namespace, raises the NameError
        the interpreter raises for it; the name is put back after."""
        saved = vars(self.mod).pop(name)
        try:
            with self.assertRaises(NameError) as cm:
                yield
            self.assertEqual(str(cm.exception), "name '%s' is not defined" % name)
        finally:
            setattr(self.mod, name, saved)

    def assertFlat(self, fn, n=20_000, warmup=2_000, limit=200):
        """``fn`` repeated ``n`` times must not grow the allocated blocks."""
        with self.host.quiet():
            for _ in range(warmup):
                fn()
            gc.collect()
            before = sys.getallocatedblocks()
            for _ in range(n):
                fn()
            gc.collect()
            after = sys.getallocatedblocks()
        self.assertLess(after - before, limit,
                        "allocated blocks grew by %d over %d calls" % (after - before, n))


def recording_subclass(daemon_class, host):
    """A subclass of the daemon class whose attribute reads and writes are logged."""

    def __getattribute__(self, name):
        if not name.startswith("__"):
            host.record("self.get", (name,), {})
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        host.record("self.set", (name,), {})
        object.__setattr__(self, name, value)

    return type("RecordingDaemon", (daemon_class,), {
        "__getattribute__": __getattribute__,
        "__setattr__": __setattr__,
    })


def trace_entries(exc):
    """(code name, file name) of each traceback entry of ``exc``, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_name, code.co_filename))
        tb = tb.tb_next
    return entries


def native_entries(exc):
    return [entry for entry in trace_entries(exc) if TRACE_NAME_RE.match(entry[0])]
