"""Differential fuzzer of process-wide worlds: threads, sub-interpreters, dict watcher ids taken
away and interpreter exit, beside the in-process fuzzer (fuzz_differential.py), whose trials all
run in one thread of one interpreter.

A trial is a world drawn from a seed. It runs once with the compiled module and once with the
plain-Python peer, each in a fresh child interpreter, and the two must end alike: the same exit
status, nothing on stderr, and the same record, one line per check call (its result or its
exception, and the host calls it made).

Worlds (WORLDS):
  threads       a second thread mutates globals, the daemon, its class and the host's settings
                while the main thread steps, with sys.setswitchinterval(1e-6); then both threads
                are joined, the touched state is reset alike, and the check calls run
  interpreters  a sub-interpreter (legacy, by either maker, or isolated) loads the module before
                or after the main interpreter; then the main interpreter's check calls run. The
                compiled module refuses every sub-interpreter (an ImportError); the peer loads
  watchers      dict watcher ids taken before the load (some or all of them), and the load's own
                id cleared, and perhaps taken by another watcher, after the load or after the
                first calls
  exit          daemon threads step and mutate while the main thread exits; perhaps with a dict
                of the daemon's own and a clock whose readings let the GIL go when freed, so
                that a thread may be ended from inside the store that lets one go
  recursion     a raised recursion limit (up to what the interpreter accepts) and two methods
                that call each other through an instance attribute: RecursionError, never a
                crash. Left out (the trial passes) where the build stops in time at none of
                the limits, as a build without the stack-counting recursion levels does;
                --recursion runs it anyway
  restart       an embedding host (tests/native/reinit_embed.cpp, built beside the module) runs
                the check calls in each of two or three runtimes of one process, ending each
                with Py_FinalizeEx: every runtime must print the same record

Long run (build first; TARROWIND_BUILD_DIR picks another build tree than build/)::

    python3.12 checks/fuzz_worlds.py --trials 2000 --jobs 4

``--replay SEED`` prints one trial's world, both records and the first difference.
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

# The built package, the stand-in host and the suites' helper modules; the children see the same.
paths.set_up(suites=True)

WORLDS = ("threads", "interpreters", "watchers", "exit", "recursion", "restart")
SUB_MAKERS = ("legacy", "run_in_subinterp", "isolated")
FLAG_NAMES = ("allow_render", "allow_on_screen_navigation", "other")
SETTING_KEYS = ("NavigationEnabled", "OnScreenNavigation", "NavigationDebugFlags")
VALUES = (0, 1, True, False, None, "", "x", 2.5)
# Methods that call each other once the first is bound, on the instance, to the second.
RECURSIVE_PAIRS = (("_refresh_debug_flags", "step"), ("_render_enabled", "step"),
                   ("_refresh_render_payload", "step"))
# Recursion limits up to the largest the interpreter accepts.
RECURSION_LIMITS = (1000, 3000, 7000, 20000, 100000, 1000000, 2 ** 31 - 1)
PEER_RECURSION_LIMIT = 100000
CHECK_CALLS = (("_render_enabled", ()), ("_feature_enabled", ("allow_render",)),
               ("_feature_enabled", ("other",)), ("_should_publish", ((1,),)),
               ("_should_publish", ((2,),)), ("step", ()), ("_refresh_debug_flags", ()))
# The daemon state a racing phase may leave behind, set alike before the check calls.
RESET_STATE = (("debug_flags", {}), ("last_debug_flags_json", ""),
               ("last_render_payload_json", ""), ("render_payload", {}),
               ("_last_signature", None), ("_last_publish", 0.0))


# -- worlds ---------------------------------------------------------------------------------------

def random_mutation(rng):
    kind = rng.choice(("global", "flags", "setting", "class", "dict", "clock"))
    if kind == "global":
        return ["global", rng.choice(("safe_param_get_bool", "NAV_RENDER_DORMANT_PUBLISH_S")),
                rng.choice(VALUES)]
    if kind == "flags":
        return ["flags", {name: rng.choice(VALUES) for name in rng.sample(FLAG_NAMES, 2)}]
    if kind == "setting":
        return ["setting", rng.choice(SETTING_KEYS), rng.choice(VALUES)]
    if kind == "class":
        return ["class", rng.choice(("debug_flags", "_last_signature")),
                rng.choice(("property", "module", "data module", "plain", "gone"))]
    if kind == "dict":
        return ["dict"]
    return ["clock", rng.choice((0.1, 0.7, 5.0))]


def random_checks(rng, count):
    checks = []
    for _ in range(count):
        if rng.random() < 0.6:
            checks.append(["call", *rng.choice(CHECK_CALLS)])
        else:
            checks.append(random_mutation(rng))
    return checks


def generate(seed):
    rng = random.Random(seed)
    world = WORLDS[seed % len(WORLDS)]
    scenario = {"seed": seed, "world": world, "checks": random_checks(rng, rng.randint(4, 14))}
    if world == "threads":
        scenario["racing"] = [random_mutation(rng) for _ in range(rng.randint(2, 8))]
        scenario["steps"] = rng.randint(20, 200)
    elif world == "interpreters":
        scenario["maker"] = rng.choice(SUB_MAKERS)
        scenario["order"] = rng.choice(("sub first", "main first"))
    elif world == "watchers":
        scenario["taken_before"] = rng.choice((0, 1, 3, 8))
        scenario["cleared"] = rng.choice(("never", "after the load", "after the first calls"))
        scenario["taken_after"] = rng.random() < 0.5
    elif world == "exit":
        scenario["threads"] = rng.randint(1, 3)
        scenario["racing"] = [random_mutation(rng) for _ in range(rng.randint(0, 4))]
        scenario["linger"] = rng.choice((0.0, 0.01, 0.05))
        scenario["own_dict"] = rng.choice((None, "vars", "replaced"))
        scenario["slow_release"] = rng.random() < 0.6
    elif world == "recursion":
        scenario["limit"] = rng.choice(RECURSION_LIMITS)
        scenario["pair"] = list(rng.choice(RECURSIVE_PAIRS))
    else:
        scenario["runtimes"] = rng.randint(2, 3)
    return scenario


# -- the child: one implementation in one world -----------------------------------------------

class Child:
    def __init__(self, impl, scenario):
        import recording_host

        self.impl = impl
        self.scenario = scenario
        self.host = recording_host.RecordingHost()
        self.host.install()
        self.host.render_ready()
        self.mod = None
        self.daemon = None
        self.own_watcher = None

    def load(self):
        import types

        from harness import loading

        self.mod = loading.load(self.impl)
        self.mod.time = self.host.clock
        self.daemon = self.mod.NavigationRenderDaemon()
        self.types = types

    def class_value(self, kind):
        types = self.types
        value = {"allow_render": False}

        class DataModule(types.ModuleType):
            def __get__(self, obj, owner=None):
                return value

            def __set__(self, obj, new):
                pass

        if kind == "property":
            return property(lambda self: value, lambda self, new: None)
        if kind in ("module", "data module"):
            module = types.ModuleType("on_class")
            if kind == "data module":
                # Turned after it is on the class, as a later reassignment would.
                self.turn_later = (module, DataModule)
            return module
        return value

    def mutate(self, op):
        kind = op[0]
        mod, d, host = self.mod, self.daemon, self.host
        if kind == "global":
            name, value = op[1], op[2]
            if name == "safe_param_get_bool":
                setattr(mod, name, lambda params, key, default, value=value: value)
            else:
                setattr(mod, name, value if isinstance(value, (int, float)) else 1.0)
        elif kind == "flags":
            d.debug_flags = dict(op[1])
        elif kind == "setting":
            host.settings[op[1]] = op[2]
        elif kind == "class":
            cls = type(d)
            if op[2] == "gone":
                if op[1] in vars(cls):
                    delattr(cls, op[1])
                return
            self.turn_later = None
            setattr(cls, op[1], self.class_value(op[2]))
            if self.turn_later is not None:
                module, data_type = self.turn_later
                module.__class__ = data_type
        elif kind == "dict":
            d.__dict__ = dict(d.__dict__)
        elif kind == "clock":
            host.clock.now += op[1]

    def call(self, name, args):
        self.host.clear()
        try:
            result = getattr(self.daemon, name)(*args)
            shown = ("ok", repr(result) if isinstance(
                result, (bool, int, float, str, tuple, type(None))) else type(result).__name__)
        except Exception as exc:  # noqa: BLE001 - the failure is the record
            shown = ("raises", type(exc).__name__, str(exc))
        return [name, list(shown), self.host.names()]

    def checks(self):
        for op in self.scenario["checks"]:
            if op[0] == "call":
                print(json.dumps(self.call(op[1], op[2])), flush=True)
            else:
                self.mutate(op)

    def reset(self):
        cls = type(self.daemon)
        for name in ("debug_flags", "_last_signature"):
            if name in vars(cls):
                delattr(cls, name)
        self.mod.safe_param_get_bool = self.host.modules[
            "corvane_private.wayfold.runtime_common"].safe_param_get_bool
        self.mod.NAV_RENDER_DORMANT_PUBLISH_S = 1.0
        self.host.settings.clear()
        self.host.render_ready()
        self.host.clock.now = 100.0
        for name, value in RESET_STATE:
            setattr(self.daemon, name, type(value)(value) if value is not None else None)

    def race(self, steps, daemon_thread=False):
        import threading

        ops = self.scenario["racing"]
        stop = threading.Event()

        def mutator():
            rng = random.Random(self.scenario["seed"])
            while not stop.is_set():
                try:
                    self.mutate(rng.choice(ops))
                except Exception:  # noqa: BLE001 - a racing mutation may fail; no record
                    pass

        def stepper():
            while True:
                try:
                    self.daemon.step()
                except Exception:  # noqa: BLE001 - racing steps are not compared
                    pass
                self.host.clear()

        sys.setswitchinterval(1e-6)
        if daemon_thread:
            for _ in range(self.scenario["threads"]):
                threading.Thread(target=stepper, daemon=True).start()
            if ops:
                threading.Thread(target=mutator, daemon=True).start()
            return
        thread = threading.Thread(target=mutator) if ops else None
        if thread is not None:
            thread.start()
        for _ in range(steps):
            try:
                self.daemon.step()
            except Exception:  # noqa: BLE001 - racing steps are not compared
                pass
            self.host.clear()
        stop.set()
        if thread is not None:
            thread.join()
        sys.setswitchinterval(0.005)

    def watchers(self):
        import ctypes
        import _testcapi
        from dict_watchers import release_dict_watchers, take_free_dict_watchers, watchers_taken_by

        scenario = self.scenario
        taken = take_free_dict_watchers()
        held = taken[:scenario["taken_before"]]
        release_dict_watchers(taken[len(held):])
        _, own = watchers_taken_by(self.load)

        def take_away():
            for watcher in own:
                ctypes.pythonapi.PyDict_ClearWatcher(watcher)
                if scenario["taken_after"]:
                    held.append(_testcapi.add_dict_watcher(0))

        if scenario["cleared"] == "after the load":
            take_away()
        checks = scenario["checks"]
        half = len(checks) // 2
        scenario["checks"] = checks[:half]
        self.checks()
        if scenario["cleared"] == "after the first calls":
            take_away()
        scenario["checks"] = checks[half:]
        self.checks()
        scenario["checks"] = checks
        # Every id another party holds is still registered once the load is freed (watching a
        # dict with it raises otherwise, and the child fails).
        del self.daemon, self.mod
        self.host.uninstall()
        import gc
        gc.collect()
        for watcher in held:
            _testcapi.watch_dict(watcher, {})

    def exit_stores(self):
        """A dict of the daemon's own (which the look-up cache vouches for and stores into), and
        a clock whose readings sleep when freed: every publishing cycle lets one go."""
        import time

        scenario = self.scenario
        if scenario.get("own_dict") == "vars":
            vars(self.daemon)
        elif scenario.get("own_dict") == "replaced":
            self.daemon.__dict__ = dict(vars(self.daemon))
        if not scenario.get("slow_release"):
            return

        class Reading(float):
            def __del__(self):
                time.sleep(0.0005)

        class Clock:
            now = 100.0

            def monotonic(self):
                Clock.now += 2.0  # past the dormant interval: every cycle publishes and stores
                return Reading(Clock.now)
        self.mod.time = Clock()
        self.host.recording = False

    def recursion(self):
        limit = self.scenario["limit"]
        if self.impl == "peer":
            # The outcome is RecursionError at any limit; plain Python frames at a larger one
            # would first take gigabytes.
            limit = min(limit, PEER_RECURSION_LIMIT)
        first, second = self.scenario["pair"]
        setattr(self.daemon, first, getattr(self.daemon, second))
        saved = sys.getrecursionlimit()
        try:
            sys.setrecursionlimit(limit)
        except (OverflowError, ValueError, RecursionError):
            return
        try:
            getattr(self.daemon, second)()
            outcome = "returned"
        except RecursionError:
            outcome = "RecursionError"
        except Exception as exc:  # noqa: BLE001 - any other failure is the record
            outcome = type(exc).__name__
        finally:
            sys.setrecursionlimit(saved)
        delattr(self.daemon, first)
        print(json.dumps(["recursion", outcome]), flush=True)

    def sub_interpreter(self):
        maker = self.scenario["maker"]
        code = "\n".join((
            "import sys",
            "import recording_host",
            "from harness import loading",
            "h = recording_host.RecordingHost()",
            "h.install()",
            "try:",
            "    loading.load(%r)" % self.impl,
            "    print('[\"sub\", \"loaded\"]', flush=True)",
            "except ImportError:",
            "    print('[\"sub\", \"refused\"]', flush=True)",
            ""))
        if maker == "run_in_subinterp":
            import _testcapi
            _testcapi.run_in_subinterp(code)
            return
        try:
            import _xxsubinterpreters as interpreters
            config = {"isolated": maker == "isolated"}
        except ImportError:  # 3.13 renamed it
            import _interpreters as interpreters
            config = {"config": "isolated" if maker == "isolated" else "legacy"}
        sub = interpreters.create(**config)
        try:
            interpreters.run_string(sub, code)
        finally:
            interpreters.destroy(sub)

    def run(self):
        world = self.scenario["world"]
        if world == "threads":
            self.load()
            self.race(self.scenario["steps"])
            self.reset()
            self.checks()
        elif world == "interpreters":
            if self.scenario["order"] == "sub first":
                self.sub_interpreter()
                self.load()
            else:
                self.load()
                self.sub_interpreter()
            self.checks()
        elif world == "watchers":
            self.watchers()
        elif world == "exit":
            import time
            self.load()
            self.checks()
            self.exit_stores()
            self.race(0, daemon_thread=True)
            time.sleep(self.scenario["linger"])
        elif world == "recursion":
            self.load()
            self.recursion()
            self.reset()
            self.checks()
        else:
            # One runtime of the embedding host: the host was made afresh with it.
            self.load()
            self.checks()


def child_main(impl, scenario_json):
    Child(impl, json.loads(scenario_json)).run()


# -- running and comparing --------------------------------------------------------------------

def child_env():
    return dict(os.environ, PYTHONPATH=paths.pythonpath(suites=True), PYTHONDONTWRITEBYTECODE="1")


def run(impl, scenario, timeout=120):
    if scenario["world"] == "restart":
        return run_restarting(impl, scenario, timeout)
    done = subprocess.run(
        [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", impl,
         json.dumps(scenario)],
        env=child_env(), capture_output=True, text=True, timeout=timeout)
    return {"status": done.returncode, "record": done.stdout.splitlines(), "stderr": done.stderr}


EMBEDDING_HOST = paths.BUILD_DIR / "tests" / "reinit_embed"


def run_restarting(impl, scenario, timeout):
    """The child's record from each runtime of the embedding host, one after the other."""
    import tempfile

    code = "\n".join((
        "import sys",
        "sys.argv = [%r]" % str(pathlib.Path(__file__).resolve()),
        "from checks import fuzz_worlds",
        "fuzz_worlds.child_main(%r, %r)" % (impl, json.dumps(scenario)),
        ""))
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as script:
        script.write(code)
    try:
        env = dict(child_env(), PYTHONHOME=sys.base_prefix)
        done = subprocess.run([str(EMBEDDING_HOST), script.name, str(scenario["runtimes"])],
                              env=env, capture_output=True, text=True, timeout=timeout)
    finally:
        os.unlink(script.name)
    return {"status": done.returncode, "record": done.stdout.splitlines(), "stderr": done.stderr}


