"""Differential fuzzer: the compiled daemon module against its plain-Python peer.

A trial is a scenario: a few options and a script of operations. Each operation either shapes
the host world (settings of any type, GPS results of any shape, route payloads, the clock,
results and failures of any host call, hostile objects whose every use is logged, module
globals and daemon attributes rebound or deleted, objects the daemon holds mutated in place)
or calls into the daemon. The scenario is built afresh for each implementation, on a fresh
recording host with the module loaded afresh, and the two runs must leave the same record:
every host interaction in order, every result and exception (type, arguments, message, notes,
the types of its cause and context), and the daemon's attributes after each call, all compared
exactly (types exactly, floats by their bits, identity of the objects the scenario made).

A divergence is shrunk to a small scenario and printed readably.

Long run, a million trials in four worker processes (build first; TARROWIND_BUILD_DIR picks
another build tree than build/)::

    python3.12 tests/fuzz_differential.py --trials 250000 --seeds 1-4 --jobs 4

``--trials`` is per seed; ``--against peer`` runs the peer against itself; ``--replay SEED:N``
prints one trial, its outcome and, when it diverges, the shrunk scenario. A worker that dies
(a crash of the module) is reported with the trial it was running, and the rest of its share
goes on in a new worker.

Not generated, as they are known faults of the module handled elsewhere: code that walks the
collector's objects (``gc.get_objects``) during a call, a method replaced by one that recurses
into ``step``, and deleting attributes of the module's functions. Built-ins (``round``,
``float``, ``len``) are not rebound: the daemon uses the interpreter's own, not names.
"""

import argparse
import builtins
import ctypes
import importlib.util
import json
import os
import pathlib
import random
import re
import signal
import struct
import subprocess
import sys
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = pathlib.Path(os.environ.get("TARROWIND_SOURCE_DIR") or HERE.parent)
# Run directly: the suites' modules and their helpers, and harness for the loader, the peer and
# the path set-up.
sys.path.insert(0, str(SOURCE_DIR))
from harness import paths  # noqa: E402

paths.set_up(suites=True)
from harness import loading  # noqa: E402
import recording_host as rh  # noqa: E402
from dict_watchers import release_dict_watchers, take_free_dict_watchers  # noqa: E402
from recording_host import (  # noqa: E402
    GPS_SERVICE, ROUTE_PARAM, Message, NavPoint, NavState, Position, RecordingHost,
    RenderState, recording_subclass,
)

METHODS = rh.METHOD_ORDER  # "__init__" first and "step" last, as the picks below assume
GLOBALS = rh.GLOBAL_ORDER
SETTINGS = ("NavigationDebugFlags", ROUTE_PARAM, "NavigationEnabled", "OnScreenNavigation")
HOST_CALLS = ("Params", "get_gps_location_service", "SubMaster", "PubMaster", "sm.update",
              "sm[]", "extract_live_location_state", "payload_coords", "safe_param_get",
              "safe_param_get_bool", "read_debug_flags", "load_json_param",
              "write_nav_points", "new_message", "render_state.set", "render_state.init",
              "pm.send", "log_issue_limited", "time.monotonic", "json.dumps",
              "position.read", "nav_state.read", "payload.get", "flags.get", "self.get",
              "self.set", "keep_time", "Ratekeeper", "cloudlog.info")
# Results a host call can be told to give.
RESULT_CALLS = ("safe_param_get", "safe_param_get_bool", "read_debug_flags", "load_json_param",
                "payload_coords", "extract_live_location_state", "time.monotonic",
                "get_gps_location_service", "sm[]", "new_message", "write_nav_points",
                "json.dumps", "fake:_render_enabled", "fake:_should_publish",
                "fake:_get_render_zoom_hint", "fake:_nav_direction", "fake:payload_coords",
                "fake:safe_param_get", "fake:_feature_enabled")
DUNDERS = ("__bool__", "__float__", "__index__", "__int__", "__round__", "__len__", "__eq__",
           "__ne__", "__hash__", "__iter__", "__sub__", "__rsub__", "__ge__", "__le__")
ATTRS = ("raw", "latitude", "longitude", "get", "decode", "nextManeuverValid",
         "nextManeuverDistance", "nextManeuverType", "nextManeuverDirection", "update",
         "__getitem__", "send", "cvNavRenderState", "init", "routePolylineSimplified",
         "monotonic", "dumps", "keep_time", "info")
# What a filter for the module does with its warnings (every other warning is always shown).
# Only where the module links frames for its calls (not in the public-API build)
# does a warning raised inside a method come from the module, as inside the peer's.


def _frames_linked():
    try:
        with open(os.path.join(os.environ.get("TARROWIND_BUILD_DIR") or "", "CMakeCache.txt")) as f:
            return "TARROWIND_PUBLIC_API:BOOL=ON" not in f.read()
    except OSError:
        return True


FRAMES_LINKED = _frames_linked()
WARNING_ACTIONS = ("always", "always", "error", "default", "ignore") if FRAMES_LINKED else ("always",)
MAX_EVENTS = 20000  # guards against a scenario that never ends (main whose loop never raises)


# -- exceptions the world raises ------------------------------------------------------------------

class Boom(Exception):
    pass


class BoomAttr(AttributeError):
    pass


class BoomKey(KeyError):
    pass


class Runaway(BaseException):
    """Ends a run that makes too many host interactions."""


EXCEPTIONS = {cls.__name__: cls for cls in (
    Boom, BoomAttr, BoomKey, AttributeError, TypeError, ValueError, KeyError, StopIteration,
    ZeroDivisionError, OverflowError, UnicodeError, KeyboardInterrupt, NameError,
    RuntimeError)}


# -- subclasses of the built-in types -------------------------------------------------------------

class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class BytesDecodes(bytes):
    """Bytes whose decode is its own (and logged)."""

    def decode(self, *args, **kwargs):
        world = _WORLD[0]
        return world.host.record("BytesDecodes.decode", args, kwargs,
                                 lambda *a, **k: bytes.decode(self, *a, **k))


SUBCLASSES = {cls.__name__: cls for cls in (IntSub, FloatSub, StrSub, BytesSub, DictSub, ListSub,
                                            TupleSub, BytesDecodes)}
SUB_BASE = {"IntSub": int, "FloatSub": float, "StrSub": str, "BytesSub": bytes,
            "DictSub": dict, "ListSub": list, "TupleSub": tuple, "BytesDecodes": bytes}

_WORLD = [None]  # the world of the running scenario (there is one at a time)


# -- hostile objects: every use of a chosen dunder or attribute is logged -------------------------

_PROBE_CLASSES = {}


def _probe_dunder(name):
    def method(self, *args):
        return _WORLD[0].use(self, name, args)
    method.__name__ = name
    return method


def _probe_getattr(self, name):
    attrs = object.__getattribute__(self, "_attrs")
    if name in attrs:
        return _WORLD[0].use(self, name, ())
    _WORLD[0].host.record(object.__getattribute__(self, "_label") + ".missing", (name,), {})
    raise AttributeError("'Probe' object has no attribute '%s'" % (name,))


def _probe_getattribute(self, name):
    if name == "__class__":
        _WORLD[0].host.record(object.__getattribute__(self, "_label") + ".__class__", (), {})
    return object.__getattribute__(self, name)


def _probe_repr(self):
    return "<Probe %s>" % (object.__getattribute__(self, "_label"),)


PROBE_BASES = {"float": float, "int": int, "str": str, "bytes": bytes}


def probe_class(dunders, base=None):
    """A class with just these dunders; on a built-in base, an instance of it is also a float,
    an int, a str or bytes, whose own methods the daemon must use where Python would."""
    key = (frozenset(dunders), base)
    cls = _PROBE_CLASSES.get(key)
    if cls is None:
        ns = {name: _probe_dunder(name) for name in key[0]}
        ns.update(__getattr__=_probe_getattr, __getattribute__=_probe_getattribute,
                  __repr__=_probe_repr)
        if base is None:
            ns["__slots__"] = ("_label", "_attrs", "_outcomes", "_uses")
        bases = (PROBE_BASES[base],) if base else ()
        cls = _PROBE_CLASSES[key] = type("Probe", bases, ns)
    return cls


# -- value specs: plain data, built afresh in each run --------------------------------------------

def fbits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


NAN_BITS = (0x7FF8000000000000, 0xFFF8000000000000, 0x7FF4000000000001)


def F(x):
    return ("float", fbits(x))


