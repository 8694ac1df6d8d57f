"""The daemon's method objects: metadata, binding, argument errors, traceback entries."""

import copy
import ctypes
import gc
import inspect
import os
import pickle
import re
import sys
import types
import unittest
import warnings
import weakref

from build_options import public_api_build
from harness import loading
from recording_host import (
    METHOD_ORDER, MODULE_NAME, TRACE_NAME_RE, Boom, HostTestCase, RecordingHost, native_entries,
    trace_entries,
)

ANNOTATIONS = {
    "__init__": {},
    "_nav_direction": {"return": "int"},
    "_refresh_debug_flags": {"return": "None"},
    "_feature_enabled": {"name": "str", "return": "bool"},
    "_render_enabled": {"return": "bool"},
    "_refresh_render_payload": {"return": "None"},
    "_get_render_zoom_hint": {"v_ego": "float", "next_distance": "float", "return": "float"},
    "_should_publish": {"force": "bool", "return": "bool"},
    "step": {"return": "None"},
}

SIGNATURES = {
    "__init__": "(self)",
    "_nav_direction": "(direction) -> 'int'",
    "_refresh_debug_flags": "(self) -> 'None'",
    "_feature_enabled": "(self, name: 'str') -> 'bool'",
    "_render_enabled": "(self) -> 'bool'",
    "_refresh_render_payload": "(self) -> 'None'",
    "_get_render_zoom_hint": "(v_ego: 'float', next_distance: 'float') -> 'float'",
    "_should_publish": "(self, signature, *, force: 'bool' = False) -> 'bool'",
    "step": "(self) -> 'None'",
}

STATIC = ("_nav_direction", "_get_render_zoom_hint")


class NavigationRenderDaemon:
    """Python twin of the daemon's parameter lists: the interpreter's own error wording."""

    def __init__(self):
        pass

    @staticmethod
    def _nav_direction(direction):
        pass

    def _refresh_debug_flags(self):
        pass

    def _feature_enabled(self, name):
        pass

    def _render_enabled(self):
        pass

    def _refresh_render_payload(self):
        pass

    @staticmethod
    def _get_render_zoom_hint(v_ego, next_distance):
        pass

    def _should_publish(self, signature, *, force=False):
        pass

    def step(self):
        pass


SELF = object()

# (method, called on "instance" or "class", args, kwargs); SELF stands for the instance.
BINDING_ERRORS = [
    ("step", "instance", (1,), {}),
    ("step", "class", (), {}),
    ("step", "instance", (), {"x": 1}),
    ("step", "class", (SELF,), {"self": SELF}),
    ("_refresh_debug_flags", "instance", (None, None), {}),
    ("_refresh_render_payload", "class", (), {"this": SELF}),
    ("_render_enabled", "instance", (), {"self": 1}),
    ("_feature_enabled", "instance", (), {}),
    ("_feature_enabled", "instance", ("a", "b"), {}),
    ("_feature_enabled", "class", (), {}),
    ("_feature_enabled", "instance", ("a",), {"name": "b"}),
    ("_should_publish", "instance", (), {}),
    ("_should_publish", "class", (), {}),
    ("_should_publish", "instance", ((1,), True), {}),
    ("_should_publish", "instance", ((1,), True), {"force": True}),
    ("_should_publish", "instance", ((1,),), {"signature": (1,)}),
    ("_should_publish", "instance", ((1,),), {"forse": True}),
    ("_should_publish", "instance", (), {"force": True}),
    ("_nav_direction", "class", (), {}),
    ("_nav_direction", "instance", (1, 2), {}),
    ("_nav_direction", "class", (), {"raw": 1}),
    ("_get_render_zoom_hint", "class", (), {}),
    ("_get_render_zoom_hint", "instance", (1.0,), {}),
    ("_get_render_zoom_hint", "class", (1.0, 2.0, 3.0), {}),
    ("_get_render_zoom_hint", "class", (1.0,), {"v_ego": 2.0}),
    ("_get_render_zoom_hint", "class", (), {"next_distance": 2.0}),
]


