"""The host world a scenario runs in, against one implementation: the values a spec builds
(plain data, subclasses of the built-in types, hostile probes whose every use is logged,
exceptions), the recording host told what each call gives, the operations, and the normal form
in which the two runs' records are compared (Normaliser).
"""

import builtins
import ctypes
import importlib.util
import json
import re
import struct
import sys
import warnings

import recording_host as rh
from build_options import public_api_build
from dict_watchers import watchers_taken_by
from harness import loading
from recording_host import (
    GPS_SERVICE, Message, NavPoint, NavState, Position, RecordingHost, RenderState,
    recording_subclass,
)

DUNDERS = ("__bool__", "__float__", "__index__", "__int__", "__round__", "__len__", "__eq__",
           "__ne__", "__hash__", "__iter__", "__sub__", "__rsub__", "__ge__", "__le__")
# Only where the module links frames for its calls (not in the public-API build) does a warning
# raised inside a method come from the module, as inside the peer's.
FRAMES_LINKED = not public_api_build()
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
            # The load's own id, which an "unwatch" op uses as another extension could.
            self.mod, own = watchers_taken_by(loading.load_native)
            self.watcher = own[0] if own else None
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