class World:
    """One run of one scenario against one implementation."""

    def __init__(self, impl, peer_code, options):
        self.impl = impl
        self.peer_code = peer_code
        self.options = options
        self.registry = {}  # id -> (label, obj): what the scenario made, by identity
        self.host = FuzzHost(self)
        self.mod = None
        self.main = None
        self.cls = None
        self.daemon = None
        self.made = 0
        self.probes = 0
        self.nesting = 0
        self.saved_builtins = {}
        self.watcher = None
        self.own_cls = None

    # building values -------------------------------------------------------------------------

    def register(self, obj):
        kind = type(obj)
        if obj is None or kind is bool or (kind is int and -5 <= obj <= 256):
            return obj
        if kind in (str, bytes) and len(obj) <= 1:
            return obj
        if kind is tuple and not obj:
            return obj
        self.made += 1
        self.registry[id(obj)] = ("v%d" % self.made, obj)
        return obj

    def build(self, spec):
        kind = spec[0]
        if kind == "none":
            return None
        if kind == "bool":
            return bool(spec[1])
        if kind == "int":
            return self.register(int(str(spec[1])) if abs(spec[1]) > 256 else spec[1])
        if kind == "float":
            return self.register(from_bits(spec[1]))
        if kind == "str":
            text = spec[1]
            return self.register((text + "#")[:-1] if len(text) > 1 else text)
        if kind == "bytes":
            data = spec[1]
            return self.register((data + b"#")[:-1] if len(data) > 1 else data)
        if kind == "bytearray":
            return self.register(bytearray(spec[1]))
        if kind == "list":
            return self.register([self.build(item) for item in spec[1]])
        if kind == "tuple":
            return self.register(tuple(self.build(item) for item in spec[1]))
        if kind == "iter":
            return self.register(iter([self.build(item) for item in spec[1]]))
        if kind == "dict":
            return self.register({self.build(k): self.build(v) for k, v in spec[1]})
        if kind == "sub":
            cls = SUBCLASSES[spec[1]]
            value = self.build(spec[2])
            if SUB_BASE[spec[1]] in (dict, list, tuple):
                return self.register(cls(value))
            return self.register(cls(value))
        if kind == "route":
            # A long route without building a spec per point.
            count, start = spec[1], spec[2]
            points = [[start + i * 1e-4, 11.5 + i * 1e-4] for i in range(count)]
            return self.register({"routePolylineSimplified": points,
                                  "destinationLatitude": start, "destinationLongitude": 11.6})
        if kind == "payload":
            return self.register(self.host.payload(
                {self.build(k): self.build(v) for k, v in spec[1]}))
        if kind == "flags":
            return self.register(self.host.flags(
                {self.build(k): self.build(v) for k, v in spec[1]}))
        if kind == "position":
            return self.register(self.host.position(self.build(spec[1]), self.build(spec[2])))
        if kind == "navstate":
            return self.register(self.host.nav_state(*[self.build(item) for item in spec[1:]]))
        if kind == "probe":
            return self.register(self.make_probe(spec[1], spec[2]))
        if kind == "gen":
            return self.register(self.make_generator(spec[1], spec[2]))
        if kind == "fake":
            return self.register(self.host.fake(spec[1]))
        if kind == "exc":
            return self.register(self.make_exc(spec))
        if kind == "ref":
            return self.ref(spec[1])
        raise ValueError("unknown spec %r" % (kind,))

    def make_exc(self, spec):
        _, name, args, notes = spec
        exc = EXCEPTIONS[name](*[self.build(arg) for arg in args])
        for note in notes:
            exc.add_note(note)
        return exc

    def make_generator(self, items, failure):
        built = [self.build(item) for item in items]
        exc = None if failure is None else self.build(failure)

        def generate():
            yield from built
            if exc is not None:
                raise exc
        return generate()

    def make_probe(self, base, outcomes):
        self.probes += 1
        # Dunders, and on a built-in base the methods it would otherwise inherit (decode).
        kind = PROBE_BASES[base[0]] if base else object
        methods = [name for name in outcomes if name in DUNDERS or hasattr(kind, name)]
        cls = probe_class(methods, base and base[0])
        probe = cls(self.build(base[1])) if base else cls()
        object.__setattr__(probe, "_label", "probe%d" % self.probes)
        object.__setattr__(probe, "_attrs", frozenset(n for n in outcomes if n not in methods))
        object.__setattr__(probe, "_outcomes", dict(outcomes))
        object.__setattr__(probe, "_uses", {})
        return probe

    def ref(self, name):
        if name == "daemon":
            return self.daemon
        if name == "module":
            return self.mod
        if name == "json":
            return json
        if name == "host.json":
            return self.host.json
        if name == "host.clock":
            return self.host.clock
        if name == "render_payload":
            return _own_attr(self.daemon, "render_payload")
        if name == "method":
            # One of the module's functions as a value: messages that name its type.
            return vars(self.own_cls).get("_should_publish")
        raise ValueError("unknown ref %r" % (name,))

    def use(self, probe, name, args):
        label = object.__getattribute__(probe, "_label")
        uses = object.__getattribute__(probe, "_uses")
        nth = uses.get(name, 0)
        uses[name] = nth + 1
        self.host.record("%s.%s" % (label, name), args, {})
        outcomes = object.__getattribute__(probe, "_outcomes")[name]
        return self.outcome(outcomes[min(nth, len(outcomes) - 1)])

    def outcome(self, outcome):
        kind = outcome[0]
        if kind == "ret":
            return self.build(outcome[1])
        if kind == "raise":
            raise self.build(outcome[1])
        if kind == "do":
            # Side effects nest only a few deep: a hostile object whose use calls back into
            # the daemon, which makes a new such object, would otherwise recurse without end,
            # and the module's missing recursion check is a known fault handled elsewhere.
            self.nesting += 1
            try:
                if self.nesting <= 3:
                    self.apply(outcome[1])
                else:
                    self.host.note("too deep", ())
            finally:
                self.nesting -= 1
            return self.outcome(outcome[2])
        raise ValueError("unknown outcome %r" % (kind,))

    # running ---------------------------------------------------------------------------------

    def load(self):
        if self.impl == "native":
            free = take_free_dict_watchers()
            release_dict_watchers(free)
            self.mod = loading.load_native()
            left = take_free_dict_watchers()
            release_dict_watchers(left)
            # The load's own id, which an "unwatch" op uses as another extension could.
            own = set(free) - set(left)
            self.watcher = own.pop() if own else None
        else:
            self.mod = loading.load_peer(self.peer_code)
        self.main = self.mod.main
        self.mod.time = self.host.clock
        if self.options.get("json", "host") == "host":
            self.mod.json = self.host.json
        cls = self.own_cls = self.mod.NavigationRenderDaemon
        if self.options.get("subclass"):
            cls = recording_subclass(cls, self.host)
        self.cls = cls

    def record_outcome(self, tag, fn):
        host = self.host
        try:
            result = fn()
        except Runaway:
            raise
        except BaseException as exc:  # every failure is part of the behaviour compared
            host.note(tag + "!", (exc,))
            return None
        if tag not in ("build", "mutate"):
            host.note(tag, (result,))
        return result

    def snapshot(self):
        d = self.daemon
        if d is None:
            self.host.note("state", ())
            return
        self.host.note("state", (dict(object.__getattribute__(d, "__dict__")),))

    def apply(self, op):
        kind = op[0]
        host = self.host
        if kind == "new":
            self.record_outcome("new", self._new)
        elif kind == "call":
            _, target, method, args, kwargs = op
            self.record_outcome("call " + method, lambda: self._call(target, method, args, kwargs))
            self.snapshot()
        elif kind == "main":
            host.keep_time_calls = 0
            host.stop_after = op[1]
            self.record_outcome("main", lambda: self.main(*[self.build(a) for a in op[2]]))
        elif kind == "setting":
            if op[2] is None:
                host.settings.pop(op[1], None)
            else:
                self.record_outcome("build", lambda: host.settings.__setitem__(
                    op[1], self.build(op[2])))
        elif kind == "on":
            host.behave[op[1]] = (list(op[2]), [0])
        elif kind == "fault":
            host.faults.append([op[1], op[2], op[3]])
        elif kind == "location":
            self.record_outcome("build", lambda: setattr(host, "location", self.build(op[1])))
        elif kind == "subitem":
            key = GPS_SERVICE if op[1] == "gps" else "cvNavState"
            self.record_outcome("build", lambda: host.sub_items.__setitem__(key,
                                                                           self.build(op[2])))
        elif kind == "clock":
            self.record_outcome("build", lambda: setattr(host.clock, "now", self.build(op[1])))
        elif kind == "global":
            if op[2] is None:
                self.mod.__dict__.pop(op[1], None)
            else:
                self.record_outcome("build", lambda: setattr(self.mod, op[1], self.build(op[2])))
        elif kind == "builtin":
            if op[1] not in self.saved_builtins:
                self.saved_builtins[op[1]] = builtins.__dict__.get(op[1], _MISSING)
            self.record_outcome("build", lambda: setattr(builtins, op[1], self.build(op[2])))
        elif kind == "attr":
            if self.daemon is None:
                return
            d_dict = object.__getattribute__(self.daemon, "__dict__")
            if op[2] is None:
                d_dict.pop(op[1], None)
            else:
                self.record_outcome("build", lambda: d_dict.__setitem__(op[1],
                                                                        self.build(op[2])))
        elif kind == "mutate":
            self.record_outcome("mutate", lambda: self._mutate(op[1], op[2]))
        elif kind == "import":
            self.record_outcome("import", lambda: self._import(op[1], op[2]))
        elif kind == "unbind":
            self._unbind(op[1], op[2])
        elif kind == "unwatch":
            self._unwatch(op[1])
        else:
            raise ValueError("unknown op %r" % (kind,))

    def _unbind(self, method, how):
        """The method replaced on the module's class, or deleted from it: from inside its own
        call when a hostile object does it."""
        cls = self.own_cls
        if how == "deleted":
            if method in vars(cls):
                delattr(cls, method)
            return
        host = self.host

        def replaced(*args, **kwargs):
            return host.record("replaced " + method, args, kwargs, lambda *a, **k: True)
        setattr(cls, method, replaced)

    def _unwatch(self, target):
        """Another extension stops the watch of one dict with the load's watcher id (any id
        can be given): only the native load has one, and it must behave as if it had none."""
        if self.watcher is None:
            return
        watched = vars(self.mod) if target == "globals" else vars(self.mod).get("__builtins__")
        if isinstance(watched, type(sys)):
            watched = vars(watched)
        if type(watched) is dict:
            ctypes.pythonapi.PyDict_Unwatch(ctypes.c_int(self.watcher), ctypes.py_object(watched))

    def _import(self, drop, as_main):
        """A further fresh load, with one imported name missing or as the interpreter's main
        module (whose load runs main); the module of the other operations stays."""
        saved = _MISSING
        if drop is not None:
            saved = self.host.modules[drop[0]].__dict__.pop(drop[1], _MISSING)
        try:
            if as_main is None:
                mod = loading.load_native() if self.impl == "native" else loading.load_peer(
                    self.peer_code)
            else:
                self.host.keep_time_calls = 0
                self.host.stop_after = as_main
                mod = self._exec_as_main()
            return _globals_view(mod)
        finally:
            if saved is not _MISSING:
                setattr(self.host.modules[drop[0]], drop[1], saved)

    def _exec_as_main(self):
        if self.impl == "native":
            spec = importlib.util.find_spec(loading.MODULE_NAME)
        else:
            spec = importlib.util.spec_from_file_location(loading.PEER_NAME, loading.PEER_PATH)
        mod = importlib.util.module_from_spec(spec)
        mod.__name__ = "__main__"
        if self.impl == "native":
            spec.loader.exec_module(mod)
        else:
            exec(self.peer_code, vars(mod))
        return mod

    def _new(self):
        self.daemon = self.cls()
        return self.daemon

    def _call(self, target, method, args, kwargs):
        if target == "class":
            fn = getattr(self.cls, method)
        else:
            if self.daemon is None:
                return "no daemon"
            fn = getattr(self.daemon, method)
        built_args = [self.build(a) for a in args]
        built_kwargs = {k: self.build(v) for k, v in kwargs}
        return fn(*built_args, **built_kwargs)

    def _mutate(self, target, action):
        if target == "location":
            obj = self.host.location
        elif target == "nav_state":
            obj = self.host.sub_items.get("cvNavState")
        else:
            obj = _own_attr(self.daemon, target)
        if isinstance(obj, (Position, NavState)):
            obj = object.__getattribute__(obj, "_values")
        kind = action[0]
        if isinstance(obj, dict):
            if kind == "set":
                dict.__setitem__(obj, self.build(action[1]), self.build(action[2]))
            elif kind == "del":
                dict.pop(obj, self.build(action[1]), None)
            elif kind == "clear":
                dict.clear(obj)
        elif isinstance(obj, list):
            if kind == "set":
                list.append(obj, self.build(action[2]))
            elif kind == "del" and obj:
                list.pop(obj)
            elif kind == "clear":
                list.clear(obj)
        return None

    def _warned(self, message, category, filename, lineno, file=None, line=None):
        # Where a warning points differs between the two by nature; what it says does not.
        self.host.note("warning", (category.__name__, str(message)))

    def run(self, ops):
        _WORLD[0] = self
        self.host.install()
        catcher = warnings.catch_warnings()
        catcher.__enter__()
        warnings.simplefilter("always")
        warnings.showwarning = self._warned
        # Where a warning raised inside a method lands: the module's registry, and no other.
        globals().pop("__warningregistry__", None)
        try:
            self.load()
            action = self.options.get("warnings", "always")
            if action != "always":
                warnings.filterwarnings(action, module=re.escape(self.mod.__name__) + "$")
            for op in ops:
                self.apply(op)
            self.host.note("globals", (_globals_view(self.mod),))
            registry = vars(self.mod).get("__warningregistry__")
            if FRAMES_LINKED:
                self.host.note("warning registries", (
                    registry is not None,
                    sorted((key[0], key[1].__name__) for key in registry or ()
                           if isinstance(key, tuple)),
                    "__warningregistry__" in globals()))
        except Runaway:
            self.host.note("runaway", ())
        finally:
            catcher.__exit__(None, None, None)
            for name, value in self.saved_builtins.items():
                if value is _MISSING:
                    builtins.__dict__.pop(name, None)
                else:
                    setattr(builtins, name, value)
            self.host.uninstall()
            _WORLD[0] = None
        return self.host.records