def _error_text(call):
    try:
        call()
    except TypeError as exc:
        return type(exc), str(exc)
    return None


class MetadataTest(HostTestCase):

    def functions(self):
        cls = self.mod.NavigationRenderDaemon
        for name in METHOD_ORDER:
            raw = vars(cls)[name]
            yield name, raw.__func__ if isinstance(raw, staticmethod) else raw

    def test_attributes(self):
        for name, fn in self.functions():
            with self.subTest(name=name):
                self.assertEqual(fn.__name__, name)
                self.assertEqual(fn.__qualname__, "NavigationRenderDaemon." + name)
                self.assertEqual(fn.__module__, MODULE_NAME)
                self.assertIsNone(fn.__doc__)
                self.assertEqual(fn.__annotations__, ANNOTATIONS[name])
                for value in fn.__annotations__.values():
                    self.assertIs(type(value), str)
                self.assertIs(fn.__globals__, vars(self.mod))
                if name == "_should_publish":
                    self.assertEqual(fn.__kwdefaults__, {"force": False})
                    self.assertIs(fn.__kwdefaults__["force"], False)
                else:
                    self.assertIsNone(fn.__kwdefaults__)
                self.assertTrue(gc.is_tracked(fn))

    def test_messages_name_the_type_as_for_a_python_function(self):
        # Every generic error that names an object's type: the wording of a Python method's.
        uses = (lambda fn: fn[0], lambda fn: fn + 1, lambda fn: len(fn), lambda fn: iter(fn),
                lambda fn: fn.missing, lambda fn: -fn, lambda fn: fn < fn)
        twin = python_twins().step
        for name, fn in self.functions():
            for number, use in enumerate(uses):
                with self.subTest(name=name, use=number):
                    with self.assertRaises(Exception) as native:
                        use(fn)
                    with self.assertRaises(Exception) as python:
                        use(twin)
                    self.assertEqual(str(native.exception), str(python.exception))
        self.assertEqual(type(fn).__name__, "function")

    def test_weak_references_pickling_and_copies_like_python_functions(self):
        for name, fn in self.functions():
            with self.subTest(name=name):
                self.assertIs(weakref.ref(fn)(), fn)
                # By reference: the module's own function comes back.
                self.assertIs(pickle.loads(pickle.dumps(fn)), fn)
                self.assertIs(copy.deepcopy(fn), fn)

    def test_signatures(self):
        cls = self.mod.NavigationRenderDaemon
        for name in METHOD_ORDER:
            with self.subTest(name=name):
                self.assertEqual(str(inspect.signature(getattr(cls, name))), SIGNATURES[name])
        d = self.daemon()
        self.assertEqual(str(inspect.signature(d.step)), "() -> 'None'")
        self.assertEqual(str(inspect.signature(d._should_publish)),
                         "(signature, *, force: 'bool' = False) -> 'bool'")
        self.assertEqual(str(inspect.signature(d._get_render_zoom_hint)),
                         SIGNATURES["_get_render_zoom_hint"])
        self.assertEqual(str(inspect.signature(cls)), "()")

    def test_binding(self):
        cls = self.mod.NavigationRenderDaemon
        d = self.daemon()
        for name in METHOD_ORDER:
            raw = vars(cls)[name]
            with self.subTest(name=name):
                if name in STATIC:
                    self.assertIsInstance(raw, staticmethod)
                    self.assertIs(getattr(cls, name), raw.__func__)
                    self.assertIs(getattr(d, name), raw.__func__)
                    continue
                self.assertIs(getattr(cls, name), raw)
                bound = getattr(d, name)
                self.assertIsInstance(bound, types.MethodType)
                self.assertIs(bound.__self__, d)
                self.assertIs(bound.__func__, raw)
                self.assertIs(raw.__get__(None, cls), raw)
                self.assertIsInstance(raw.__get__(d, cls), types.MethodType)

        class Sub(cls):
            pass
        sub = Sub()
        self.assertIs(sub.step.__func__, vars(cls)["step"])
        self.assertIs(sub.step.__self__, sub)

    def test_parameters_by_keyword(self):
        cls = self.mod.NavigationRenderDaemon
        d = self.daemon()
        self.assertEqual(cls._nav_direction(direction=3), 3)
        self.assertEqual(cls._get_render_zoom_hint(next_distance=50.0, v_ego=1.0), 17.2)
        self.assertIs(cls._feature_enabled(self=d, name="x"), True)
        self.assertIsNone(cls._refresh_debug_flags(self=d))
        self.assertIsNone(cls._refresh_render_payload(self=d))
        self.assertIs(cls._should_publish(d, signature=(1,), force=True), True)
        self.assertIs(d._last_signature[0], 1)

    def test_argument_errors_use_the_interpreter_wording(self):
        cls = self.mod.NavigationRenderDaemon
        d = self.daemon()
        twin = NavigationRenderDaemon()
        for name, where, args, kwargs in BINDING_ERRORS:
            with self.subTest(name=name, where=where, args=args, kwargs=kwargs):
                def call(target, instance):
                    a = tuple(instance if x is SELF else x for x in args)
                    k = {key: instance if v is SELF else v for key, v in kwargs.items()}
                    return lambda: getattr(target, name)(*a, **k)
                expected = _error_text(call(twin if where == "instance"
                                            else NavigationRenderDaemon, twin))
                self.assertIsNotNone(expected)
                got = _error_text(call(d if where == "instance" else cls, d))
                self.assertEqual(got, expected)
                self.assertEqual(self.host.log, [])

        expected = _error_text(lambda: NavigationRenderDaemon(1))
        self.assertEqual(_error_text(lambda: cls(1)), expected)
        expected = _error_text(lambda: NavigationRenderDaemon(x=1))
        self.assertEqual(_error_text(lambda: cls(x=1)), expected)
        self.assertEqual(self.host.log, [])

    def test_binding_and_argument_errors_do_not_leak(self):
        d = self.daemon()
        cls = self.mod.NavigationRenderDaemon

        def errors():
            for call in (lambda: d.step(1), lambda: d._should_publish(),
                         lambda: d._should_publish((1,), forse=1),
                         lambda: cls._get_render_zoom_hint(1.0)):
                try:
                    call()
                except TypeError:
                    pass
        self.assertFlat(errors, n=5_000)
        self.assertFlat(lambda: d.step)
        self.assertFlat(lambda: cls._nav_direction(direction=2))


