"""Benchmark of one render cycle: the native module against a plain-Python peer of it.

Prints nanoseconds per `step` for a cycle that does not publish ("idle") and one that does
("publish"), with routes of 0, 100, 1,000 and 10,000 points, on the near-zero-cost host (what
the module itself costs) and on the project's stand-in host (what a user would see), then the
module's import time and the memory of a process after a million cycles.

Native and peer batches are timed in alternating rounds, so drift of the machine hits both
alike. Each figure is the median over the rounds, with the minimum and maximum beside it.
--short is a smoke run for CI: a few rounds of each configuration, a reduced memory run, and
no claim about speed; it fails only when something raises.
"""

import argparse
import gc
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

# What the benchmark shares with the tests, and the path set-up, are in harness.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

paths.set_up()
from harness.loading import ModuleSwap, load_native, load_peer  # noqa: E402
import real_host  # noqa: E402
from harness import zero_cost_host  # noqa: E402

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


class Settings:
    def __init__(self, short):
        self.short = short
        self.rounds = 3 if short else 9
        self.batch_s = 0.002 if short else 0.04
        self.warmup = 20 if short else 300
        self.import_runs = 2 if short else 9
        self.memory_cycles = 20_000 if short else 1_000_000


def timed_batch(step, count):
    loop = itertools.repeat(None, count)
    start = time.perf_counter_ns()
    for _ in loop:
        step()
    return (time.perf_counter_ns() - start) / count


def batch_size(step, target_s):
    """Steps per batch so that one batch takes about target_s."""
    count = 1
    while True:
        per_step = timed_batch(step, count)
        if per_step * count >= 2e6 or count >= 1 << 20:
            return max(1, int(target_s * 1e9 / per_step))
        count *= 4


def measure(steps, settings):
    """{name: [ns per step of each round]}, timed in alternating rounds."""
    for step in steps.values():
        for _ in range(settings.warmup):
            step()
    sizes = {name: batch_size(step, settings.batch_s) for name, step in steps.items()}
    results = {name: [] for name in steps}
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(settings.rounds):
            for name, step in steps.items():
                results[name].append(timed_batch(step, sizes[name]))
    finally:
        if gc_was_enabled:
            gc.enable()
    return results


def loop_overhead(settings):
    noop = (0).__index__
    return statistics.median(timed_batch(noop, 200_000) for _ in range(settings.rounds))


def summary(values):
    return statistics.median(values), min(values), max(values)


def check_agreement(case, native, peer):
    """The two must have computed the same last signature (a moving position aside)."""
    if case == "publish":
        # Each ran its own number of steps, so they may have stopped on different fixes.
        native, peer = native[:1] + native[3:], peer[:1] + peer[3:]
    if native != peer:
        raise AssertionError("native and peer disagree: %r != %r" % (native, peer))


def compare(host, native_mod, peer_mod, make_daemon, settings, rows,
            cases=zero_cost_host.CASES, messages="reused"):
    for case in cases:
        for size in zero_cost_host.ROUTE_SIZES:
            host.configure(size, case, messages)
            native = make_daemon(native_mod, "native")
            peer = make_daemon(peer_mod, "peer")
            results = measure({"native": native.step, "peer": peer.step}, settings)
            check_agreement(case, native._last_signature, peer._last_signature)
            rows.append((host.label, case, size, summary(results["native"]),
                         summary(results["peer"])))
            release = getattr(host, "release", None)
            if release is not None:
                release()


def bench_zero_cost(settings, rows):
    host = zero_cost_host.ZeroCostHost()
    host.label = "zero-cost"
    with ModuleSwap(host.modules):
        native_mod = load_native()
        peer_mod = load_peer()
    for mod in (native_mod, peer_mod):
        host.prepare(mod)
    def make_daemon(mod, impl):
        return mod.NavigationRenderDaemon()

    compare(host, native_mod, peer_mod, make_daemon, settings, rows)
    # An idle cycle makes no message, so only the publishing one differs.
    host.label = "zero-cost, fresh"
    compare(host, native_mod, peer_mod, make_daemon, settings, rows, ("publish",), "fresh")


def bench_real(settings, rows):
    """Returns None, or why the real host column was skipped."""
    reason = real_host.import_error()
    if reason is not None:
        return reason
    host = real_host.RealHost()
    host.label = "stand-in"
    try:
        native_mod = load_native()
        peer_mod = load_peer()
        compare(host, native_mod, peer_mod, host.daemon, settings, rows)
    finally:
        host.close()
    return None


