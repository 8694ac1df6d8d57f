"""The module across the interpreter's life cycle: threads the interpreter ends at exit while they
are inside the module, sub-interpreters that load it, and dict watcher ids taken from it.

Each case runs in a child interpreter of its own, since what it tests is how a process ends.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

from build_options import cache_built_in

HERE = os.path.dirname(os.path.abspath(__file__))

# Puts the recording host in place and defines hold(), which signals that the calling thread is
# inside the module and then keeps it there: it alternates bytecode (the eval loop's GIL hand-over)
# and sleeps (a release and re-take of the GIL around a C call), the two places the interpreter
# ends a daemon thread once it finalizes.
PRELUDE = textwrap.dedent("""
    import sys, threading, time, types
    from recording_host import RecordingHost
    h = RecordingHost()
    h.install()
    inside = threading.Event()

    def hold(*args, **kwargs):
        inside.set()
        while True:
            for _ in range(200):
                pass
            time.sleep(0.0002)

    class Holding:
        def __float__(self):
            return hold()
        def __eq__(self, other):
            return hold()
        def __ne__(self, other):
            return hold()
        __hash__ = object.__hash__
        @property
        def raw(self):
            return hold()

    class HoldingModule(types.ModuleType):
        def __getattribute__(self, name):
            if name == "Params":
                hold()
            return super().__getattribute__(name)
""")


def run_child(source, timeout=60):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(source)], cwd=HERE,
                          env=env, capture_output=True, text=True, timeout=timeout)


# Entry point -> (set-up in the main thread, the call the daemon thread makes). Every call ends in
# hold() with the module's native frames below it.
DAEMON_THREAD_CASES = {
    "module exec": (
        "sys.modules['corvane.common.params'].__class__ = HoldingModule",
        "h.import_fresh()"),
    "main": ("mod = h.import_fresh(); h.on('keep_time', effect=hold)", "mod.main()"),
    "construction": ("mod = h.import_fresh(); h.on('Params', effect=hold)",
                     "mod.NavigationRenderDaemon()"),
    "step": ("mod = h.import_fresh(); d = mod.NavigationRenderDaemon(); "
             "h.on('sm.update', effect=hold)", "d.step()"),
    "_nav_direction": ("mod = h.import_fresh(); d = mod.NavigationRenderDaemon()",
                       "d._nav_direction(Holding())"),
    "_refresh_debug_flags": ("mod = h.import_fresh(); d = mod.NavigationRenderDaemon(); "
                             "h.on('safe_param_get', effect=hold)", "d._refresh_debug_flags()"),
    "_feature_enabled": ("mod = h.import_fresh(); d = mod.NavigationRenderDaemon(); "
                         "d.debug_flags = h.flags(); h.on('flags.get', effect=hold)",
                         "d._feature_enabled('allow_render')"),
    "_render_enabled": ("mod = h.import_fresh(); d = mod.NavigationRenderDaemon(); "
                        "h.on('safe_param_get_bool', effect=hold)", "d._render_enabled()"),
    "_refresh_render_payload": ("mod = h.import_fresh(); d = mod.NavigationRenderDaemon(); "
                                "h.on('safe_param_get', effect=hold)",
                                "d._refresh_render_payload()"),
    "_get_render_zoom_hint": ("mod = h.import_fresh(); d = mod.NavigationRenderDaemon()",
                              "d._get_render_zoom_hint(Holding(), 1.0)"),
    "_should_publish": ("mod = h.import_fresh(); d = mod.NavigationRenderDaemon()",
                        "d._should_publish(Holding())"),
}


class DaemonThreadAtExitTest(unittest.TestCase):
    """The interpreter ends a daemon thread that is inside the module when it exits (with
    pthread_exit, from where the thread waits for the GIL): the process exits as plain Python's
    does, with the main thread's status and nothing on stderr."""

    def test_each_entry_point_lets_the_thread_end(self):
        for entry, (setup, call) in DAEMON_THREAD_CASES.items():
            with self.subTest(entry=entry):
                done = run_child(f"""
                    {setup}
                    threading.Thread(target=lambda: {call}, daemon=True).start()
                    if not inside.wait(20):
                        sys.exit("the thread never got inside")
                    print("inside", flush=True)
                    time.sleep(0.02)
                """)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, "inside\n", ""))

    def test_a_thread_stepping_in_a_loop_lets_the_process_exit(self):
        # Not held anywhere in particular: the thread is ended wherever it happens to be.
        for rounds in range(3):
            with self.subTest(rounds=rounds):
                done = run_child("""
                    mod = h.import_fresh()
                    d = mod.NavigationRenderDaemon()
                    h.render_ready()
                    def spin():
                        while True:
                            d.step()
                            h.clear()
                            inside.set()
                    threading.Thread(target=spin, daemon=True).start()
                    inside.wait(20)
                    sys.setswitchinterval(1e-6)
                    time.sleep(0.05)
                """)
                self.assertEqual((done.returncode, done.stderr), (0, ""))