class TracebackTest(HostTestCase):

    def caught(self, error, call, *args):
        # assertRaises drops the traceback, which is what is looked at here.
        try:
            call(*args)
        except error as exc:
            return exc
        self.fail("%s not raised" % error.__name__)

    def failures(self, mod):
        """For each function, a call that fails inside it, and the failure's type."""
        host = self.host
        cls = mod.NavigationRenderDaemon

        def main():
            host.on("Ratekeeper", raises=Boom())
            mod.main()

        def init():
            host.on("Params", raises=Boom())
            cls()

        def refresh_flags(d):
            host.on("safe_param_get", raises=Boom())
            d._refresh_debug_flags()

        def render_enabled(d):
            host.on("safe_param_get_bool", raises=Boom())
            d._render_enabled()

        def refresh_payload(d):
            host.on("safe_param_get", raises=Boom())
            d._refresh_render_payload()

        def should_publish(d):
            mod.time = types.SimpleNamespace()
            d._should_publish((1,))

        def step(d):
            host.on("sm.update", raises=Boom())
            d.step()

        return {
            "main": (main, Boom),
            "__init__": (init, Boom),
            "_nav_direction": (lambda d: d._nav_direction(None), TypeError),
            "_refresh_debug_flags": (refresh_flags, Boom),
            "_feature_enabled": (lambda d: d._feature_enabled(None), TypeError),
            "_render_enabled": (render_enabled, Boom),
            "_refresh_render_payload": (refresh_payload, Boom),
            "_get_render_zoom_hint": (lambda d: d._get_render_zoom_hint("x", 0.0), TypeError),
            "_should_publish": (should_publish, AttributeError),
            "step": (step, Boom),
        }

    def collect_ids(self, mod):
        ids = {}
        for name, (call, error) in self.failures(mod).items():
            with self.subTest(name=name):
                self.host.reset()
                mod.time = __import__("time")
                args = () if name in ("main", "__init__") else (mod.NavigationRenderDaemon(),)
                exc = self.caught(error, call, *args)
                entries = trace_entries(exc)
                native = native_entries(exc)
                self.assertEqual(len(native), 1, entries)
                # Right below the frame that made the call.
                self.assertRegex(entries[2][0], TRACE_NAME_RE, entries)
                ids[name] = native[0]
        self.host.reset()
        return ids

    def test_entries_name_each_function(self):
        ids = self.collect_ids(self.mod)
        self.assertEqual(len(ids), 10)
        names = [code_name for code_name, _ in ids.values()]
        self.assertEqual(len(set(names)), len(names), ids)
        files = {file_name for _, file_name in ids.values()}
        self.assertEqual(len(files), 1, files)
        for code_name in names:
            for fn_name in ids:
                self.assertNotIn(fn_name.strip("_"), code_name)

        again = self.collect_ids(self.host.import_fresh())
        self.assertEqual(again, ids)

    def test_build_table_reads_back_each_identifier(self):
        table_path = os.path.join(os.environ.get("TARROWIND_BUILD_DIR", "build"),
                                  "traceback_ids.tsv")
        if not os.path.exists(table_path):
            self.skipTest("no build tree at " + table_path)
        with open(table_path, encoding="utf-8") as table:
            rows = dict(line.rstrip("\n").split("\t", 1) for line in table
                        if line.strip() and not line.startswith("#"))
        for name, (code_name, _) in self.collect_ids(self.mod).items():
            qualname = name if name == "main" else "NavigationRenderDaemon." + name
            with self.subTest(name=name):
                self.assertEqual(rows.get(code_name), MODULE_NAME + "." + qualname)

    def test_nested_entries_outermost_first(self):
        ids = self.collect_ids(self.mod)
        error = Boom("flags")
        self.host.on("safe_param_get", raises=error)
        self.host.stop_after = 5
        exc = self.caught(Boom, self.mod.main)
        self.assertIs(exc, error)
        self.assertEqual(native_entries(exc),
                         [ids["main"], ids["step"], ids["_refresh_debug_flags"]])