_MISSING = object()


def _own_attr(obj, name):
    if obj is None:
        return None
    return object.__getattribute__(obj, "__dict__").get(name)


def _globals_view(mod):
    view = {}
    for name, value in mod.__dict__.items():
        if name.startswith("__"):
            continue
        if name in ("NavigationRenderDaemon", "main") and getattr(value, "__module__", None) in (
                loading.MODULE_NAME, loading.PEER_NAME):
            value = "<own %s>" % name
        view[name] = value
    return view


class FuzzHost(RecordingHost):
    """The recording host, told by the scenario what each call gives and where it fails; its
    log is normalised as it is written, so later mutations cannot rewrite history."""

    def __init__(self, world):
        self.world = world
        self.records = []
        self.normal = Normaliser(world.registry)
        self.behave = {}
        self.faults = []
        self.events = 0
        super().__init__()
        self.clock.now = 100.0

    def note(self, name, args):
        self.records.append((name, self.normal(args)))

    def record(self, name, args, kwargs, default=None):
        self.events += 1
        if self.events > MAX_EVENTS:
            raise Runaway()
        if self.recording:
            self.records.append((name, self.normal(args),
                                 self.normal(kwargs) if kwargs else None))
        for fault in self.faults:
            if fault[0] == name:
                fault[1] -= 1
                if fault[1] == 0:
                    raise self.world.build(fault[2])
        behaviour = self.behave.get(name)
        if behaviour is not None:
            outcomes, count = behaviour
            outcome = outcomes[min(count[0], len(outcomes) - 1)]
            count[0] += 1
            if outcome[0] != "default":
                return self.world.outcome(outcome)
        if default is None:
            return None
        return default(*args, **kwargs)

    def fake(self, name):
        return self._fake("fake:" + name)


# -- normal form: what is compared ----------------------------------------------------------------

ADDRESS_RE = re.compile(r" at 0x[0-9a-fA-F]+")
SCALARS = (int, float, str, bytes, bool, type(None))


