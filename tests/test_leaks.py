"""Many cycles of every path, with the allocated blocks and the reference counts of the objects
handed to the daemon flat after a warm-up.

The paths: publishing and not, rendering on and off, with and without a position, settings
that change every cycle, main's one cycle, every fault of the fault-injection table raised
and caught, the errors the module makes itself, and loading the module (and failing to).

Under the sanitizers (TARROWIND_SANITIZER set, or PYTHONMALLOC=malloc, where the block count
reads 0) the loops are shorter and only the reference counts are checked; scripts/valgrind_check.sh
runs ``run_paths`` through checks/leak_loop.py.
"""

import gc
import os
import sys
import unittest

from harness import loading

from recording_host import GPS_SERVICE, ROUTE_PARAM, RUNTIME_NAME, RecordingHost
from test_fault_injection import (
    INIT, ROUTE_TEXT, STEP, TABLE, FaultHost, Injected, prepare,
)

UNDER_SANITIZER = bool(os.environ.get("TARROWIND_SANITIZER"))


class StrName(str):
    pass


class RawRaisesAttributeError:
    @property
    def raw(self):
        raise AttributeError("raw")


class Path:
    """One path: `setup()` once, then `run()` per cycle; `passed` are the objects whose
    reference counts must not move."""

    def __init__(self, name, run, passed=(), setup=None, weight=1.0, period=1, warmup=None):
        self.name = name
        self.run = run
        self.passed = list(passed)
        self.setup = setup
        self.weight = weight
        self.period = period
        # Warm-up cycles when the path needs more than the common count.
        self.warmup = warmup