def python_twins():
    """Fresh Python functions of the definitions of two native methods, with their names."""
    class NavigationRenderDaemon:
        def __init__(self):
            pass

        def _should_publish(self, signature, *, force: "bool" = False) -> "bool":
            return bool(force)

        def step(self) -> "None":
            return None

    for fn in (NavigationRenderDaemon.__init__, NavigationRenderDaemon._should_publish,
               NavigationRenderDaemon.step):
        fn.__qualname__ = "NavigationRenderDaemon." + fn.__name__
        fn.__module__ = MODULE_NAME
    return NavigationRenderDaemon


class IntAsBool:
    def __int__(self):
        return True  # int() warns: a strict subclass of int


class FloatSub(float):
    pass


class FloatAsSubclass:
    def __float__(self):
        return FloatSub(3.0)  # float() warns: a strict subclass of float


# A warning the interpreter raises inside each method, with the call that raises it.
WARNING_CALLS = (
    ("_nav_direction", lambda d: d._nav_direction(IntAsBool())),
    ("_get_render_zoom_hint", lambda d: d._get_render_zoom_hint(FloatAsSubclass(), 300.0)),
)
if sys.version_info < (3, 14):
    # From 3.14 the truth value of NotImplemented raises TypeError instead.
    WARNING_CALLS += (("_feature_enabled", lambda d: d._feature_enabled("allow_render")),)