class Normaliser:
    """Exact types, float bits, the scenario's objects by identity, mutable objects by their
    first sighting (kept alive, so an address is never reused within a run). `registry` maps
    the id of each object the scenario made to its label and the object."""

    def __init__(self, registry):
        self.registry = registry
        self.seen = {}

    def __call__(self, value):
        return self.norm(value, 0)

    def label(self, value):
        entry = self.registry.get(id(value))
        if entry is not None and entry[1] is value:
            return entry[0]
        seen = self.seen.get(id(value))
        if seen is None or seen[1] is not value:
            seen = self.seen[id(value)] = ("o%d" % len(self.seen), value)
        return seen[0]

    def norm(self, value, depth):
        kind = type(value)
        if depth > 12:
            return ("deep",)
        if kind is float:
            ref = self.registry.get(id(value))
            return ("float", struct.pack("<d", value), ref[0] if ref and ref[1] is value else None)
        if kind in (int, str, bytes):
            ref = self.registry.get(id(value))
            return (kind.__name__, value, ref[0] if ref and ref[1] is value else None)
        if value is None or kind is bool:
            return value
        if kind is tuple:
            return ("tuple", tuple(self.norm(item, depth + 1) for item in value))
        name = kind.__qualname__
        if name == "Probe":  # before any isinstance, which would read its __class__
            return ("Probe", object.__getattribute__(value, "_label"))
        if isinstance(value, BaseException):
            return self.exception(value, depth)
        label = self.label(value)
        if kind in (list, ListSub):
            return (name, label, tuple(self.norm(item, depth + 1) for item in list.copy(value)))
        if kind in (dict, DictSub, rh.RecordingPayload, rh.RecordingFlags):
            return (name, label, tuple((self.norm(k, depth + 1), self.norm(v, depth + 1))
                                       for k, v in dict.items(value)))
        if isinstance(value, (int, float, str, bytes, bytearray, tuple)):
            base = next(b for b in (bool, int, float, str, bytes, bytearray, tuple)
                        if isinstance(value, b))
            if base is float:
                shown = struct.pack("<d", value)
            elif base is tuple:
                shown = tuple(self.norm(tuple.__getitem__(value, i), depth + 1)
                              for i in range(tuple.__len__(value)))
            else:
                shown = base(value)
            return (name, label, shown)
        if kind in (Position, NavState):
            return (name, label, self.norm(dict(object.__getattribute__(value, "_values")),
                                           depth + 1)[2])
        if kind is NavPoint:
            return ("NavPoint", label, self.norm((value.latitude, value.longitude), depth + 1))
        if kind is RenderState:
            return ("RenderState", label)
        if kind is Message:
            return ("Message", label)
        if kind is type(sys):
            return ("module", value.__name__)
        if kind is type:
            return ("type", value.__qualname__)
        return (name, label)

    def exception(self, exc, depth):
        notes = getattr(exc, "__notes__", None)
        extra = ()
        made = self.registry.get(id(exc))
        if isinstance(exc, (AttributeError, NameError)) and not (made and made[1] is exc):
            # Only for the interpreter's own errors: whether it fills in the name of one that
            # host code raised depends on whether the attribute load has been specialised yet.
            extra = (self.norm(exc.name, depth + 1),)
        if isinstance(exc, StopIteration):
            extra = (self.norm(exc.value, depth + 1),)
        if isinstance(exc, ImportError):
            extra = tuple(self.norm(getattr(exc, key, None), depth + 1)
                          for key in ("name", "path", "name_from"))
        return ("exc", type(exc).__qualname__, self.label(exc),
                tuple(self.norm(arg, depth + 1) for arg in exc.args),
                ADDRESS_RE.sub(" at 0x?", str(exc)),
                tuple(notes) if isinstance(notes, list) else notes,
                type(exc.__cause__).__qualname__, type(exc.__context__).__qualname__,
                exc.__suppress_context__, extra)


# -- the scenario generator -----------------------------------------------------------------------

EDGE_FLOATS = (0.0, -0.0, float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308,
               48.1234565, 48.1234561, 0.25, 0.05, 0.15, 2.675, 99.99999, 100.0, 250.0, 249.95,
               13.0, 22.0, 22.000001, 1e16, -12.5, 0.5, 1.5)
HUGE_INTS = (2 ** 64, -(2 ** 63) - 1, 10 ** 400, 2 ** 1030, 257, -6, 1 << 200)
TEXTS = ("", "0", "false", "abc", "12.5", " 7 ", "\u00e9t\u00e9", "\ud800", "{}", "[]",
         '{"allow_render": false}', '{"allow_render": true}', '{"allow_on_screen_navigation": 0}',
         '{"routePolylineSimplified": [[48.1, 11.5], [48.2, 11.6]], "destinationLatitude": 48.2}',
         '{"routePolylineSimplified": []}', "not json", "4", "-3", "1e400", "nan")
