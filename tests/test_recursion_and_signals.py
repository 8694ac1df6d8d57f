"""Where the interpreter's own checks must reach through native code: recursion and signals.

A cycle of calls through the module's functions ends in RecursionError, as the same cycle of
Python functions does, and a signal that arrives while main loops over C-level callables only
still ends main. Both run in a child process for each of the native module and the plain-Python
peer: before these checks existed, the one crashed and the other never returned.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("TARROWIND_SOURCE_DIR")
                          or pathlib.Path(__file__).resolve().parent.parent)
TIMEOUT_S = 120

RECURSION_CHILD = r"""
import functools, json, os, sys
sys.path[:0] = sys.argv[2].split(os.pathsep)
from recording_host import RecordingHost
from harness import loading

host = RecordingHost()
host.install()
mod = loading.load(sys.argv[1])
if len(sys.argv) > 3:
    sys.setrecursionlimit(int(sys.argv[3]))
limit = sys.getrecursionlimit()


# Each row closes a cycle and gives the call that enters it.
def step_calls_itself(d):
    d._refresh_debug_flags = d.step
    return d.step


def through_host_code(d):
    host.on("sm.update", effect=lambda *args: d.step())
    return d.step


def through_a_partial(d):
    d._refresh_render_payload = functools.partial(type(d).step, d)
    return d.step


def keyword_call_cycle(d):
    d._feature_enabled = lambda name: type(d)._render_enabled(self=d)
    host.settings.update({"NavigationEnabled": True, "OnScreenNavigation": True})
    return d._render_enabled


def construction(d):
    mod.Params = mod.NavigationRenderDaemon
    return mod.NavigationRenderDaemon


def main_loop(d):
    mod.Ratekeeper = lambda *args, **kwargs: mod.main()
    return mod.main


for make_cycle in (step_calls_itself, through_host_code, through_a_partial, keyword_call_cycle,
                   construction, main_loop):
    saved = dict(vars(mod))
    enter = make_cycle(mod.NavigationRenderDaemon())
    try:
        enter()
        outcome = ["returned"]
    except BaseException as exc:
        outcome = [type(exc).__name__, str(exc)]
    # The cycle undone, the interpreter and the daemon are as usable as before.
    vars(mod).update(saved)
    host.reset()
    d = mod.NavigationRenderDaemon()
    d.step()
    print(json.dumps({"row": make_cycle.__name__, "outcome": outcome,
                      "limit_kept": sys.getrecursionlimit() == limit}), flush=True)
"""

SIGNAL_CHILD = r"""
import itertools, json, operator, os, signal, sys, types
sys.path[:0] = sys.argv[2].split(os.pathsep)
from harness import loading
from harness.zero_cost_host import ZeroCostHost, GPS_SERVICE


class Interrupt(Exception):
    pass


def handler(signum, frame):
    raise Interrupt("handled %d" % signum)


POSITIONS = 10 ** 12
# SIGALRM stands for Ctrl-C: its handler is the one SIGINT has by default.
for row, on_alarm in (("keyboard_interrupt", signal.default_int_handler),
                      ("python_handler", handler)):
    host = ZeroCostHost()
    swap = loading.ModuleSwap(host.modules).install()
    mod = loading.load(sys.argv[1])
    host.prepare(mod)
    made = []

    class Daemon(mod.NavigationRenderDaemon):
        def __init__(self):
            super().__init__()
            self.sm[GPS_SERVICE] = itertools.repeat(next(self.sm[GPS_SERVICE]), POSITIONS)
            made.append(self)

    mod.NavigationRenderDaemon = Daemon
    # Every call of a cycle lands on C code that never looks at signals, the loop keeper's too.
    mod.Ratekeeper = lambda *args, **kwargs: types.SimpleNamespace(keep_time=int)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        mod.main()
        outcome = ["returned"]
    except BaseException as exc:
        outcome = [type(exc).__name__, str(exc)]
    signal.setitimer(signal.ITIMER_REAL, 0)
    steps = POSITIONS - operator.length_hint(made[0].sm[GPS_SERVICE])
    swap.restore()
    print(json.dumps({"row": row, "outcome": outcome, "ran": steps > 0}), flush=True)