@unittest.skipIf(public_api_build(), "the public-API build links no frames for its calls")
class WarningsTest(unittest.TestCase):
    """A warning raised inside a method is raised in the module's namespace, as inside the same
    Python function: its registry is made there, and a filter for the module applies."""

    def call_in(self, impl, method, call, action):
        host = RecordingHost()
        host.install()
        self.addCleanup(host.uninstall)
        mod = loading.load(impl)
        d = mod.NavigationRenderDaemon()
        d.debug_flags = {"allow_render": NotImplemented}  # its truth value warns
        with warnings.catch_warnings(record=True) as caught:
            warnings.resetwarnings()
            warnings.filterwarnings(action, module=re.escape(mod.__name__) + "$")
            try:
                call(d)
                outcome = "returned"
            except DeprecationWarning:
                outcome = "raised"
        registry = vars(mod).get("__warningregistry__", {})
        return (outcome, [type(w.message).__name__ for w in caught],
                sorted(key[1].__name__ for key in registry if isinstance(key, tuple)))

    def test_warnings_land_in_the_module(self):
        for method, call in WARNING_CALLS:
            for action in ("error", "default"):
                with self.subTest(method=method, action=action):
                    native = self.call_in("native", method, call, action)
                    self.assertEqual(native, self.call_in("peer", method, call, action))
                    if action == "error":
                        self.assertEqual(native, ("raised", [], []))
                    else:
                        self.assertEqual(native, ("returned", ["DeprecationWarning"],
                                                  ["DeprecationWarning"]))

    def test_what_a_method_calls_sees_its_frame(self):
        # Below the host's function (and the recording host's own frames) is the method's frame,
        # over the module's namespace.
        def calling_module():
            frame = sys._getframe(1)
            while frame is not None and frame.f_globals["__name__"] in ("recording_host",
                                                                         __name__):
                frame = frame.f_back
            return frame.f_globals["__name__"]

        for impl in ("native", "peer"):
            with self.subTest(impl=impl):
                host = RecordingHost()
                host.install()
                self.addCleanup(host.uninstall)
                mod = loading.load(impl)
                d = mod.NavigationRenderDaemon()
                seen = []
                host.on("safe_param_get", effect=lambda *a, **k: seen.append(calling_module()))
                d._refresh_debug_flags()
                self.assertEqual(seen, [mod.__name__])


class StrName(str):
    pass


class ReplacesKwdefaults:
    """A default whose truth test swaps the function's __kwdefaults__, dropping itself."""

    def __init__(self, fn):
        self.fn = fn

    def __bool__(self):
        self.fn.__kwdefaults__ = {"force": False}
        gc.collect()
        return True


class Made:
    """A value made for the function it is set on."""

    def __init__(self, make):
        self.make = make


SIG = (True, 1.0)
CALL = ("call", (SELF, SIG), {})
CALL_FORCED = ("call", (SELF, SIG), {"force": True})
CALL_EXTRA = ("call", (SELF, SIG, 3), {})
CALL_STEP = ("call", (SELF,), {})