def build_paths(host, mod):
    """Every path, on one installed FaultHost with the module imported."""
    inputs = prepare(host, mod)
    clock = host.clock
    route_points = [[48.10, 11.50], [48.11, 11.52], [48.12, 11.55]]
    gps_message = host.sub_items[GPS_SERVICE]
    live = (True, inputs.position, inputs.bearing, inputs.v_ego)
    no_fix = (True, None, inputs.bearing, inputs.v_ego)
    common = [inputs.position, inputs.bearing, inputs.v_ego, inputs.nav_state, inputs.payload,
              inputs.flags, route_points, gps_message, live, no_fix]
    cls = mod.NavigationRenderDaemon
    paths = []

    def reset_inputs(render=True, location=live):
        host.reset()
        host.on("read_debug_flags", returns=inputs.flags)
        host.on("payload_coords", returns=route_points)
        host.settings.update({
            "NavigationEnabled": render,
            "OnScreenNavigation": True,
            "NavigationDebugFlags": '{"allow_render": true}',
            ROUTE_PARAM: inputs.payload,
        })
        host.location = location

    def cycling(name, render=True, location=live, advance=2.0, before=None):
        state = {}

        def setup():
            reset_inputs(render, location)
            state["d"] = cls()
            if before is not None:
                before(state["d"])

        def run():
            clock.now += advance
            state["d"].step()
        paths.append(Path(name, run, common, setup))

    cycling("publish, rendering on, route logged")
    cycling("no publish (unchanged, within the dormant interval)", advance=0.0)
    cycling("publish, rendering off", render=False)
    cycling("publish, no position yet", location=no_fix)

    def remember(d):
        host.location = live
        d.step()
        host.location = no_fix
    cycling("publish, remembered position", before=remember)

    # Settings that change in every cycle: each kind of setting text, decoded anew.
    flag_values = ("", '{"allow_render": true}', b'{"allow_render": 0}')
    route_values = (inputs.payload, ROUTE_TEXT.encode(), "", [[1.0, 2.0]])
    changing = {"i": 0}

    def changing_setup():
        reset_inputs()
        host.reset("read_debug_flags")
        changing["d"] = cls()
        changing["i"] = 0

    def changing_run():
        i = changing["i"] = changing["i"] + 1
        host.settings["NavigationDebugFlags"] = flag_values[i % 3]
        host.settings[ROUTE_PARAM] = route_values[i % 4]
        clock.now += 0.01
        changing["d"].step()
    paths.append(Path("settings changing every cycle", changing_run,
                      common + list(flag_values) + list(route_values), changing_setup, period=12))

    def main_once():
        try:
            mod.main()
        except host.StopLoop:
            pass
    paths.append(Path("main: one cycle, stopped by the loop keeper", main_once,
                      common + [host.stop_exc], reset_inputs))

    # Every fault of the table, raised and caught; the same exception object each time.
    for fault in TABLE:
        exc = Injected(fault.label)

        def run(fault=fault, exc=exc):
            if fault.entry == STEP:
                d = cls()
                host.inject(fault.where, exc)
                call = d.step
            else:
                host.inject(fault.where, exc)
                call = cls if fault.entry == INIT else mod.main
            try:
                call()
            except Injected:
                pass
            host.disarm()
        paths.append(Path("fault: %s" % fault.label, run, common + [exc], reset_inputs,
                          weight=0.3))

    # Errors the module makes itself.
    daemon = {}

    def own_setup():
        reset_inputs()
        daemon["d"] = cls()

    def own_error(name, call, error):
        def run():
            try:
                call(daemon["d"])
            except error:
                pass
        paths.append(Path("module error: %s" % name, run, common, own_setup, weight=0.3))

    str_name = StrName("allow_render")
    own_error("_feature_enabled(str subclass), with note",
              lambda d: d._feature_enabled(str_name), TypeError)
    own_error("_feature_enabled(None)", lambda d: d._feature_enabled(None), TypeError)
    own_error("step(1): too many arguments", lambda d: d.step(1), TypeError)
    own_error("_should_publish(): missing argument", lambda d: d._should_publish(), TypeError)
    own_error("_should_publish: unexpected keyword",
              lambda d: d._should_publish((1,), bogus=2), TypeError)
    own_error("_should_publish: both by keyword (no error)",
              lambda d: d._should_publish(signature=(1,), force=True), ())
    own_error("_nav_direction: raw missing, then int() fails",
              lambda d: d._nav_direction(RawRaisesAttributeError()), TypeError)
    own_error("_get_render_zoom_hint of text", lambda d: d._get_render_zoom_hint("1", 0),
              TypeError)

    def bad_location(value, error):
        def call(d):
            host.location = value
            try:
                d.step()
            finally:
                host.location = live
        own_error("step: location state %r" % (value,), call, error)
    bad_location(None, TypeError)
    bad_location((True, None, 0.0), ValueError)
    bad_location((True, None, 0.0, 0.0, 0.0), ValueError)

    def name_error(d):
        helper = mod.__dict__.pop("payload_coords")
        try:
            d.step()
        finally:
            mod.payload_coords = helper
    own_error("step: a global bound nowhere (NameError)", name_error, NameError)

    def undecodable(d):
        host.settings["NavigationDebugFlags"] = b"\xff"
        try:
            d.step()
        finally:
            host.settings["NavigationDebugFlags"] = '{"allow_render": true}'
    own_error("step: flags bytes that are not UTF-8", undecodable, UnicodeDecodeError)

    def slow_rounding(d):
        # Integers and a float subclass round through their own __round__.
        host.location = (True, inputs.position, 90, 12)
        try:
            d.step()
        finally:
            host.location = live
    own_error("step: integer bearing and speed (no error)", slow_rounding, ())

    # Loading the module, and failing to load it. The interpreter's type attribute cache keeps
    # names of the classes made by earlier loads until it fills (a few thousand entries), so
    # the warm-up is long.
    def load():
        host.import_fresh()
    paths.append(Path("import the module afresh", load, common, reset_inputs, weight=0.5,
                      warmup=4000))

    runtime = host.modules[RUNTIME_NAME]

    def failed_load():
        helper = runtime.__dict__.pop("write_nav_points")
        try:
            host.import_fresh()
        except ImportError:
            pass
        finally:
            runtime.write_nav_points = helper
    paths.append(Path("import failing on a missing helper", failed_load, common, reset_inputs,
                      weight=0.1))
    return paths


def iterations(path, cycles):
    """Cycles for a path, whole periods, an even number of them."""
    n = max(int(cycles * path.weight), 10)
    return n - n % (2 * path.period) + 2 * path.period


