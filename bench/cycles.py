"""Runs a number of cycles of one implementation with the zero-cost host, in its own process.

Used by run_bench.py (import time, memory after many cycles) and by callgrind.sh (instruction
counts: a run of N cycles minus a run of 0 cycles, both after the same warm-up).
"""

import argparse
import ctypes
import json
import os
import resource
import sys
import time

# What the benchmark shares with the tests, and the path set-up, are in harness.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

paths.set_up()
from harness.loading import IMPLEMENTATIONS, ModuleSwap, load, load_compiled_peer  # noqa: E402
from harness import zero_cost_host  # noqa: E402


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def memory():
    return {
        "rss_kib": status_kib("VmRSS"),
        "hwm_kib": status_kib("VmHWM"),
        "ru_maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    }


def load_impl(args):
    if args.peer_module is not None:
        if args.impl != "peer":
            raise SystemExit("--peer-module goes with --impl peer")
        return load_compiled_peer(args.peer_module)
    return load(args.impl)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--impl", choices=IMPLEMENTATIONS, required=True)
    parser.add_argument("--case", choices=zero_cost_host.CASES, default="idle")
    parser.add_argument("--route", type=int, default=1000)
    parser.add_argument("--messages", choices=zero_cost_host.MESSAGES, default="reused")
    parser.add_argument("--cycles", type=int, default=0)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--memory", action="store_true", help="print memory before and after")
    parser.add_argument("--import-time", action="store_true",
                        help="print the time to import the implementation, and stop")
    parser.add_argument("--peer-module", metavar="PATH",
                        help="with --impl peer: the peer compiled to this extension module")
    parser.add_argument("--preload", metavar="LIBRARY", action="append", default=[],
                        help="load this shared library before the timed import")
    args = parser.parse_args(argv)
    for library in args.preload:
        ctypes.CDLL(library, mode=os.RTLD_NOW | os.RTLD_GLOBAL)

    host = zero_cost_host.ZeroCostHost()
    with ModuleSwap(host.modules):
        if args.import_time:
            start = time.perf_counter_ns()
            load_impl(args)
            elapsed = time.perf_counter_ns() - start
            print(json.dumps({"import_ns": elapsed}))
            return 0
        mod = load_impl(args)
    host.prepare(mod)
    host.configure(args.route, args.case, args.messages)
    daemon = mod.NavigationRenderDaemon()
    step = daemon.step
    for _ in range(args.warmup):
        step()
    before = memory() if args.memory else None
    for _ in range(args.cycles):
        step()
    if args.memory:
        print(json.dumps({"before": before, "after": memory(), "cycles": args.cycles,
                          "signature": list(daemon._last_signature)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