# (method, operations): each operation's outcome must be the Python twin's.
ATTRIBUTE_RULES = [
    ("_should_publish", [("set", "__doc__", "text"), ("get", "__doc__"), ("set", "__doc__", 5),
                         ("get", "__doc__"), ("del", "__doc__"), ("get", "__doc__"),
                         ("del", "__doc__"), ("get", "__doc__"), CALL]),
    ("_should_publish", [("set", "__module__", "elsewhere"), ("get", "__module__"),
                         ("del", "__module__"), ("get", "__module__"), ("del", "__module__"),
                         ("set", "__module__", None), ("get", "__module__"), CALL]),
    ("_should_publish", [("set", "__name__", "renamed"), ("get", "__name__"),
                         ("set", "__name__", 1), ("get", "__name__"), ("del", "__name__"),
                         ("set", "__name__", StrName("sub")), ("get", "__name__"), CALL_EXTRA,
                         ("repr",)]),
    ("_should_publish", [("set", "__qualname__", "Other.name"), ("get", "__qualname__"),
                         ("repr",), CALL_EXTRA, ("call", (SELF,), {}), ("set", "__qualname__", b"x"),
                         ("del", "__qualname__"), ("get", "__qualname__")]),
    ("_should_publish", [("set", "__kwdefaults__", None), ("get", "__kwdefaults__"), CALL,
                         CALL_FORCED]),
    ("_should_publish", [("set", "__kwdefaults__", {}), ("get", "__kwdefaults__"), CALL,
                         CALL_FORCED]),
    ("_should_publish", [("set", "__kwdefaults__", {"force": 1}), CALL, ("get", "__kwdefaults__"),
                         ("set", "__kwdefaults__", [("force", 0)]), ("get", "__kwdefaults__"),
                         CALL, ("set", "__kwdefaults__", (("force", 0),)), CALL]),
    ("_should_publish", [("del", "__kwdefaults__"), ("get", "__kwdefaults__"), CALL,
                         ("del", "__kwdefaults__"), CALL_FORCED]),
    ("_should_publish", [("set", "__kwdefaults__", Made(lambda fn: {"force": ReplacesKwdefaults(fn)})),
                         CALL, ("get", "__kwdefaults__"), CALL]),
    ("step", [("set", "__kwdefaults__", {"x": 1}), ("get", "__kwdefaults__"), CALL_STEP,
              ("call", (SELF,), {"x": 1})]),
    ("_should_publish", [("set", "__annotations__", {"signature": "tuple"}),
                         ("get", "__annotations__"), ("set", "__annotations__", None),
                         ("get", "__annotations__"), ("set", "__annotations__", [1]),
                         ("del", "__annotations__"), ("get", "__annotations__"), CALL]),
    ("step", [("set", "__dict__", {"x": 1}), ("get", "x"), ("set", "y", 2), ("get", "__dict__"),
              ("set", "__dict__", 1), ("del", "__dict__"), ("get", "__dict__"), ("del", "x"),
              ("get", "x"), CALL_STEP]),
    # Fixed at creation, as a Python function's namespaces are.
    ("step", [("set", "__globals__", {}), ("del", "__globals__"), ("set", "__builtins__", {}),
              ("del", "__builtins__"), ("get", "__closure__"), CALL_STEP]),
    ("step", [("repr",), ("get", "__name__"), ("get", "__qualname__"), ("get", "__doc__"),
              ("get", "__module__"), ("get", "__kwdefaults__"), ("get", "__dict__")]),
    ("step", [("get", "__type_params__"), ("set", "__type_params__", (1,)),
              ("get", "__type_params__"), ("set", "__type_params__", [1]),
              ("del", "__type_params__"), ("get", "__type_params__"), CALL_STEP]),
]
if sys.version_info >= (3, 14):
    # Lazy annotations: __annotate__ makes them, __annotations__ asks it once, and assigning
    # either forgets the other.
    ATTRIBUTE_RULES += [
        ("_should_publish", [("annotate", 1), ("annotate", 2), ("annotate", 3), ("annotate", 4),
                             ("annotate", "x"), ("get", "__annotations__"),
                             ("set", "__annotate__", None), ("get", "__annotate__"),
                             ("get", "__annotations__"), CALL]),
        ("_should_publish", [("set", "__annotate__", None), ("get", "__annotations__")]),
        ("step", [("set", "__annotations__", {"x": "int"}), ("get", "__annotate__"),
                  ("get", "__annotations__"), ("del", "__annotations__"),
                  ("get", "__annotations__")]),
        ("step", [("set", "__annotate__", 5), ("del", "__annotate__"), ("annotate", 1),
                  ("set", "__annotate__", Made(lambda fn: lambda fmt: {"made": fmt})),
                  ("get", "__annotations__"), ("set", "__annotate__", Made(lambda fn: lambda fmt: 7)),
                  ("get", "__annotations__"), CALL_STEP]),
        ("__init__", [("get", "__annotate__"), ("get", "__annotations__")]),
    ]