def run_paths(cycles, warmup, measure=None):
    """Runs every path `cycles` times (scaled by its weight) after a warm-up, in two equal
    windows; `measure` is called as measure(path, n, blocks, refs_before, refs_after) with the
    block counts at the start and at the end of each window. Returns the number of cycles."""
    host = FaultHost()
    host.install()
    total = 0
    try:
        mod = host.import_fresh()
        paths = build_paths(host, mod)
        with host.quiet():
            for path in paths:
                if path.setup is not None:
                    path.setup()
                warm = iterations(path, warmup)
                if path.warmup is not None and cycles > 200:
                    warm = path.warmup
                for _ in range(warm):
                    path.run()
                gc.collect()
                refs_before = [sys.getrefcount(obj) for obj in path.passed]
                n = iterations(path, cycles)
                blocks = [sys.getallocatedblocks()]
                for _window in range(2):
                    for _ in range(n // 2):
                        path.run()
                    gc.collect()
                    blocks.append(sys.getallocatedblocks())
                refs_after = [sys.getrefcount(obj) for obj in path.passed]
                total += n // 2 * 2
                if measure is not None:
                    measure(path, n // 2 * 2, blocks, refs_before, refs_after)
    finally:
        host.uninstall()
    return total


class LeakTest(unittest.TestCase):

    def test_every_path_is_flat(self):
        counting = sys.getallocatedblocks() > 0 and not UNDER_SANITIZER
        cycles, warmup = (2000, 300) if counting else (400, 20)
        rows = []

        def measure(path, n, blocks, refs_before, refs_after):
            rows.append((path.name, n, blocks))
            with self.subTest(path.name):
                self.assertEqual(refs_after, refs_before,
                                 "reference counts of the objects passed in moved")
                if counting:
                    # A leak of one object per cycle grows by about n/2 blocks in each window;
                    # the interpreter's own caches and free lists move one window at most.
                    growth = min(blocks[1] - blocks[0], blocks[2] - blocks[1])
                    self.assertLess(growth, max(n // 20, 20),
                                    "allocated blocks grew by %d and %d in two windows of %d "
                                    "cycles" % (blocks[1] - blocks[0], blocks[2] - blocks[1],
                                                n // 2))

        gc.collect()
        start = sys.getallocatedblocks()
        total = run_paths(cycles, warmup, measure)
        gc.collect()
        end = sys.getallocatedblocks()

        for name, n, blocks in rows:
            print("  %-62s %6d cycles  blocks %7d -> %7d -> %7d"
                  % (name[:62], n, blocks[0], blocks[1], blocks[2]))
        growths = [(min(b[1] - b[0], b[2] - b[1]), name) for name, _, b in rows]
        worst = max(growths)
        print("leak loop: %d paths, %d cycles; blocks before/after each path's loop summed: "
              "%+d (largest growth in both windows: %+d, %s); whole test: %d blocks before, "
              "%d after" % (len(rows), total, sum(b[2] - b[0] for _, _, b in rows), worst[0],
                            worst[1], start, end), flush=True)
        print("cycles run: %d" % total, flush=True)
        if not counting:
            with self.subTest("allocated blocks"):
                self.skipTest("sys.getallocatedblocks() reads 0 under PYTHONMALLOC=malloc (the "
                              "sanitizer run); only reference counts were checked")


class RoundsTo(float):
    """A bearing whose rounding gives one float, the one the test watches."""

    def __new__(cls, value):
        self = super().__new__(cls, value)
        self.value = value
        return self

    def __round__(self, digits=None):
        return self.value


class LoadLifetimeTest(unittest.TestCase):
    """What a load keeps from cycle to cycle goes with the load, as the same Python code's
    leftovers go with its cycle: once the daemon and the module are gone, nothing they were
    handed is held any more."""

    def test_idle_cycles_leave_nothing_held_after_the_load(self):
        for impl in ("native", "peer"):
            with self.subTest(impl=impl):
                rounded = float("87.25")  # its own object: the count is the test's alone
                before = sys.getrefcount(rounded)
                host = RecordingHost()
                host.install()
                try:
                    mod = loading.load(impl)
                    mod.time = host.clock
                    position = host.render_ready()
                    host.location = (True, position, RoundsTo(rounded), 10.0)
                    daemon = mod.NavigationRenderDaemon()
                    for _ in range(3):  # one that publishes, then idle ones
                        daemon.step()
                    self.assertEqual(len(host.messages), 1)
                    del daemon, mod
                finally:
                    host.uninstall()
                    host.location = None
                gc.collect()
                self.assertEqual(sys.getrefcount(rounded), before)


if __name__ == "__main__":
    unittest.main()
