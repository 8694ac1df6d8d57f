"""Loading the daemon module, its namespace, and the main loop."""

import gc
import importlib.machinery
import json
import sys
import time
import types
import unittest
import weakref

from recording_host import (
    GLOBAL_ORDER, HOST_IMPORTS, METHOD_ORDER, MODULE_NAME, RUNTIME_NAME, RUNTIME_NAMES,
    Boom, HostTestCase, StopLoop, installed_host,
)

DOC = "\nPublish cvNavRenderState from lightweight UI/navigation inputs.\n"


class ImportTest(HostTestCase):

    def test_plain_import_binds_globals_in_order_and_starts_nothing(self):
        mod = self.mod
        self.assertEqual(self.host.log, [])
        self.assertEqual(mod.__name__, MODULE_NAME)
        self.assertEqual(mod.__doc__, DOC)
        own = [name for name in vars(mod) if not name.startswith("__")]
        self.assertEqual(own, list(GLOBAL_ORDER))

        self.assertIs(mod.json, json)
        self.assertIs(mod.time, time)
        for module_name, name in HOST_IMPORTS:
            with self.subTest(name=name):
                self.assertIs(getattr(mod, name), getattr(self.host.modules[module_name], name))
        runtime = self.host.modules[RUNTIME_NAME]
        for name in RUNTIME_NAMES:
            with self.subTest(name=name):
                self.assertIs(getattr(mod, name), getattr(runtime, name))

    def test_class_shape(self):
        cls = self.mod.NavigationRenderDaemon
        self.assertIs(type(cls), type)
        self.assertEqual(cls.__name__, "NavigationRenderDaemon")
        self.assertEqual(cls.__qualname__, "NavigationRenderDaemon")
        self.assertEqual(cls.__module__, MODULE_NAME)
        self.assertEqual(cls.__bases__, (object,))
        self.assertIsNone(cls.__doc__)
        compiler_added = ("__firstlineno__", "__static_attributes__")
        defined = [name for name in vars(cls)
                   if name not in ("__module__", "__dict__", "__weakref__", "__doc__") + compiler_added]
        self.assertEqual(defined, list(METHOD_ORDER))
        # Made by calling type(), not by a class statement: nothing a compiler adds to a class
        # body, on any interpreter.
        self.assertFalse(set(compiler_added) & set(vars(cls)))
        for name in ("_nav_direction", "_get_render_zoom_hint"):
            with self.subTest(name=name):
                self.assertIsInstance(vars(cls)[name], staticmethod)

    def test_main_is_a_plain_builtin(self):
        main = self.mod.main
        self.assertIsInstance(main, types.BuiltinFunctionType)
        self.assertEqual(main.__name__, "main")
        self.assertEqual(main.__module__, MODULE_NAME)
        self.assertIsNone(main.__doc__)

    def test_each_load_is_a_new_module(self):
        first = self.mod
        second = self.host.import_fresh()
        self.assertIsNot(first, second)
        self.assertIs(sys.modules[MODULE_NAME], second)
        self.assertIsNot(first.NavigationRenderDaemon, second.NavigationRenderDaemon)
        self.assertIsNot(first.main, second.main)
        for name in METHOD_ORDER:
            with self.subTest(name=name):
                a = vars(first.NavigationRenderDaemon)[name]
                b = vars(second.NavigationRenderDaemon)[name]
                self.assertIsNot(a, b)
                if isinstance(a, staticmethod):
                    a, b = a.__func__, b.__func__
                self.assertIs(a.__globals__, vars(first))
                self.assertIs(b.__globals__, vars(second))

        # Each load keeps its own globals: the first class sees only the first namespace.
        first.Params = lambda: "first-store"
        d = first.NavigationRenderDaemon()
        self.assertEqual(d.params, "first-store")
        self.assertNotEqual(second.NavigationRenderDaemon().params, "first-store")

    def test_dropped_module_is_collected(self):
        mod = self.host.import_fresh()
        d = mod.NavigationRenderDaemon()
        refs = [weakref.ref(mod), weakref.ref(mod.NavigationRenderDaemon),
                weakref.ref(vars(mod.NavigationRenderDaemon)["step"])]
        del sys.modules[MODULE_NAME]
        vars(sys.modules["corvane_private.wayfold"]).pop("tarrowind", None)
        del mod, d
        self.mod = None
        gc.collect()
        self.assertEqual([r() for r in refs], [None, None, None])