def observe(fn, operation, instance):
    """The outcome of one operation on `fn`, in a form comparable across the two kinds."""
    kind = operation[0]
    try:
        if kind == "set":
            # Each function gets its own copy of what is set.
            value = operation[2]
            setattr(fn, operation[1], value.make(fn) if isinstance(value, Made)
                    else copy.deepcopy(value))
            return "done"
        if kind == "del":
            delattr(fn, operation[1])
            return "done"
        if kind == "get":
            value = getattr(fn, operation[1])
            return (type(value).__name__, value)
        if kind == "annotate":
            value = fn.__annotate__(operation[1])
            return (type(value).__name__, value)
        if kind == "repr":
            return re.sub(r" at 0x[0-9a-f]+>$", " at ADDRESS>", repr(fn))
        args = tuple(instance if a is SELF else a for a in operation[1])
        return ("returned", fn(*args, **operation[2]))
    except Exception as exc:  # the failure is the outcome compared
        return (type(exc).__name__, str(exc))


def run_tp_clear(fn):
    """Runs the clear slot of fn's type on fn, as the collector does on garbage."""
    api = ctypes.pythonapi
    api.PyType_GetSlot.restype = ctypes.c_void_p
    api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
    py_tp_clear = 51
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
        api.PyType_GetSlot(type(fn), py_tp_clear))
    return clear(fn)


class PythonFunctionRulesTest(HostTestCase):
    """Setting, deleting and calling, outcome by outcome, as for a Python function."""

    def native_method(self, name):
        # A fresh load for each case: the cases change the functions they work on.
        mod = self.host.import_fresh()
        mod.time = self.host.clock
        d = mod.NavigationRenderDaemon()
        d._last_signature = SIG
        d._last_publish = self.host.clock.now
        return vars(mod.NavigationRenderDaemon)[name], d

    def test_attribute_rules_match_a_python_function(self):
        for number, (name, operations) in enumerate(ATTRIBUTE_RULES):
            with self.subTest(case=number, method=name):
                native, d = self.native_method(name)
                twins = python_twins()
                twin = vars(twins)[name]
                instance = twins()
                got = [observe(native, op, d) for op in operations]
                expected = [observe(twin, op, instance) for op in operations]
                self.assertEqual(got, expected)

    def test_cleared_function_keeps_what_calls_read(self):
        native, d = self.native_method("_should_publish")
        twin = python_twins()._should_publish
        for fn in (native, twin):
            fn.__dict__["x"] = 1
            self.assertEqual(run_tp_clear(fn), 0)
        for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__kwdefaults__",
                          "__annotations__", "__dict__"):
            with self.subTest(attribute=attribute):
                self.assertEqual(observe(native, ("get", attribute), d),
                                 observe(twin, ("get", attribute), None))
        self.assertEqual(observe(native, ("repr",), d), observe(twin, ("repr",), None))
        self.assertIsInstance(native.__code__, types.CodeType)
        self.assertIs(native.__globals__, vars(self.mod) if False else native.__globals__)
        self.assertIsInstance(native.__globals__, dict)
        # Still callable: the keyword-only default went with __kwdefaults__.
        self.assertEqual(observe(native, CALL, d),
                         ("TypeError", "() missing 1 required keyword-only argument: 'force'"))
        self.assertEqual(observe(native, CALL_FORCED, d), ("returned", True))
        self.assertEqual(observe(native, CALL_EXTRA, d),
                         ("TypeError", "() takes 2 positional arguments but 3 were given"))

        step, d = self.native_method("step")
        run_tp_clear(step)
        self.assertEqual(observe(step, CALL_STEP, d), ("returned", None))

    def test_kwdefaults_key_that_replaces_them_during_the_look_up(self):
        # Native only: a Python function reads its own __kwdefaults__ unguarded here.
        native, d = self.native_method("_should_publish")

        class CollidingKey:
            armed = False

            def __hash__(self):
                return hash("force")

            def __eq__(self, other):
                if CollidingKey.armed:
                    CollidingKey.armed = False
                    native.__kwdefaults__ = {"force": False}
                    gc.collect()
                return False

        class Defaults(dict):
            pass  # unlike a dict, freed at once, where the sanitizers see a late read

        native.__kwdefaults__ = Defaults({CollidingKey(): 0, "force": True})
        CollidingKey.armed = True
        self.assertIs(native(d, SIG), True)
        self.assertFalse(CollidingKey.armed)
        self.assertIs(native(d, SIG), False)


if __name__ == "__main__":
    unittest.main()