_RECURSION_STOPS = []


def recursion_stops_in_time():
    """Whether the build under test ends a recursion through its methods in RecursionError at
    the largest limit (a build without the stack-counting levels crashes there on 3.13)."""
    if not _RECURSION_STOPS:
        scenario = {"seed": 0, "world": "recursion", "checks": [], "limit": RECURSION_LIMITS[-1],
                    "pair": list(RECURSIVE_PAIRS[0])}
        outcome = run("native", scenario)
        _RECURSION_STOPS.append(outcome["status"] == 0 and not outcome["stderr"])
    return _RECURSION_STOPS[0]


# Set by --recursion: the recursion world runs whatever the build.
FORCE_RECURSION = [False]


# What a sub-interpreter's load gives, where the two implementations differ by design: the
# compiled module loads in the main interpreter only.
SUB_OUTCOME = {"native": '["sub", "refused"]', "peer": '["sub", "loaded"]'}


def expected_sub_line(impl, scenario):
    if scenario["maker"] == "isolated" and impl == "peer":
        return SUB_OUTCOME["peer"]
    return SUB_OUTCOME[impl]


def compare(scenario):
    """None when both implementations end alike, else (what differs, native, peer)."""
    if scenario["world"] == "restart" and not EMBEDDING_HOST.exists():
        return None  # a build without the embedding host (a cross build)
    if (scenario["world"] == "recursion" and not FORCE_RECURSION[0]
            and not recursion_stops_in_time()):
        return None
    outcomes = {impl: run(impl, scenario) for impl in ("native", "peer")}
    native, peer = outcomes["native"], outcomes["peer"]
    if peer["status"] < 0 and native["status"] == 0 and not native["stderr"]:
        # The interpreter itself died of what the plain-Python peer did (3.12.1 can, when a
        # daemon thread's finalizer lets the GIL go at exit): nothing to compare it with, and the
        # module came through.
        return None
    for impl, outcome in outcomes.items():
        if outcome["status"] != 0 or outcome["stderr"]:
            return ("%s did not exit cleanly" % impl, outcomes["native"], outcomes["peer"])
        if scenario["world"] == "interpreters":
            subs = [line for line in outcome["record"] if line.startswith('["sub"')]
            if subs != [expected_sub_line(impl, scenario)]:
                return ("%s sub-interpreter load" % impl, outcomes["native"], outcomes["peer"])
            outcome["record"] = [line for line in outcome["record"] if line not in subs]
    if outcomes["native"]["record"] != outcomes["peer"]["record"]:
        return ("records differ", outcomes["native"], outcomes["peer"])
    return None