class FailedImportTest(unittest.TestCase):

    def test_missing_runtime_name(self):
        for name in RUNTIME_NAMES:
            with self.subTest(name=name), installed_host() as host:
                runtime = host.modules[RUNTIME_NAME]
                value = vars(runtime).pop(name)
                with self.assertRaises(ImportError) as cm:
                    host.import_fresh()
                self.assertIn(name, str(cm.exception))
                self.assertNotIn(MODULE_NAME, sys.modules)

                mod, run = host.exec_as(MODULE_NAME)
                with self.assertRaises(ImportError):
                    run()
                self.assertNotIn("NavigationRenderDaemon", vars(mod))
                self.assertNotIn("main", vars(mod))

                # A later import starts again from the beginning.
                setattr(runtime, name, value)
                mod = host.import_fresh()
                self.assertTrue(hasattr(mod, "NavigationRenderDaemon"))
                self.assertEqual(host.log, [])

    def test_missing_host_name_stops_binding_there(self):
        for index, (module_name, name) in enumerate(HOST_IMPORTS):
            with self.subTest(name=name), installed_host() as host:
                source = host.modules[module_name]
                vars(source).pop(name)
                # Without a submodule of that name there is nothing to fall back on.
                sys.modules.pop(module_name + "." + name, None)
                mod, run = host.exec_as(MODULE_NAME)
                with self.assertRaises(ImportError) as cm:
                    run()
                self.assertIn(name, str(cm.exception))
                own = [k for k in vars(mod) if not k.startswith("__")]
                self.assertEqual(own, list(GLOBAL_ORDER[:2 + index]))
                self.assertNotIn(MODULE_NAME, sys.modules)

    def test_missing_name_fails_as_a_python_from_import_does(self):
        # The ImportError, its message and attributes, against the one the same from-import
        # written in Python raises on this interpreter, for source modules of each kind.
        module_name, name = HOST_IMPORTS[2]

        def with_file(source):
            source.__file__ = "/host/" + module_name.replace(".", "/") + ".py"

        def without_file(source):
            vars(source).pop("__file__", None)

        def initialising(source):
            with_file(source)
            source.__spec__ = importlib.machinery.ModuleSpec(module_name, None, origin=source.__file__)
            source.__spec__._initializing = True

        def initialising_without_file(source):
            initialising(source)
            without_file(source)

        def unnamed(source):
            with_file(source)
            source.__name__ = 5

        for label, prepare in (("with a file", with_file), ("without a file", without_file),
                               ("partially initialised", initialising),
                               ("partially initialised, no file", initialising_without_file),
                               ("__name__ not a str", unnamed)):
            with self.subTest(label), installed_host() as host:
                source = host.modules[module_name]
                vars(source).pop(name)
                sys.modules.pop(module_name + "." + name, None)
                prepare(source)
                found = []
                for attempt in (host.import_fresh,
                                lambda: exec("from %s import %s" % (module_name, name), {})):
                    with self.assertRaises(ImportError) as cm:
                        attempt()
                    e = cm.exception
                    found.append((type(e), str(e), e.name, e.path, e.name_from))
                self.assertEqual(found[0], found[1])

    def test_missing_host_module(self):
        with installed_host() as host:
            del sys.modules["corvane.common.gps"]
            del host.modules["corvane.common"].gps
            with self.assertRaises(ImportError):
                host.import_fresh()
            self.assertNotIn(MODULE_NAME, sys.modules)

    def test_from_import_falls_back_to_imported_submodule(self):
        with installed_host() as host:
            messaging = host.modules["corvane.plexan.messaging"]
            del host.modules["corvane.plexan"].messaging
            mod = host.import_fresh()
            self.assertIs(mod.messaging, messaging)