def run_child(args, pycache=None):
    env = dict(os.environ, PYTHONPATH=paths.pythonpath(), PYTHONDONTWRITEBYTECODE="1")
    if pycache is not None:
        del env["PYTHONDONTWRITEBYTECODE"]
        env["PYTHONPYCACHEPREFIX"] = pycache
    done = subprocess.run([sys.executable, os.path.join(BENCH_DIR, "cycles.py")] + args,
                          env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


# What the module links against beyond what the interpreter has loaded already.
CXX_RUNTIME = ("libstdc++.so.6", "libgcc_s.so.1")


def import_times(settings):
    variants = (
        ("native", ["--impl", "native"]),
        ("native, C++ runtime already loaded",
         ["--impl", "native"] + [arg for lib in CXX_RUNTIME for arg in ("--preload", lib)]),
        ("peer, compiled from source", ["--impl", "peer"]),
        ("peer, from cached bytecode", ["--impl", "peer"]),
    )
    times = {}
    with tempfile.TemporaryDirectory(prefix="tarrowind-pycache-") as pycache:
        for label, args in variants:
            cache = pycache if "cached" in label else None
            if cache is not None:
                run_child(args + ["--import-time"], cache)  # fills the cache
            runs = [run_child(args + ["--import-time"], cache)["import_ns"]
                    for _ in range(settings.import_runs)]
            times[label] = summary(runs)
    return times


def memory_runs(settings):
    return {impl: run_child(["--impl", impl, "--case", "idle", "--route", "1000",
                             "--cycles", str(settings.memory_cycles), "--memory"])
            for impl in ("native", "peer")}


def fmt_ns(value):
    return "{:,.0f}".format(value)


def fmt_cell(stats):
    med, low, high = stats
    return "%s (%s-%s)" % (fmt_ns(med), fmt_ns(low), fmt_ns(high))


def print_table(rows):
    header = ("host", "case", "route", "native ns/step (min-max)", "peer ns/step (min-max)",
              "native/peer")
    lines = [header]
    for host, case, size, native, peer in rows:
        lines.append((host, case, "{:,}".format(size), fmt_cell(native), fmt_cell(peer),
                      "%.3f" % (native[0] / peer[0])))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for index, line in enumerate(lines):
        cells = [line[0].ljust(widths[0]), line[1].ljust(widths[1])]
        cells += [cell.rjust(width) for cell, width in zip(line[2:], widths[2:])]
        print("  ".join(cells))
        if index == 0:
            print("  ".join("-" * width for width in widths))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--short", action="store_true", help="smoke run: seconds, no figures")
    parser.add_argument("--no-real-host", action="store_true",
                        help="skip the stand-in host rows")
    args = parser.parse_args(argv)
    settings = Settings(args.short)

    print("Python %s, build %s%s" % (sys.version.split()[0], paths.BUILD_DIR,
                                     "  [--short: smoke run, figures mean nothing]"
                                     if args.short else ""))
    print("%d rounds of about %.0f ms per implementation and configuration, after %d warm-up "
          "steps; gc off while timing" % (settings.rounds, settings.batch_s * 1e3,
                                          settings.warmup))
    print("loop and call overhead in every figure: %.0f ns per step" % loop_overhead(settings))
    print()

    rows = []
    bench_zero_cost(settings, rows)
    skipped = None
    if args.no_real_host:
        skipped = "--no-real-host"
    else:
        skipped = bench_real(settings, rows)
    print_table(rows)
    print()
    print("idle: settings unchanged, same signature, within the dormant interval.")
    print("publish, zero-cost host: the live position alternates between two fixes, so the "
          "signature changes every cycle; one message is reused in every cycle.")
    print("zero-cost, fresh: as publish, with a new message and record in every cycle (made by "
          "C-level callables and freed by the send), as a real message builder makes them.")
    if skipped is None:
        print("publish, stand-in host: dormant interval 0, so every cycle publishes its "
              "unchanged signature.")
    else:
        print("stand-in host rows skipped: %s" % skipped)
    print()

    times = import_times(settings)
    print("import time (fresh process, zero-cost host already loaded, median of %d):"
          % settings.import_runs)
    for impl, stats in times.items():
        med, low, high = (value / 1e3 for value in stats)
        print("  %8.1f us  (%.1f-%.1f)  %s" % (med, low, high, impl))
    print()

    memory = memory_runs(settings)
    print("memory of a process over {:,} idle cycles (route of 1,000 points, zero-cost host), "
          "KiB:".format(settings.memory_cycles))
    for impl, result in memory.items():
        before, after = result["before"], result["after"]
        print("  %-6s VmRSS %d -> %d   VmHWM %d -> %d   ru_maxrss %d -> %d" % (
            impl, before["rss_kib"], after["rss_kib"], before["hwm_kib"], after["hwm_kib"],
            before["ru_maxrss_kib"], after["ru_maxrss_kib"]))
    print("  (before: after the warm-up; ru_maxrss also counts the launching process's peak, "
          "which Linux keeps across exec)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