# Each way an instance comes to have a dict of its own, which the look-up cache then vouches for
# and stores into.
OWN_DICTS = {"vars": "vars(d)", "replaced": "d.__dict__ = dict(vars(d))"}


class StoreAtExitTest(unittest.TestCase):
    """Daemon threads step while the main thread exits, and every cycle's stores let go of old
    values whose finalizer lets the GIL go (a clock whose readings sleep when freed): the thread
    may be ended from inside a store, and the process exits as plain Python's does."""

    def test_a_store_releasing_the_old_value_lets_the_thread_end(self):
        for how, make_dict in OWN_DICTS.items():
            for run in range(2):
                with self.subTest(dict=how, run=run):
                    done = run_child(f"""
                        class Reading(float):
                            def __del__(self):
                                inside.set()
                                time.sleep(0.001)
                        class Clock:
                            now = 100.0
                            def monotonic(self):
                                Clock.now += 2.0  # past the dormant interval: every cycle stores
                                return Reading(Clock.now)
                        mod = h.import_fresh()
                        mod.time = Clock()
                        d = mod.NavigationRenderDaemon()
                        {make_dict}
                        h.render_ready()
                        h.recording = False
                        def spin():
                            while True:
                                d.step()
                        for _ in range(2):
                            threading.Thread(target=spin, daemon=True).start()
                        if not inside.wait(20):
                            sys.exit("no store let a reading go")
                        time.sleep(0.05)
                    """)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))


# Run in each of three runtimes of one process: what the load made in the runtime before must
# not stand in for what this runtime's objects are matched against (a rebound global, the hint
# for an unknown keyword, a dict subclass's get, a NameError's name).
IN_EACH_RUNTIME = textwrap.dedent("""
    from recording_host import ROUTE_PARAM, RecordingHost
    h = RecordingHost()
    h.install()
    mod = h.import_fresh()
    mod.time = h.clock
    h.render_ready()
    h.settings[ROUTE_PARAM] = '{"routePolylineSimplified": [[48.1, 11.5]]}'
    d = mod.NavigationRenderDaemon()
    for _ in range(4):  # the look-up cache's entries filled and in use
        d.step()
        h.clock.now += 2.0
    mod.payload_coords = lambda value: [[48.1 + i * 1e-3, 11.5] for i in range(7)]
    h.clear()
    d.step()
    print("route points:", [len(args[1]) for args, _ in h.calls("write_nav_points")])
    class Flags(dict):
        pass
    d.debug_flags = Flags(allow_render=False)
    print("flag:", d._feature_enabled("allow_render"))
    try:
        d._should_publish((1,), forcee=True)
    except TypeError as e:
        print("keyword:", e)
    del mod.safe_param_get_bool
    try:
        d._render_enabled()
    except NameError as e:
        print("name:", e.name)
""")