class MainModuleTest(unittest.TestCase):

    def test_main_runs_as_last_step(self):
        with installed_host() as host:
            mod, run = host.exec_as("__main__")
            seen = {}

            def at_ratekeeper(*args, **kwargs):
                seen["globals"] = [k for k in vars(mod) if not k.startswith("__")]
                raise host.stop_exc
            host.on("Ratekeeper", effect=at_ratekeeper)
            with self.assertRaises(StopLoop) as cm:
                run()
            self.assertIs(cm.exception, host.stop_exc)
            self.assertEqual(seen["globals"], list(GLOBAL_ORDER))
            self.assertEqual(host.names(), ["Ratekeeper"])

    def test_main_module_runs_the_service(self):
        with installed_host() as host:
            host.render_ready()
            host.stop_after = 2
            mod, run = host.exec_as("__main__")
            with self.assertRaises(StopLoop):
                run()
            names = host.names()
            self.assertEqual(names[:6], ["Ratekeeper", "Params", "get_gps_location_service",
                                         "SubMaster", "PubMaster", "cloudlog.info"])
            self.assertEqual(names.count("keep_time"), 2)
            self.assertLess(names.index("pm.send"), names.index("keep_time"))
            self.assertEqual(names[-1], "keep_time")


class MainLoopTest(HostTestCase):

    def substitute_daemon(self):
        host = self.host

        class Daemon:
            def __init__(self, *args, **kwargs):
                host.record("Daemon", args, kwargs)

            def step(self, *args, **kwargs):
                return host.record("step", args, kwargs)
        self.mod.NavigationRenderDaemon = Daemon

    def test_loop_order_and_arguments(self):
        self.substitute_daemon()
        self.host.stop_after = 3
        with self.assertRaises(StopLoop) as cm:
            self.mod.main()
        self.assertIs(cm.exception, self.host.stop_exc)
        self.assertEqual(self.host.names(), ["Ratekeeper", "Daemon", "cloudlog.info"]
                         + ["step", "keep_time"] * 3)
        (rk_args, rk_kwargs), = self.host.calls("Ratekeeper")
        self.assertEqual((rk_args, rk_kwargs), ((5.0,), {"print_delay_threshold": None}))
        self.assertIs(type(rk_args[0]), float)
        self.assertEqual(self.host.calls("Daemon"), [((), {})])
        self.assertEqual(self.host.calls("cloudlog.info"),
                         [(("tarrowind: render daemon started",), {})])
        self.assertEqual(self.host.calls("step"), [((), {})] * 3)
        self.assertEqual(self.host.calls("keep_time"), [((), {})] * 3)

    def test_failure_at_each_stage_ends_main_at_once(self):
        cases = [
            ("Ratekeeper", ["Ratekeeper"]),
            ("Daemon", ["Ratekeeper", "Daemon"]),
            ("cloudlog.info", ["Ratekeeper", "Daemon", "cloudlog.info"]),
            ("step", ["Ratekeeper", "Daemon", "cloudlog.info", "step"]),
            ("keep_time", ["Ratekeeper", "Daemon", "cloudlog.info", "step", "keep_time"]),
        ]
        self.substitute_daemon()
        self.host.stop_after = 100
        self.assertEachFailureStops(self.mod.main, cases)

    def test_real_daemon_constructed_after_loop_keeper(self):
        self.host.on("Params", raises=Boom())
        with self.assertRaises(Boom):
            self.mod.main()
        self.assertEqual(self.host.names(), ["Ratekeeper", "Params"])

    def test_arguments_rejected_before_anything(self):
        for args, kwargs in (((1,), {}), ((), {"x": 1}), ((None, None), {})):
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    self.mod.main(*args, **kwargs)
                self.assertEqual(self.host.log, [])

    def test_globals_looked_up_at_each_use(self):
        self.substitute_daemon()
        keeper = self.host.modules["corvane.common.realtime"].Ratekeeper
        del self.mod.Ratekeeper
        self.set_builtin("Ratekeeper", keeper)
        with self.assertRaises(StopLoop):
            self.mod.main()
        self.assertEqual(self.host.names()[0], "Ratekeeper")

        self.host.clear()
        del self.mod.cloudlog
        with self.assertRaises(NameError) as cm:
            self.mod.main()
        self.assertEqual(str(cm.exception), "name 'cloudlog' is not defined")
        self.assertEqual(self.host.names(), ["Ratekeeper", "Daemon"])

    def test_main_stores_nothing_in_the_namespace(self):
        self.substitute_daemon()
        before = dict(vars(self.mod))
        with self.assertRaises(StopLoop):
            self.mod.main()
        self.assertEqual(vars(self.mod), before)


if __name__ == "__main__":
    unittest.main()