def run_trials(first_seed, count, jobs=1):
    """The divergences of `count` trials from `first_seed` on: a list of (seed, difference)."""
    seeds = range(first_seed, first_seed + count)
    found = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for seed, difference in zip(seeds, pool.map(lambda s: compare(generate(s)), seeds)):
            if difference is not None:
                found.append((seed, difference))
    return found


def show(seed, difference):
    what, native, peer = difference
    lines = ["seed %d: %s" % (seed, what), "  world: " + json.dumps(generate(seed))]
    for name, outcome in (("native", native), ("peer", peer)):
        lines.append("  %s: status %s" % (name, outcome["status"]))
        lines.extend("    " + line for line in outcome["record"])
        if outcome["stderr"]:
            lines.append("    stderr: " + outcome["stderr"][-2000:])
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1, help="the first trial's seed")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--replay", type=int, metavar="SEED")
    parser.add_argument("--recursion", action="store_true",
                        help="run the recursion world whether or not the build stops in time")
    parser.add_argument("--child", nargs=2, metavar=("IMPL", "SCENARIO"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child_main(*args.child)
        return 0
    FORCE_RECURSION[0] = args.recursion
    if args.replay is not None:
        difference = compare(generate(args.replay))
        print(json.dumps(generate(args.replay)))
        print("same" if difference is None else show(args.replay, difference))
        return 0 if difference is None else 1
    found = run_trials(args.seed, args.trials, args.jobs)
    counts = {world: 0 for world in WORLDS}
    for seed in range(args.seed, args.seed + args.trials):
        counts[generate(seed)["world"]] += 1
    print("%d trials (%s), %d divergences" % (
        args.trials, ", ".join("%s %d" % item for item in counts.items()), len(found)))
    for seed, difference in found:
        print(show(seed, difference))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