class RuntimeRestartTest(unittest.TestCase):
    """A host that embeds the interpreter ends its runtime (Py_FinalizeEx) and starts another in
    the same process, loading the module in each (tests/native/reinit_embed.cpp): every runtime
    gets what the first did, as the same Python code would."""

    def test_each_runtime_loads_a_module_of_its_own(self):
        host = os.path.join(os.environ.get("TARROWIND_BUILD_DIR", ""), "tests", "reinit_embed")
        if not os.path.exists(host):
            self.skipTest("no embedding host in this build (a cross build)")
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as script:
            script.write(IN_EACH_RUNTIME)
        self.addCleanup(os.unlink, script.name)
        env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([host, script.name, "3"], cwd=HERE, env=env, capture_output=True,
                              text=True, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        lines = done.stdout.splitlines()
        first = lines[:len(lines) // 3]
        self.assertEqual(first[0], "route points: [7]")
        self.assertEqual(first[1:], ["flag: False", "keyword: " + KEYWORD_ERROR,
                                     "name: safe_param_get_bool"])
        self.assertEqual(lines, first * 3)


KEYWORD_ERROR = ("NavigationRenderDaemon._should_publish() got an unexpected keyword argument "
                 "'forcee'" + (". Did you mean 'force'?" if sys.version_info >= (3, 13) else ""))


# Runs `code` in a new sub-interpreter made by `how`; what the code prints is the result.
SUB_INTERPRETERS = textwrap.dedent('''
    def in_sub_interpreter(how, code):
        if how == "run_in_subinterp":
            import _testcapi
            return _testcapi.run_in_subinterp(code)
        try:
            import _xxsubinterpreters as interpreters
            legacy = {"isolated": False}
            isolated = {"isolated": True}
        except ImportError:  # 3.13 renamed it
            import _interpreters as interpreters
            legacy = {"config": "legacy"}
            isolated = {"config": "isolated"}
        sub = interpreters.create(**(legacy if how == "legacy" else isolated))
        try:
            interpreters.run_string(sub, code)
        finally:
            interpreters.destroy(sub)

    LOAD = """if True:
        from recording_host import RecordingHost
        h = RecordingHost()
        h.install()
        try:
            h.import_fresh()
            print("sub: loaded", flush=True)
        except ImportError as e:
            print("sub: ImportError:", e, flush=True)
    """
''')

# The look-ups that went wrong once a sub-interpreter had loaded the module: a rebound global
# and a replaced dict, each after the module had answered them a few times.
MAIN_USES = textwrap.dedent('''
    mod = h.import_fresh()
    d = mod.NavigationRenderDaemon()
    for _ in range(4):
        d._render_enabled()
    mod.safe_param_get_bool = lambda params, key, default: 0
    d.debug_flags = {"allow_render": True}
    for _ in range(4):
        d._feature_enabled("allow_render")
    d.debug_flags = {"allow_render": False}
    print("main:", repr(d._render_enabled()), d._feature_enabled("allow_render"), flush=True)
''')

REFUSED = ("sub: ImportError: corvane_private.wayfold.tarrowind can be loaded only in the main "
           "interpreter: its names are shared by the whole process and matched by identity, and "
           "a sub-interpreter interns strings of its own")
ISOLATED_REFUSED = ("sub: ImportError: module corvane_private.wayfold.tarrowind does not "
                    "support loading in subinterpreters")


class SubInterpreterTest(unittest.TestCase):
    """Only the main interpreter loads the module (module.cpp says why). A sub-interpreter's
    load is refused with an ImportError that says so, before anything shared is touched, and the
    main interpreter's load works as plain Python's does, whichever came first."""

    def test_sub_interpreter_loads_are_refused_in_either_order(self):
        for how, refusal in (("legacy", REFUSED), ("run_in_subinterp", REFUSED),
                             ("isolated", ISOLATED_REFUSED)):
            for order in ("sub first", "main first"):
                with self.subTest(how=how, order=order):
                    sub = f"in_sub_interpreter({how!r}, LOAD)\n"
                    steps = [sub, MAIN_USES, sub] if order == "sub first" else [MAIN_USES, sub]
                    done = run_child(SUB_INTERPRETERS + "".join(steps))
                    expected = ([refusal, "main: 0 False", refusal] if order == "sub first"
                                else ["main: 0 False", refusal])
                    self.assertEqual((done.returncode, done.stdout.splitlines(), done.stderr),
                                     (0, expected, ""))


if __name__ == "__main__":
    unittest.main()


# Counts the dict watcher ids still free (the look-up cache takes one per load), then loads the
# module after `corrupt` has run, steps a daemon and reports what it saw.
LAYOUT_CHILD = """
    import ctypes, json, warnings
    api = ctypes.pythonapi
    Callback = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                 ctypes.c_void_p)
    keep = Callback(lambda *args: 0)

    def free_watcher_ids():
        taken = []
        while True:
            try:
                taken.append(api.PyDict_AddWatcher(keep))
            except Exception:
                break
        for watcher in taken:
            api.PyDict_ClearWatcher(watcher)
        return len(taken)

    runtime = ctypes.addressof(ctypes.c_char.in_dll(api, "_PyRuntime"))
    {corrupt}
    before = free_watcher_ids()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        mod = h.import_fresh()
        again = h.import_fresh()
    d = again.NavigationRenderDaemon()
    d.step()
    print(json.dumps({{"taken": before - free_watcher_ids(),
                      "warnings": [str(w.message) for w in seen]}}))
"""


@unittest.skipUnless(sys.version_info >= (3, 13), "the runtime describes its layout from 3.13")
@unittest.skipUnless(cache_built_in(), "the build reads no internals")
class LayoutCheckTest(unittest.TestCase):
    """The internals the module reads are compared at load with the running interpreter's own
    description; where one disagrees the module goes on with the public calls alone."""

    def run_layout_child(self, corrupt):
        done = run_child(LAYOUT_CHILD.format(corrupt=corrupt))
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        return json.loads(done.stdout.splitlines()[-1])

    def test_agreeing_layout_takes_the_cache(self):
        seen = self.run_layout_child("pass")
        self.assertEqual(seen["warnings"], [])
        self.assertEqual(seen["taken"], 2)

    def test_a_moved_field_leaves_the_cache_out_and_says_so_once(self):
        # The runtime's published offset of its finalizing word (cookie, version, free-threaded
        # flag and the runtime's size come first), moved by one word, as another patch release
        # of the interpreter could have it.
        seen = self.run_layout_child(
            "ctypes.c_uint64.from_address(runtime + 32).value += 8")
        self.assertEqual(seen["taken"], 0)
        self.assertEqual(len(seen["warnings"]), 1, seen["warnings"])
        self.assertIn("runtime state's layout differs", seen["warnings"][0])
        self.assertIn("without the look-up cache", seen["warnings"][0])