BYTES = (b"", b"\xff\xfe", b"\xc3", b"{}", b'{"allow_render": true}', b"12", b"\xed\xa0\x80",
         '{"destinationLatitude": 1.5}'.encode())


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.depth = 0

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def draw(self, table):
        """Runs one row of `table`, rows of (weight, make) drawn in proportion to their whole
        weights with one random number; `make(self)` gives the row's value."""
        r = self.rng.random()
        total = sum(weight for weight, _ in table)
        reached = 0
        for weight, make in table:
            reached += weight
            # An exact quotient of whole weights: the same boundaries as written in decimals.
            if r < reached / total:
                return make(self)
        return table[-1][1](self)

    # values -------------------------------------------------------------------------------------

    FLOAT_KINDS = (
        (12, lambda g: ("float", g.pick(NAN_BITS))),
        (38, lambda g: F(g.pick(EDGE_FLOATS))),
        (30, lambda g: F(round(g.rng.uniform(-400.0, 400.0), g.rng.randrange(0, 9)))),
        (20, lambda g: ("float", g.rng.getrandbits(64))),
    )

    def float_spec(self):
        return self.draw(self.FLOAT_KINDS)

    def plain(self):
        return F(round(self.rng.uniform(0.0, 300.0), self.rng.randrange(0, 8)))

    def int_spec(self):
        r = self.rng.random()
        if r < 0.3:
            return ("int", self.pick(HUGE_INTS))
        return ("int", self.rng.randrange(-10, 300))

    NUMBER_KINDS = (
        (45, lambda g: g.float_spec()),
        (20, lambda g: g.int_spec()),
        (5, lambda g: ("bool", g.chance(0.5))),
        (8, lambda g: ("sub", "FloatSub", g.float_spec())),
        (5, lambda g: ("sub", "IntSub", g.int_spec())),
        (5, lambda g: ("str", g.pick(("12.5", "abc", "4", "nan", "")))),
        (4, lambda g: ("none",)),
        (4, lambda g: g.based_probe()),
        (4, lambda g: g.probe(("__float__", "__index__", "__round__", "__int__", "__bool__"))),
    )

    def number(self):
        return self.draw(self.NUMBER_KINDS)

    TEXT_KINDS = (
        (35, lambda g: ("str", g.pick(TEXTS))),
        (20, lambda g: ("bytes", g.pick(BYTES))),
        (5, lambda g: ("sub", "StrSub", ("str", g.pick(TEXTS)))),
        (5, lambda g: ("sub", g.pick(("BytesSub", "BytesDecodes")), ("bytes", g.pick(BYTES)))),
        (3, lambda g: ("bytearray", g.pick(BYTES))),
        (10, lambda g: g.small_dict()),
        (4, lambda g: ("list", [g.scalar() for _ in range(g.rng.randrange(3))])),
        (6, lambda g: g.pick((("none",), ("bool", False), ("bool", True), ("int", 0), ("int", 1)))),
        (6, lambda g: g.based_probe()),
        (6, lambda g: g.probe(("__bool__", "__eq__", "__ne__", "__hash__", "decode"))),
    )

    def text(self):
        return self.draw(self.TEXT_KINDS)

    SCALAR_KINDS = (
        (40, lambda g: g.float_spec()),
        (20, lambda g: g.int_spec()),
        (20, lambda g: ("str", g.pick(TEXTS))),
        (20, lambda g: g.pick((("none",), ("bool", True), ("bool", False)))),
    )

    def scalar(self):
        return self.draw(self.SCALAR_KINDS)

    def small_dict(self):
        keys = ("routePolylineSimplified", "destinationLatitude", "destinationLongitude",
                "nextManeuverLatitude", "nextManeuverLongitude", "allow_render",
                "allow_on_screen_navigation", "b", "a")
        items = []
        for _ in range(self.rng.randrange(4)):
            key = self.pick(keys)
            if key == "routePolylineSimplified":
                value = ("list", [("list", [self.float_spec(), self.float_spec()])
                                  for _ in range(self.rng.randrange(3))])
            elif self.chance(0.1):
                value = ("int", 1)
                key = 3  # a key json cannot sort against strings
                items.append((("int", key), value))
                continue
            else:
                value = self.number() if self.chance(0.8) else self.scalar()
            items.append((("str", key), value))
        kind = self.pick(("dict", "dict", "payload", "sub"))
        if kind == "sub":
            return ("sub", "DictSub", ("dict", items))
        return (kind, items)

    def exc(self):
        name = self.pick(tuple(EXCEPTIONS))
        args = [self.pick((("str", "boom"), ("int", 7), ("str", "x")))] if self.chance(0.8) else []
        notes = ["note"] if self.chance(0.15) else []
        return ("exc", name, args, notes)

    def probe(self, dunders, base=None):
        self.depth += 1
        outcomes = {}
        chosen = [name for name in dunders if self.chance(0.5)] or [self.pick(dunders)]
        for name in chosen:
            outcomes[name] = self.outcomes(name)
        if self.chance(0.2):
            outcomes[self.pick(ATTRS)] = self.outcomes("attr")
        self.depth -= 1
        return ("probe", base, outcomes)

    def based_probe(self):
        """A float, int, str or bytes of a class that overrides some of its own methods."""
        base = self.pick(("float", "float", "int", "str", "bytes"))
        if base == "float":
            return self.probe(("__round__", "__float__", "__bool__", "__eq__", "__ne__",
                               "__sub__", "__ge__"), ("float", self.float_spec()))
        if base == "int":
            return self.probe(("__round__", "__index__", "__int__", "__float__", "__bool__",
                               "__eq__"), ("int", self.int_spec()))
        if base == "str":
            return self.probe(("__eq__", "__ne__", "__bool__", "__hash__", "__len__"),
                              ("str", ("str", self.pick(TEXTS))))
        return self.probe(("__eq__", "__bool__", "decode", "__len__"),
                          ("bytes", ("bytes", self.pick(BYTES))))

    def outcomes(self, name):
        seq = [self.outcome(name) for _ in range(self.rng.randrange(1, 3))]
        if self.chance(0.3) and self.depth < 2:
            seq.insert(0, ("do", self.side_effect(), seq[0]))
        return seq

    def outcome(self, name):
        if self.chance(0.2):
            return ("raise", self.exc())
        if name == "__bool__":
            return ("ret", self.pick((("bool", True), ("bool", False), ("int", 1))))
        if name in ("__float__", "__sub__", "__rsub__"):
            return ("ret", self.float_spec() if self.chance(0.8) else self.number())
        if name in ("__index__", "__int__", "__len__", "__hash__"):
            return ("ret", self.int_spec() if self.chance(0.85) else self.number())
        if name == "__round__":
            return ("ret", self.number())
        if name in ("__eq__", "__ne__", "__ge__", "__le__"):
            return ("ret", self.pick((("bool", True), ("bool", False), ("int", 0), ("str", "yes")))
                    if self.chance(0.85) else self.probe(("__bool__",)) if self.depth < 2
                    else ("none",))
        if name == "__iter__":
            return ("ret", ("iter", [self.scalar() for _ in range(self.rng.randrange(6))]))
        if name == "decode":  # a method of a bytes probe: its result is the text
            return ("ret", ("str", self.pick(TEXTS)) if self.chance(0.8) else self.text())
        if self.chance(0.3):
            return ("ret", ("fake", name))
        return ("ret", self.number())

    SIDE_EFFECT_KINDS = (
        (25, lambda g: g.global_op()),
        (25, lambda g: g.attr_op()),
        (15, lambda g: g.mutate_op()),
        (15, lambda g: g.clock_op()),
        (20, lambda g: g.call_op(g.pick(("_nav_direction", "_feature_enabled", "_render_enabled",
                                         "_get_render_zoom_hint", "_should_publish",
                                         "_refresh_render_payload")))),
        (12, lambda g: g.unbind_op()),
        (5, lambda g: g.unwatch_op()),
    )

    def side_effect(self):
        """Something a hostile object does while the daemon uses it."""
        return self.draw(self.SIDE_EFFECT_KINDS)

    # operations ---------------------------------------------------------------------------------

    def live_state(self):
        position = ("none",) if self.chance(0.3) else self.position()
        return ("tuple", [("bool", self.chance(0.7)), position, self.number(), self.number()])

    def wrong_size_state(self):
        n = self.pick((0, 1, 3, 5))
        return (self.pick(("tuple", "list", "iter")), [self.scalar() for _ in range(n)])

    def generated_state(self):
        # Items made on demand; the iteration may fail part way.
        return ("gen", [("bool", True), self.position(), self.number(), self.number()][
            :self.rng.randrange(5)], self.exc() if self.chance(0.5) else None)

    LOCATION_KINDS = (
        (70, live_state),
        (10, wrong_size_state),
        (5, lambda g: ("list", [("bool", True), g.position(), g.float_spec(), g.float_spec()])),
        (3, lambda g: g.pick((("none",), ("int", 4), ("str", "abcd")))),
        (6, generated_state),
        (6, lambda g: g.probe(("__iter__", "__len__"))),
    )

    def location(self):
        return self.draw(self.LOCATION_KINDS)

    def position(self):
        if self.chance(0.85):
            return ("position", self.number(), self.number())
        return self.probe(("__bool__", "__eq__"))  # an object without coordinates

    def nav_state(self):
        if self.chance(0.9):
            valid = self.pick((("bool", True), ("bool", False), ("int", 1), ("int", 0),
                               ("str", ""), ("none",)))
            if self.chance(0.1):
                valid = self.probe(("__bool__",))
            direction = self.number() if self.chance(0.7) else self.probe(("__index__", "raw"))
            return ("navstate", valid, self.number(), self.scalar(), direction)
        return self.probe(("__bool__",))

    CLOCK_KINDS = (
        # Steps of half the dormant interval around the starting reading, also backwards.
        (50, lambda g: ("clock", F(100.0 + 0.5 * g.rng.randrange(-2, 7)))),
        (20, lambda g: ("clock", g.number())),
        (30, lambda g: ("clock", g.float_spec())),
    )

    def clock_op(self):
        return self.draw(self.CLOCK_KINDS)

    def setting_op(self):
        key = self.pick(SETTINGS)
        if self.chance(0.1):
            return ("setting", key, None)
        if key in ("NavigationEnabled", "OnScreenNavigation"):
            value = (self.pick((("bool", True), ("bool", True), ("bool", False), ("int", 1),
                                ("none",), ("str", "0")))
                     if self.chance(0.85) else self.probe(("__bool__",)))
        elif key == ROUTE_PARAM and self.chance(0.1):
            value = ("route", self.pick((0, 1, 2, 50, 300, 2000)), 48.0)
        else:
            value = self.text()
        return ("setting", key, value)

    def on_op(self):
        name = self.pick(RESULT_CALLS)
        outcomes = []
        for _ in range(self.rng.randrange(1, 3)):
            if self.chance(0.25):
                outcomes.append(("default",))
            elif self.chance(0.15):
                outcomes.append(("raise", self.exc()))
            elif name == "extract_live_location_state":
                outcomes.append(("ret", self.location()))
            elif name in ("safe_param_get", "load_json_param", "read_debug_flags"):
                outcomes.append(("ret", self.text() if self.chance(0.6) else self.small_dict()))
            elif name == "payload_coords":
                outcomes.append(("ret", self.pick((
                    ("list", [self.scalar() for _ in range(self.rng.randrange(3))]),
                    ("tuple", []), ("str", "abc"), ("none",),
                    self.probe(("__len__", "__bool__", "__iter__"))))))
            elif name == "time.monotonic":
                outcomes.append(("ret", self.number()))
            elif name == "sm[]":
                outcomes.append(("ret", self.nav_state()))
            elif name.startswith("fake:"):
                outcomes.append(("ret", self.number() if self.chance(0.6)
                                 else self.probe(("__bool__", "__len__"))))
            else:
                outcomes.append(("ret", self.scalar()))
        if self.chance(0.2):
            outcomes.insert(0, ("do", self.side_effect(), ("default",)))
        return ("on", name, outcomes)

    def fault_op(self):
        name = self.pick(HOST_CALLS) if self.chance(0.85) else "probe%d.%s" % (
            self.rng.randrange(1, 4), self.pick(DUNDERS))
        return ("fault", name, self.rng.randrange(1, 6), self.exc())

    def global_op(self):
        name = self.pick(GLOBALS)
        if self.chance(0.35):
            return ("global", name, None)
        if name == "NAV_RENDER_DORMANT_PUBLISH_S":
            value = self.number()
        elif name == "NAV_RENDER_ROUTE_PARAM":
            value = self.pick((("str", "NavigationDebugFlags"), ("str", "Other"), ("none",),
                               ("int", 3)))
        elif name == "json":
            value = self.pick((("ref", "json"), ("ref", "host.json"), ("none",)))
        elif name == "time":
            value = self.pick((("ref", "host.clock"), ("none",), ("fake", "time")))
        elif name in ("Ratekeeper", "NavigationRenderDaemon", "main"):
            # Only replacements whose result cannot keep main's loop going: None has no step
            # and no keep_time.
            value = ("fake", name)
        elif self.chance(0.3):
            # Found among the builtins once the module's own binding is gone.
            return ("builtin", name, ("fake", "builtin " + name))
        else:
            value = ("fake", name) if self.chance(0.7) else self.pick((("none",), ("int", 1)))
        return ("global", name, value)

    PAYLOAD_KINDS = (
        (60, lambda g: g.small_dict()),
        (25, lambda g: g.text()),
        (15, lambda g: g.probe(("get", "__bool__", "__len__"))),
    )

    def attr_op(self):
        name = self.pick(rh.STATE_ATTRS + METHODS[1:-1])
        if self.chance(0.3):
            return ("attr", name, None)
        if name in ("debug_flags", "render_payload"):
            value = self.draw(self.PAYLOAD_KINDS)
        elif name in ("_last_publish", "_last_bearing_deg", "_last_v_ego"):
            value = self.number()
        elif name == "_last_position":
            value = self.position() if self.chance(0.8) else ("none",)
        elif name == "_last_signature":
            value = self.pick((("none",), ("tuple", [self.scalar()]), ("str", "sig"),
                               self.probe(("__eq__", "__ne__"))))
        elif name in ("last_debug_flags_json", "last_render_payload_json"):
            value = self.text()
        elif name in METHODS:
            value = ("fake", name)
        else:
            value = self.pick((("fake", name), ("none",), ("str", GPS_SERVICE), ("int", 0)))
        if self.chance(0.05):
            value = ("ref", "method")
        return ("attr", name, value)

    def unbind_op(self):
        return ("unbind", self.pick(METHODS[1:]), self.pick(("replaced", "deleted")))

    def unwatch_op(self):
        # The namespaces only: a dict another party unwatches and then frees sends the cache no
        # event at all (lookup_cache.hpp), which no look-up could see.
        return ("unwatch", self.pick(("globals", "builtins")))

    def mutate_op(self):
        target = self.pick(("render_payload", "debug_flags", "_last_position", "nav_state",
                            "location", "_last_signature"))
        action = self.pick((("set", ("str", self.pick(("destinationLatitude",
                                                         "routePolylineSimplified",
                                                         "allow_render", "latitude",
                                                         "nextManeuverValid"))),
                             self.scalar()),
                            ("del", ("str", self.pick(("destinationLatitude", "allow_render",
                                                         "latitude")))),
                            ("clear",)))
        return ("mutate", target, action)

    def call_op(self, method=None):
        method = method or self.pick(METHODS[1:] + ("step",) * 8)
        target = "class" if self.chance(0.08) else "self"
        args, kwargs = [], []
        if method == "_nav_direction":
            args = [self.number() if self.chance(0.6)
                    else self.probe(("__index__", "__int__", "raw", "raw"))]
        elif method == "_feature_enabled":
            args = [self.pick((("str", "allow_render"), ("str", "other"),
                               ("sub", "StrSub", ("str", "allow_render")), ("none",),
                               ("bytes", b"allow_render")))]
        elif method == "_get_render_zoom_hint":
            args = [self.number(), self.number()]
        elif method == "_should_publish":
            args = [self.pick((("tuple", [self.scalar() for _ in range(3)]), ("none",),
                               self.probe(("__ne__", "__eq__"))))]
            if self.chance(0.4):
                kwargs = [("force", self.pick((("bool", True), ("int", 0), ("str", "x"),
                                               ("none",), self.probe(("__bool__",)))))]
        if target == "class" and method not in ("_nav_direction", "_get_render_zoom_hint"):
            # Mostly the daemon; a plain function takes any object as its first argument.
            args.insert(0, ("ref", "daemon") if self.chance(0.8) else self.pick((
                ("none",), ("int", 3), self.probe(("__bool__",)))))
        if args and self.chance(0.15):
            # By keyword, as every parameter but force may also be passed.
            names = {"_nav_direction": ("direction",), "_feature_enabled": ("self", "name"),
                     "_get_render_zoom_hint": ("v_ego", "next_distance"),
                     "_should_publish": ("self", "signature")}.get(method, ("self",))
            if target == "self" and names[0] == "self":
                names = names[1:]
            if len(names) == len(args):
                cut = self.rng.randrange(len(args))
                kwargs = list(zip(names[cut:], args[cut:])) + kwargs
                args = args[:cut]
        if self.chance(0.04):  # a wrong call
            if self.chance(0.5) and args:
                args.pop()
            elif self.chance(0.5):
                args.append(("int", 1))
            else:
                kwargs.append((self.pick(("self", "force", "bogus", "name")), ("int", 1)))
        return ("call", target, method, args, kwargs)

    def main_op(self):
        return ("main", self.rng.randrange(1, 4), [] if self.chance(0.95) else [("int", 1)])

    def import_op(self):
        drop = None
        if self.chance(0.6):
            drop = self.pick([(rh.RUNTIME_NAME, name) for name in rh.RUNTIME_NAMES]
                             + list(rh.HOST_IMPORTS))
        return ("import", drop, self.rng.randrange(1, 3) if self.chance(0.4) else None)

    # The operations of a script after its opening, in thousandths.
    SCRIPT_OPS = (
        (350, lambda g: g.call_op()),
        (100, lambda g: g.setting_op()),
        (70, lambda g: g.on_op()),
        (70, lambda g: g.fault_op()),
        (50, lambda g: ("location", g.location())),
        (50, lambda g: ("subitem", "nav", g.nav_state())),
        (50, lambda g: g.clock_op()),
        (50, lambda g: g.global_op()),
        (70, lambda g: g.attr_op()),
        (60, lambda g: g.mutate_op()),
        (30, main_op),
        (10, lambda g: ("new",)),
        (15, import_op),
        (25, lambda g: ("subitem", "gps", g.scalar())),
        (10, lambda g: g.unbind_op()),
        (15, lambda g: g.unwatch_op()),
    )

    def scenario(self):
        options = {"subclass": self.chance(0.3), "json": "host" if self.chance(0.6) else "real",
                   "warnings": self.pick(WARNING_ACTIONS)}
        ops = [] if self.chance(0.05) else [("new",)]
        # A world in which cycles reach far: rendering on, a route, a position.
        if self.chance(0.7):
            ops += [("setting", "NavigationEnabled", ("bool", True)),
                    ("setting", "OnScreenNavigation", ("bool", True))]
        if self.chance(0.4):
            # Plain inputs, so that cycles go all the way to the route log line.
            ops += [("setting", ROUTE_PARAM, ("route", self.pick((1, 2, 3, 40)), 48.0)),
                    ("location", ("tuple", [("bool", True), ("position", self.plain(), F(11.5)),
                                            self.plain(), self.plain()])),
                    ("subitem", "nav", ("navstate", ("bool", self.chance(0.7)), self.plain(),
                                        ("str", "turn"), ("int", 2)))]
        else:
            if self.chance(0.5):
                ops.append(("setting", ROUTE_PARAM, self.small_dict()))
            if self.chance(0.6):
                ops.append(("location", ("tuple", [("bool", True), self.position(),
                                                   self.number(), self.number()])))
            if self.chance(0.5):
                ops.append(("subitem", "nav", self.nav_state()))
        for _ in range(self.rng.randrange(1, 12)):
            ops.append(self.draw(self.SCRIPT_OPS))
        return {"options": options, "ops": ops}