"""


def run_child(code, impl, *extra, timeout=TIMEOUT_S):
    """The rows a child printed, by name, and the child's exit status (None on time-out)."""
    path = os.pathsep.join([str(SOURCE_DIR), str(SOURCE_DIR / "tests" / "support")])
    try:
        done = subprocess.run([sys.executable, "-c", code, impl, path, *extra],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout or b""
        out = out.decode() if isinstance(out, bytes) else out
        return {r["row"]: r for r in map(json.loads, out.splitlines())}, None, ""
    rows = {r["row"]: r for r in map(json.loads, done.stdout.splitlines())}
    return rows, done.returncode, done.stderr


class RecursionTest(unittest.TestCase):

    def test_cycles_end_in_recursion_error_as_in_python(self):
        native, native_status, native_err = run_child(RECURSION_CHILD, "native")
        peer, peer_status, peer_err = run_child(RECURSION_CHILD, "peer")
        self.assertEqual(peer_status, 0, peer_err)
        self.assertEqual(native_status, 0, "native child ended with status %s after rows %s\n%s"
                         % (native_status, list(native), native_err[-2000:]))
        self.assertEqual(len(peer), 6)
        for row, expected in peer.items():
            with self.subTest(row=row):
                self.assertEqual(expected["outcome"][0], "RecursionError")
                self.assertTrue(expected["limit_kept"])
                if row == "construction":
                    # The class call's own check in the interpreter may be the one that trips,
                    # and it names itself: "... while calling a Python object".
                    got = native[row]
                    self.assertEqual(got["outcome"][0], "RecursionError")
                    self.assertTrue(got["outcome"][1].startswith(expected["outcome"][1]))
                    self.assertTrue(got["limit_kept"])
                else:
                    self.assertEqual(native[row], expected)


    def test_raised_limits_end_in_recursion_error_not_a_crash(self):
        # Python functions calling each other need no native stack of their own (3.11 on), so
        # the interpreter takes limits far above what the native stack holds; the module's calls
        # nest on that stack and must still end in the interpreter's RecursionError. Where the
        # messages differ (the stack runs out before the limit), the kind of the outcome must
        # not.
        for limit in (7000, 100_000):
            with self.subTest(limit=limit):
                peer, peer_status, peer_err = run_child(RECURSION_CHILD, "peer", str(limit))
                native, native_status, native_err = run_child(RECURSION_CHILD, "native",
                                                              str(limit))
                self.assertEqual(native_status, 0, "native child ended with status %s after "
                                 "rows %s\n%s" % (native_status, list(native), native_err[-2000:]))
                self.assertEqual(len(native), 6)
                for row, got in native.items():
                    self.assertEqual(got["outcome"][0], "RecursionError", row)
                    self.assertTrue(got["limit_kept"], row)
                    # Where the plain-Python peer survived the same cycle, it raised alike.
                    if row in peer:
                        self.assertEqual(peer[row]["outcome"][0], "RecursionError", row)


class SignalTest(unittest.TestCase):

    def test_signal_ends_a_loop_of_c_callables(self):
        peer, peer_status, peer_err = run_child(SIGNAL_CHILD, "peer")
        self.assertEqual(peer_status, 0, peer_err)
        native, native_status, native_err = run_child(SIGNAL_CHILD, "native", timeout=60)
        self.assertIsNotNone(native_status, "main never saw the signal (rows done: %s)"
                             % list(native))
        self.assertEqual(native_status, 0, native_err)
        self.assertEqual(peer["keyboard_interrupt"]["outcome"], ["KeyboardInterrupt", ""])
        self.assertEqual(peer["python_handler"]["outcome"],
                         ["Interrupt", "handled %d" % signal.SIGALRM])
        for row, expected in peer.items():
            with self.subTest(row=row):
                self.assertTrue(expected["ran"])
                self.assertEqual(native[row], expected)

if __name__ == "__main__":
    unittest.main()
