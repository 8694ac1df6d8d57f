"""Memory over a million calls of each of the daemon's methods, and of step publishing and not.

Prints, per loop, the interpreter's allocated blocks and the process's VmRSS before and after
(after a warm-up); flat figures mean nothing is kept per call. Uses the zero-cost host, so that
what is counted is the module's own allocation.
"""

import argparse
import gc
import os
import sys

# What the benchmark shares with the tests, and the path set-up, are in harness.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

paths.set_up()
from harness.loading import ModuleSwap, load_native  # noqa: E402
from harness.zero_cost_host import ZeroCostHost  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def loops(daemon, cls):
    signature = (True, 48.1, 11.5, 87.2, 12.5, 0, 180.0, 48.3, 11.7)
    direction = type("Direction", (), {"raw": 3})()
    return [
        ("_refresh_debug_flags", daemon._refresh_debug_flags),
        ("_feature_enabled", lambda: daemon._feature_enabled("allow_render")),
        ("_render_enabled", daemon._render_enabled),
        ("_refresh_render_payload", daemon._refresh_render_payload),
        ("_should_publish", lambda: daemon._should_publish(signature)),
        ("_should_publish(force=True)", lambda: daemon._should_publish(signature, force=True)),
        ("_nav_direction", lambda: cls._nav_direction(direction)),
        ("_get_render_zoom_hint", lambda: cls._get_render_zoom_hint(12.5, 180.0)),
        ("step", daemon.step),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--calls", type=int, default=1_000_000)
    args = parser.parse_args()

    host = ZeroCostHost()
    print("%-30s %9s %17s %19s" % ("loop", "calls", "blocks", "VmRSS KiB"))
    for case in ("idle", "publish"):
        host.configure(1000, case)
        swap = ModuleSwap(host.modules)
        swap.install()
        try:
            mod = load_native()
            host.prepare(mod)
            daemon = mod.NavigationRenderDaemon()
            daemon.step()
            selected = loops(daemon, mod.NavigationRenderDaemon)
            if case == "publish":
                selected = [("step, publishing", daemon.step)]
            for name, call in selected:
                for _ in range(1000):
                    call()
                gc.collect()
                blocks, rss = sys.getallocatedblocks(), rss_kib()
                for _ in range(args.calls):
                    call()
                gc.collect()
                print("%-30s %9d %8d -> %6d %9d -> %7d"
                      % (name, args.calls, blocks, sys.getallocatedblocks(), rss, rss_kib()),
                      flush=True)
        finally:
            swap.restore()


if __name__ == "__main__":
    main()