def generate(seed, index):
    return Gen(random.Random("%s:%s" % (seed, index))).scenario()


# -- running and comparing ------------------------------------------------------------------------

_PEER_CODE = {}


def peer_code(source=None):
    """The peer's code object, compiled once (from `source` when given: a planted fault)."""
    key = source
    code = _PEER_CODE.get(key)
    if code is None:
        if source is None:
            source = loading.PEER_PATH.read_text()
        code = _PEER_CODE[key] = compile(source, str(loading.PEER_PATH), "exec")
    return code


def run(impl, scenario, code=None):
    if impl == "peer" and code is None:
        code = peer_code()
    return World(impl, code, scenario["options"]).run(scenario["ops"])


def compare(scenario, left=("native", None), right=("peer", None)):
    """None when both runs leave the same record, else (index, left record, right record)."""
    a = run(left[0], scenario, left[1])
    b = run(right[0], scenario, right[1])
    if a == b:
        return None
    index = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return index, a, b


# -- shrinking ------------------------------------------------------------------------------------

SIMPLE = (("none",), ("int", 0), F(0.0), ("str", "x"), ("bool", True))
SPEC_KINDS = frozenset(("none", "bool", "int", "float", "str", "bytes", "bytearray", "list",
                        "tuple", "iter", "gen", "dict", "sub", "route", "payload", "flags",
                        "position", "navstate", "probe", "fake", "exc", "ref"))


def _simpler(spec):
    """Smaller specs to try in place of `spec`."""
    kind = spec[0]
    if kind in ("list", "tuple", "iter", "dict", "payload", "flags") and spec[1]:
        items = list(spec[1])
        for i in range(len(items)):
            yield (kind, items[:i] + items[i + 1:])
    if kind == "probe":
        outcomes = spec[2]
        if len(outcomes) > 1:
            for name in outcomes:
                yield ("probe", spec[1], {k: v for k, v in outcomes.items() if k != name})
        for name, seq in outcomes.items():
            if len(seq) > 1:
                for i in range(len(seq)):
                    yield ("probe", spec[1], dict(outcomes, **{name: seq[:i] + seq[i + 1:]}))
    if kind == "route" and spec[1] > 2:
        yield ("route", 2, spec[2])
    if kind == "sub":
        yield spec[2]
    if kind == "exc":
        if spec[1] != "Boom":
            yield ("exc", "Boom", spec[2], spec[3])
        if spec[2] or spec[3]:
            yield ("exc", spec[1], [], [])
    if kind == "float" and spec[1] not in (0, fbits(1.0)):
        yield F(0.0)
        yield F(1.0)
    if kind == "int" and spec[1] not in (0, 1):
        yield ("int", 0)
        yield ("int", 1)
    if kind not in ("none", "ref", "float", "int", "bool", "exc", "fake"):
        for simple in SIMPLE:
            if simple != spec:
                yield simple


def _variants(node, top=False):
    """Every tree one simplification away from `node` (a spec, an op, an outcome, or a list or
    dict of them); `top` marks an op, which is simplified only within."""
    if (not top and isinstance(node, tuple) and node and isinstance(node[0], str)
            and node[0] in SPEC_KINDS):
        yield from _simpler(node)
    if isinstance(node, (tuple, list)):
        for i, child in enumerate(node):
            if isinstance(child, (tuple, list, dict)):
                op_inside = isinstance(node, tuple) and node[0] == "do" and i == 1
                for variant in _variants(child, top=op_inside):
                    copy = list(node)
                    copy[i] = variant
                    yield type(node)(copy) if isinstance(node, tuple) else copy
    elif isinstance(node, dict):
        for key, child in node.items():
            for variant in _variants(child):
                yield dict(node, **{key: variant})


def shrink(scenario, diverges, budget=3000):
    """A smaller scenario for which `diverges` still holds."""
    tries = [0]

    def still(candidate):
        if tries[0] >= budget:
            return False
        tries[0] += 1
        try:
            return diverges(candidate)
        except RecursionError:
            return False

    best = scenario
    changed = True
    while changed and tries[0] < budget:
        changed = False
        ops = best["ops"]
        size = max(1, len(ops) // 2)
        while size >= 1:
            i = 0
            while i < len(best["ops"]):
                ops = best["ops"]
                candidate = dict(best, ops=ops[:i] + ops[i + size:])
                if ops[i:i + size] and still(candidate):
                    best = candidate
                    changed = True
                else:
                    i += size
            size //= 2
        for key, simple in (("subclass", False), ("json", "real"), ("warnings", "always")):
            if best["options"].get(key) != simple:
                candidate = dict(best, options=dict(best["options"], **{key: simple}))
                if still(candidate):
                    best = candidate
                    changed = True
        for i in range(len(best["ops"])):
            for variant in _variants(best["ops"][i], top=True):
                ops = list(best["ops"])
                ops[i] = variant
                candidate = dict(best, ops=ops)
                if still(candidate):
                    best = candidate
                    changed = True
                    break
    return best


# -- printing -------------------------------------------------------------------------------------

def show_spec(spec):
    kind = spec[0]
    if kind == "none":
        return "None"
    if kind in ("bool", "int", "str", "bytes"):
        return repr(spec[1])
    if kind == "float":
        value = from_bits(spec[1])
        if value != value:
            return "nan(0x%016x)" % spec[1]
        return repr(value)
    if kind == "bytearray":
        return "bytearray(%r)" % (spec[1],)
    if kind in ("list", "tuple", "iter"):
        inner = ", ".join(show_spec(item) for item in spec[1])
        return {"list": "[%s]", "tuple": "(%s,)" if len(spec[1]) == 1 else "(%s)",
                "iter": "iter([%s])"}[kind] % inner
    if kind in ("dict", "payload", "flags"):
        inner = ", ".join("%s: %s" % (show_spec(k), show_spec(v)) for k, v in spec[1])
        return "{%s}" % inner if kind == "dict" else "%s({%s})" % (kind, inner)
    if kind == "sub":
        return "%s(%s)" % (spec[1], show_spec(spec[2]))
    if kind == "route":
        return "route(%d points)" % spec[1]
    if kind == "position":
        return "Position(%s, %s)" % (show_spec(spec[1]), show_spec(spec[2]))
    if kind == "navstate":
        return "NavState(valid=%s, distance=%s, type=%s, direction=%s)" % tuple(
            show_spec(item) for item in spec[1:])
    if kind == "gen":
        text = "generator of [%s]" % ", ".join(show_spec(item) for item in spec[1])
        return text + (", then raise %s" % show_spec(spec[2]) if spec[2] else "")
    if kind == "probe":
        shown = ("%s(%s), " % (spec[1][0], show_spec(spec[1][1]))) if spec[1] else ""
        return "Probe(%s%s)" % (shown, ", ".join(
            "%s=[%s]" % (name, ", ".join(show_outcome(o) for o in seq))
            for name, seq in spec[2].items()))
    if kind == "fake":
        return "<recorded callable %s>" % spec[1]
    if kind == "exc":
        text = "%s(%s)" % (spec[1], ", ".join(show_spec(a) for a in spec[2]))
        return text + (" with notes %r" % (spec[3],) if spec[3] else "")
    if kind == "ref":
        return spec[1]
    return repr(spec)


def show_outcome(outcome):
    if outcome[0] == "ret":
        return "return " + show_spec(outcome[1])
    if outcome[0] == "raise":
        return "raise " + show_spec(outcome[1])
    if outcome[0] == "do":
        return "%s, then %s" % (show_op(outcome[1]), show_outcome(outcome[2]))
    return "as usual"


def show_op(op):
    kind = op[0]
    if kind == "new":
        return "d = NavigationRenderDaemon()"
    if kind == "call":
        _, target, method, args, kwargs = op
        shown = [show_spec(a) for a in args] + ["%s=%s" % (k, show_spec(v)) for k, v in kwargs]
        return "%s.%s(%s)" % ("d" if target == "self" else "NavigationRenderDaemon", method,
                              ", ".join(shown))
    if kind == "main":
        return "main(%s) with keep_time raising StopLoop at call %d" % (
            ", ".join(show_spec(a) for a in op[2]), op[1])
    if kind == "setting":
        if op[2] is None:
            return "setting %r removed" % (op[1],)
        return "setting %r = %s" % (op[1], show_spec(op[2]))
    if kind == "on":
        return "%s gives: %s" % (op[1], "; ".join(show_outcome(o) for o in op[2]))
    if kind == "fault":
        return "%s raises %s at its use number %d" % (op[1], show_spec(op[3]), op[2])
    if kind == "location":
        return "extract_live_location_state returns %s" % show_spec(op[1])
    if kind == "subitem":
        return "sm[%s] = %s" % ("gps_service" if op[1] == "gps" else "'cvNavState'",
                                show_spec(op[2]))
    if kind == "clock":
        return "time.monotonic() now reads %s" % show_spec(op[1])
    if kind == "global":
        return ("del module.%s" % op[1] if op[2] is None
                else "module.%s = %s" % (op[1], show_spec(op[2])))
    if kind == "builtin":
        return "builtins.%s = %s" % (op[1], show_spec(op[2]))
    if kind == "import":
        text = "import the module afresh"
        if op[2] is not None:
            text += " as __main__ (keep_time raising StopLoop at call %d)" % op[2]
        if op[1] is not None:
            text += " with %s.%s missing" % op[1]
        return text
    if kind == "attr":
        return ("del d.%s" % op[1] if op[2] is None
                else "d.%s = %s" % (op[1], show_spec(op[2])))
    if kind == "unbind":
        return ("del NavigationRenderDaemon.%s" % op[1] if op[2] == "deleted"
                else "NavigationRenderDaemon.%s = a recorded function" % op[1])
    if kind == "unwatch":
        return "another extension unwatches the module's %s with the load's watcher id" % (
            "namespace" if op[1] == "globals" else "builtins")
    if kind == "mutate":
        action = op[2]
        where = "d." + op[1] if op[1] not in ("location", "nav_state") else op[1]
        if action[0] == "set":
            return "%s[%s] = %s, in place" % (where, show_spec(action[1]), show_spec(action[2]))
        if action[0] == "del":
            return "del %s[%s], in place" % (where, show_spec(action[1]))
        return "%s.clear(), in place" % where
    return repr(op)


def show_scenario(scenario):
    lines = ["options: %s" % ", ".join("%s=%s" % kv for kv in sorted(scenario["options"].items()))]
    lines += ["%3d  %s" % (i + 1, show_op(op)) for i, op in enumerate(scenario["ops"])]
    return "\n".join(lines)


# Known faults of the module, fixed elsewhere: a divergence that shows one is marked as such.
KNOWN = (("RecursionError", "no recursion check in calls through the module's functions"),)


def known_fault(found):
    text = repr(found[1:])
    return next((why for mark, why in KNOWN if mark in text), None)


def show_divergence(found, names=("native", "peer"), context=3):
    index, a, b = found
    lines = ["first difference at record %d:" % index]
    why = known_fault(found)
    if why:
        lines.insert(0, "known fault: " + why)
    for i in range(max(0, index - context), index):
        lines.append("   both   %s" % (_short(a[i]),))
    for name, records in zip(names, (a, b)):
        shown = records[index] if index < len(records) else "(record ends)"
        lines.append("  %-6s  %s" % (name, _short(shown)))
    return "\n".join(lines)


def _short(record, limit=400):
    text = repr(record)
    return text if len(text) <= limit else text[:limit] + "..."


def report(scenario, found, names=("native", "peer")):
    return "%s\n%s" % (show_scenario(scenario), show_divergence(found, names))


# -- trials ---------------------------------------------------------------------------------------

def implementations(against):
    left = ("native", None)
    right = ("peer", None)
    if against == "peer":
        left = ("peer", None)
    return left, right


def run_trials(seed, start, count, against="native", code=None, on_divergence=None,
               progress=None):
    """Runs trials start..start+count of `seed`; returns the list of (index, scenario, found)."""
    left, right = implementations(against)
    if code is not None:
        left = ("peer", code)
    found_all = []
    for index in range(start, start + count):
        if progress is not None:
            progress(index)
        scenario = generate(seed, index)
        found = compare(scenario, left, right)
        if found is not None:
            found_all.append((index, scenario, found))
            if on_divergence is not None and on_divergence(index, scenario, found):
                break
    return found_all


def shrunk_report(scenario, left, right, names):
    small = shrink(scenario, lambda s: compare(s, left, right) is not None)
    found = compare(small, left, right)
    if found is None:
        # A divergence that comes and goes (memory read after it was freed): the trial itself.
        small, found = scenario, compare(scenario, left, right)
    if found is None:
        return small, show_scenario(small) + "\ndiverged once, not again"
    return small, report(small, found, names)


def _worker(seed, start, count, against, out_path):
    left, right = implementations(against)
    with open(out_path, "w", buffering=1) as out:

        def progress(index):
            out.write("start %d\n" % index)

        def on_divergence(index, scenario, found):
            small, text = shrunk_report(scenario, left, right, (left[0], right[0]))
            out.write("divergence %d %s\n" % (index, json.dumps(
                {"text": text, "ops": len(small["ops"])})))
            return False

        begin = time.monotonic()
        run_trials(seed, start, count, against, on_divergence=on_divergence, progress=progress)
        out.write("done %d %.3f\n" % (count, time.monotonic() - begin))


def _seeds(text):
    seeds = []
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            seeds += list(range(int(lo), int(hi) + 1))
        else:
            seeds.append(int(part))
    return seeds


def long_run(seeds, trials, jobs, against, chunk):
    """Farms chunks of trials out to at most `jobs` worker processes; a worker that dies names
    the trial it was running, and the rest of its chunk goes to a new worker."""
    import tempfile
    tasks = [(seed, start, min(chunk, trials - start))
             for seed in seeds for start in range(0, trials, chunk)]
    running = []
    results = {"trials": 0, "divergences": [], "crashes": []}
    begin = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="tarrowind-fuzz-")
    try:
        _farm(tasks, running, results, begin, workdir, jobs, against)
    finally:
        for proc, *_ in running:  # stopped early: no worker outlives the run
            proc.kill()
            proc.wait()
        for name in os.listdir(workdir):
            os.unlink(os.path.join(workdir, name))
        os.rmdir(workdir)
    results["seconds"] = time.monotonic() - begin
    return results


def _farm(tasks, running, results, begin, workdir, jobs, against):
    serial = 0
    while tasks or running:
        while tasks and len(running) < jobs:
            seed, start, count = tasks.pop(0)
            serial += 1
            out_path = os.path.join(workdir, "worker%d.txt" % serial)
            proc = subprocess.Popen(
                [sys.executable, __file__, "--worker", str(seed), str(start), str(count),
                 "--against", against, "--out", out_path])
            running.append((proc, seed, start, count, out_path))
        time.sleep(0.2)
        for entry in list(running):
            proc, seed, start, count, out_path = entry
            rc = proc.poll()
            if rc is None:
                continue
            running.remove(entry)
            last = None
            with open(out_path) as lines:
                for line in lines:
                    if line.startswith("start "):
                        last = int(line.split()[1])
                    elif line.startswith("divergence "):
                        _, index, payload = line.split(" ", 2)
                        data = json.loads(payload)
                        results["divergences"].append((seed, int(index), data))
                        print("divergence in trial %d:%s (shrunk to %d operations)\n%s\n" % (
                            seed, index, data["ops"], data["text"]), flush=True)
                    elif line.startswith("done "):
                        results["trials"] += int(line.split()[1])
            os.unlink(out_path)
            if rc != 0:
                results["crashes"].append((seed, last, rc))
                print("worker died (exit %d) in trial %d:%s" % (rc, seed, last), flush=True)
                if last is not None:
                    results["trials"] += last - start + 1
                    if last + 1 < start + count:
                        tasks.insert(0, (seed, last + 1, start + count - last - 1))
            elapsed = time.monotonic() - begin
            print("  %d trials, %.0f s, %.0f trials/s" % (
                results["trials"], elapsed, results["trials"] / max(elapsed, 1e-9)), flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=1000, help="trials per seed")
    parser.add_argument("--seeds", default="1", help="e.g. 1-4 or 3,7")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--chunk", type=int, default=25000)
    parser.add_argument("--against", choices=("native", "peer"), default="native",
                        help="compare native against peer, or the peer against itself")
    parser.add_argument("--replay", help="SEED:INDEX: print one trial and its outcome")
    parser.add_argument("--worker", nargs=3, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        _worker(*args.worker, args.against, args.out)
        return 0
    if args.replay:
        seed, index = args.replay.split(":")
        scenario = generate(seed, int(index))
        print(show_scenario(scenario))
        left, right = implementations(args.against)
        found = compare(scenario, left, right)
        if found is None:
            print("same record")
            return 0
        print(show_divergence(found, (left[0], right[0])))
        small, text = shrunk_report(scenario, left, right, (left[0], right[0]))
        print("\nshrunk:\n" + text)
        return 1
    jobs = max(1, min(args.jobs, 4))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    seeds = _seeds(args.seeds)
    results = long_run(seeds, args.trials, jobs, args.against, args.chunk)
    print("\n%d trials over seeds %s in %.1f s (%.0f trials/s) with %d processes: "
          "%d divergences, %d crashes" % (
              results["trials"], args.seeds, results["seconds"],
              results["trials"] / max(results["seconds"], 1e-9), jobs,
              len(results["divergences"]), len(results["crashes"])))
    return 1 if results["divergences"] or results["crashes"] else 0


if __name__ == "__main__":
    sys.exit(main())
